#pragma once
// Base64 (RFC 4648): the standard alphabet and the URL-safe one, with and
// without "=" padding.
#include <string>
#include <string_view>

#include "platform/crypto/bytes.hpp"

namespace quillmoor::platform::crypto {

enum class Base64Alphabet {
  standard,  // "+" and "/" (RFC 4648 section 4)
  url_safe,  // "-" and "_" (RFC 4648 section 5)
};

std::string base64_encode(ByteView bytes, Base64Alphabet alphabet = Base64Alphabet::standard,
                          bool pad = true);

struct Base64DecodeOptions {
  Base64Alphabet alphabet = Base64Alphabet::standard;
  // Read the other alphabet's two characters too ("+" and "-" both 62, "/"
  // and "_" both 63).
  bool accept_both_alphabets = false;
  // Require the "=" padding that completes the last group of four. When
  // false, a last group of two or three characters without "=" is accepted
  // (a given padding must still be complete).
  bool require_padding = false;
  // Skip ASCII characters outside the alphabet (other than "=") instead of
  // failing. Characters beyond ASCII are always refused.
  bool skip_foreign = false;
};

// Decodes base64 text. A last group of a single character, "=" anywhere but
// at the end, incomplete padding and (unless skipped) foreign characters are
// errors (std::invalid_argument). Error texts never repeat the input, which is
// often a secret.
Bytes base64_decode(std::string_view text, const Base64DecodeOptions& options = {});

// URL-safe shorthand: encode with padding, decode accepting a missing padding.
inline std::string base64url_encode(ByteView bytes, bool pad = true) {
  return base64_encode(bytes, Base64Alphabet::url_safe, pad);
}
inline Bytes base64url_decode(std::string_view text) {
  return base64_decode(text, {.alphabet = Base64Alphabet::url_safe});
}

}  // namespace quillmoor::platform::crypto
