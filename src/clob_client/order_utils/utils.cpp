#include "clob_client/order_utils/utils.hpp"

#include <cmath>

#include "platform/clock.hpp"
#include "platform/crypto/random.hpp"

namespace quillmoor::clob_client::order_utils {

namespace {

// A uniformly distributed fraction from 0 (included) to 1 (excluded) from the
// cryptographically strong source: 53 random bits k as k / 2^53.
double strong_random_unit() {
  std::uint64_t bits = 0;
  for (std::uint8_t b : platform::crypto::random_bytes(sizeof bits)) bits = (bits << 8) | b;
  return static_cast<double>(bits >> 11) * 0x1.0p-53;
}

}  // namespace

std::int64_t current_millis() { return static_cast<std::int64_t>(std::floor(platform::now() * 1000.0)); }

std::string generate_order_salt() {
  const double u = strong_random_unit();
  const auto millis = static_cast<double>(current_millis());  // exact: far below 2^53
  const double product = u * millis;
  return std::to_string(static_cast<std::int64_t>(product));  // truncation toward zero
}

}  // namespace quillmoor::clob_client::order_utils
