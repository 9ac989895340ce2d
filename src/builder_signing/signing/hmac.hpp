#pragma once
// The HMAC signature of a request: timestamp, method, path and body, keyed
// with a URL-safe base64 secret.
#include <optional>
#include <string>
#include <string_view>

namespace quillmoor::builder_signing::signing {

// URL-safe base64 (with its "=" padding, 44 characters) of HMAC-SHA256 over
// timestamp + method + requestPath + body, where every apostrophe of the body
// is signed as a double quote. An absent or empty body adds nothing. The key
// is `secret` decoded from URL-safe base64 ("+" and "/" read as well, other
// foreign characters skipped, padding required); a malformed secret throws
// std::invalid_argument.
std::string build_hmac_signature(std::string_view secret, std::string_view timestamp, std::string_view method,
                                 std::string_view requestPath, std::optional<std::string_view> body = std::nullopt);

}  // namespace quillmoor::builder_signing::signing
