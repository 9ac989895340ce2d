#pragma once
// Cryptographically strong random bytes and constant-time comparison.
#include <string_view>

#include "platform/crypto/bytes.hpp"

namespace quillmoor::platform::crypto {

// `n` bytes from OpenSSL's CSPRNG; throws std::runtime_error when it fails.
Bytes random_bytes(std::size_t n);

// Equality whose time does not depend on where the contents differ (only on
// the lengths, which are not secret). Use it for MACs, tokens and keys.
bool constant_time_equal(ByteView a, ByteView b);
inline bool constant_time_equal(std::string_view a, std::string_view b) {
  return constant_time_equal(bytes_of(a), bytes_of(b));
}

}  // namespace quillmoor::platform::crypto
