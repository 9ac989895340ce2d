#pragma once
// The side words as order arguments and the request-for-quote client spell
// them (plain texts, not the Side enumeration).

namespace quillmoor::clob_client::order_builder {

inline constexpr char BUY[] = "BUY";
inline constexpr char SELL[] = "SELL";

}  // namespace quillmoor::clob_client::order_builder
