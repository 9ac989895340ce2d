#pragma once
#include <string>
#include <string_view>

namespace quillmoor::relayer_client::utils {

// "0x" + text when the text is longer than two characters and does not begin
// with "0x" (lower-case x: "0X…" is prefixed too); otherwise the text.
std::string prepend_zx(std::string_view in_str);

}  // namespace quillmoor::relayer_client::utils
