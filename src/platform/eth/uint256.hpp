#pragma once
// 256-bit integers: text forms and 32-byte big-endian words.
#include <string>
#include <string_view>

#include <boost/multiprecision/cpp_int.hpp>

#include "platform/eth/types.hpp"

namespace quillmoor::platform::eth {

using Uint256 = boost::multiprecision::uint256_t;
// Sign and 256-bit magnitude; the int256 range (-2^255 .. 2^255-1) is checked
// where a value is encoded.
using Int256 = boost::multiprecision::int256_t;

enum class IntText {
  decimal,         // digits 0-9 only
  decimal_or_hex,  // also "0x"/"0X" followed by hexadecimal digits
};

// Reads a whole number below 2^256. No sign, no white space, no separators;
// leading zeros are allowed. Throws std::invalid_argument otherwise.
Uint256 parse_uint256(std::string_view text, IntText form = IntText::decimal_or_hex);

// As parse_uint256 with an optional leading "-"; the result lies in the int256
// range, -2^255 to 2^255-1.
Int256 parse_int256(std::string_view text, IntText form = IntText::decimal_or_hex);

// Decimal text.
std::string to_decimal(const Uint256& v);
std::string to_decimal(const Int256& v);

// The 32-byte big-endian word of a value.
Bytes32 to_word(const Uint256& v);
// The value of big-endian bytes (at most 32).
Uint256 uint256_from_bytes(ByteView big_endian);

// Largest values of the unsigned and signed ranges.
const Uint256& uint256_max();

}  // namespace quillmoor::platform::eth
