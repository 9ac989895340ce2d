#pragma once
// The value types of the Ethereum primitives.
#include <array>
#include <cstdint>

#include <boost/multiprecision/cpp_int.hpp>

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

using Uint256 = boost::multiprecision::uint256_t;
// Sign and 256-bit magnitude; the int256 range (-2^255 .. 2^255-1) is checked
// where a value is encoded.
using Int256 = boost::multiprecision::int256_t;

}  // namespace quillmoor::platform::eth
