#pragma once
// What the exchange order builders share and nobody else uses.
#include <optional>
#include <string>

namespace quillmoor::clob_client::order_utils::detail {

// `value` when it holds a non-empty text, else `fallback`.
inline const std::string& present_or(const std::optional<std::string>& value, const std::string& fallback) {
  return value && !value->empty() ? *value : fallback;
}

}  // namespace quillmoor::clob_client::order_utils::detail
