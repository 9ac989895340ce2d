#pragma once
// Message digests and HMAC (OpenSSL EVP).
#include <array>
#include <string_view>

#include "platform/crypto/bytes.hpp"

namespace quillmoor::platform::crypto {

using Sha1Digest = std::array<std::uint8_t, 20>;

Sha1Digest sha1(ByteView data);
Hash32 sha256(ByteView data);
inline Sha1Digest sha1(std::string_view text) { return sha1(bytes_of(text)); }
inline Hash32 sha256(std::string_view text) { return sha256(bytes_of(text)); }

// HMAC-SHA256 (RFC 2104) of `data` under `key`; any key length.
Hash32 hmac_sha256(ByteView key, ByteView data);
inline Hash32 hmac_sha256(ByteView key, std::string_view text) { return hmac_sha256(key, bytes_of(text)); }

}  // namespace quillmoor::platform::crypto
