#pragma once
// Keccak-256 as Ethereum uses it (the original Keccak padding, not SHA3-256).
#include <initializer_list>
#include <string_view>

#include "platform/eth/types.hpp"

namespace quillmoor::platform::eth {

Hash32 keccak256(ByteView data);
// The bytes of the text (UTF-8), e.g. a type string.
inline Hash32 keccak256(std::string_view text) { return keccak256(crypto::bytes_of(text)); }
// Keccak-256 of the parts one after the other, without building the whole.
Hash32 keccak256_concat(std::initializer_list<ByteView> parts);

}  // namespace quillmoor::platform::eth
