/*
 * Adds a "0x" prefix to hex text longer than two characters that lacks one.
 */
#include "relayer_client/utils/utils.hpp"

namespace quillmoor::relayer_client::utils {

std::string prepend_zx(std::string_view in_str) {
  if (in_str.size() > 2 && !in_str.starts_with("0x")) return "0x" + std::string(in_str);
  return std::string(in_str);
}

}  // namespace quillmoor::relayer_client::utils
