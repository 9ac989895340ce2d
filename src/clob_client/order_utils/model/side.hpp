#pragma once
// The direction of an exchange order: `Side` as the contract signs it (a
// number in the struct's uint8 `side`) and `SideString` as the service's
// JSON spells it.
#include <cstdint>
#include <type_traits>

#include "clob_client/required.hpp"

namespace quillmoor::clob_client::order_utils::model {

enum class Side : std::uint8_t {
  BUY = 0,
  SELL = 1,
};

// The member's number (what the signed struct carries).
constexpr int to_int(Side side) { return static_cast<int>(side); }
// The member of a number; any number other than 0 and 1 throws
// std::invalid_argument.
Side side_from_int(long long value);

struct SideString {
  static constexpr char BUY[] = "BUY";
  static constexpr char SELL[] = "SELL";
};

}  // namespace quillmoor::clob_client::order_utils::model
