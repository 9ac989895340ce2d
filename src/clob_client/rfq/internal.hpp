#pragma once
// Shared by the request-for-quote client's files only.
#include <string>

#include "platform/value/json.hpp"

namespace quillmoor::clob_client::rfq::detail {

// The side a value names: exactly "BUY" or "SELL", else RfqError
// "invalid side: <the value's text form>".
std::string checked_side(const platform::value::Json& side);

}  // namespace quillmoor::clob_client::rfq::detail
