#pragma once
// The value types of the Ethereum primitives.
#include <array>
#include <cstdint>

#include "platform/crypto/bytes.hpp"

namespace quillmoor::platform::eth {

using crypto::ByteView;
using crypto::Bytes;
using crypto::Bytes32;
using crypto::Hash32;

// A 20-byte account or contract address.
using Address = std::array<std::uint8_t, 20>;
// An uncompressed secp256k1 public key without its format byte: x ‖ y.
using PublicKey = std::array<std::uint8_t, 64>;

// Uint256 and Int256 are in uint256.hpp, whose 256-bit integer header is
// heavy to compile: most users of this header need neither.

}  // namespace quillmoor::platform::eth
