#pragma once
// Shared pieces of the order builder's tests.
#include <string>

#include "platform/value/number.hpp"

namespace quillmoor::clob_client::order_builder::builder_testing {

// The double a caller holds for a decimal text such as "0.57".
inline double dec(const std::string& text) { return platform::value::to_float(text); }

// "0.0573" for k = 573 and 4 places.
inline std::string grid_text(int k, int places) {
  std::string digits = std::to_string(k);
  if (static_cast<int>(digits.size()) <= places) digits.insert(0, places + 1 - digits.size(), '0');
  digits.insert(digits.size() - places, ".");
  return digits;
}

}  // namespace quillmoor::clob_client::order_builder::builder_testing
