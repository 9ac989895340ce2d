#include "clob_client/order_utils/utils.hpp"

#include <cmath>

#include "order_helpers/utils.hpp"
#include "platform/clock.hpp"

namespace quillmoor::clob_client::order_utils {

std::int64_t current_millis() { return static_cast<std::int64_t>(std::floor(platform::now() * 1000.0)); }

std::string generate_order_salt() {
  const double u = order_helpers::random_unit();
  const auto millis = static_cast<double>(current_millis());  // exact: far below 2^53
  const double product = u * millis;
  return std::to_string(static_cast<std::int64_t>(product));  // truncation toward zero
}

}  // namespace quillmoor::clob_client::order_utils
