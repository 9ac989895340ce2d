/*
 * Turns plain numbers into the order enumerations and refuses a number that names no member. The
 * three converters share one pattern: a range check, not_a_member on failure, then the cast.
 */
#include <stdexcept>
#include <string>

#include "clob_client/order_utils/model/side.hpp"
#include "clob_client/order_utils/model/signature_type_v1.hpp"
#include "clob_client/order_utils/model/signature_type_v2.hpp"
#include "platform/error.hpp"

namespace quillmoor::clob_client::order_utils::model {

namespace {

[[noreturn]] void not_a_member(long long value, const char* type) {
  throw platform::ValueError(std::to_string(value) + " is not a valid " + type);
}

}  // namespace

Side side_from_int(long long value) {
  // The check has to come before the cast: the enumeration is stored in a uint8, so 256 would
  // otherwise wrap to 0 and pass as BUY.
  if (value < 0 || value > 1) not_a_member(value, "Side");
  return static_cast<Side>(value);
}

SignatureTypeV1 signature_type_v1_from_int(long long value) {
  if (value < 0 || value > 2) not_a_member(value, "SignatureTypeV1");
  return static_cast<SignatureTypeV1>(value);
}

SignatureTypeV2 signature_type_v2_from_int(long long value) {
  if (value < 0 || value > 3) not_a_member(value, "SignatureTypeV2");
  return static_cast<SignatureTypeV2>(value);
}

}  // namespace quillmoor::clob_client::order_utils::model
