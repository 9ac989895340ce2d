/*
 * Converts 256-bit integers from text and to and from big-endian bytes. Text is first read into an
 * unbounded integer, so a value that is too large is seen and refused instead of wrapping round,
 * and only then narrowed to the fixed width.
 */
#include "platform/eth/uint256.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "platform/crypto/hex.hpp"
#include "platform/error.hpp"

namespace quillmoor::platform::eth {

namespace mp = boost::multiprecision;

namespace {

// Keeps error messages short when the refused text is very long.
std::string shown(std::string_view text) {
  constexpr std::size_t kMax = 80;
  return text.size() <= kMax ? std::string(text) : std::string(text.substr(0, kMax)) + "...";
}

// The magnitude of the text as an unbounded integer (stopping early once it
// exceeds 2^256, which every caller refuses), or an error.
mp::cpp_int parse_magnitude(std::string_view text, IntText form, std::string_view what) {
  std::string_view digits = text;
  unsigned base = 10;
  if (form == IntText::decimal_or_hex && crypto::has_hex_prefix(text)) {
    digits = text.substr(2);
    base = 16;
  }
  auto digit = [base](char c) {
    return base == 16 ? crypto::hex_digit_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
  };
  bool ok = !digits.empty();
  // All characters are checked before any arithmetic, so the early stop below cannot let bad
  // trailing characters through.
  for (char c : digits) ok = ok && digit(c) >= 0;
  if (!ok) throw platform::ValueError(fmt::format("not a whole number for {}: \"{}\"", what, shown(text)));
  static const mp::cpp_int kBeyond = mp::cpp_int(1) << 257;
  mp::cpp_int v = 0;
  for (char c : digits) {
    v = v * base + digit(c);
    if (v > kBeyond) break;
  }
  return v;
}

}  // namespace

const Uint256& uint256_max() {
  // Inverting zero sets all 256 bits, which is 2^256 - 1.
  static const Uint256 m = ~Uint256(0);
  return m;
}

Uint256 parse_uint256(std::string_view text, IntText form) {
  mp::cpp_int v = parse_magnitude(text, form, "uint256");
  if (v > mp::cpp_int(uint256_max())) {
    throw platform::ValueError(fmt::format("value out of the uint256 range: \"{}\"", shown(text)));
  }
  return v.convert_to<Uint256>();
}

Int256 parse_int256(std::string_view text, IntText form) {
  const bool negative = !text.empty() && text.front() == '-';
  mp::cpp_int v = parse_magnitude(negative ? text.substr(1) : text, form, "int256");
  const mp::cpp_int limit = mp::cpp_int(1) << 255;
  // Two's complement reaches one further below zero: -2^255 is accepted, while +2^255 is refused.
  if (negative ? v > limit : v >= limit) {
    throw platform::ValueError(fmt::format("value out of the int256 range: \"{}\"", shown(text)));
  }
  if (negative) v = -v;
  return v.convert_to<Int256>();
}

std::string to_decimal(const Uint256& v) { return v.str(); }
std::string to_decimal(const Int256& v) { return v.str(); }

Bytes32 to_word(const Uint256& v) {
  Bytes32 out{};
  Uint256 x = v;
  // Fills from the last byte backwards, so 258 gives 1 in byte 30 and 2 in byte 31.
  for (int i = 31; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(x & 0xff);
    x >>= 8;
  }
  return out;
}

Uint256 uint256_from_bytes(ByteView big_endian) {
  if (big_endian.size() > 32) throw std::invalid_argument("more than 32 bytes for a uint256");
  Uint256 v = 0;
  // Fewer than 32 bytes read as if zeros stood in front: 01 02 gives 258, and empty input gives 0.
  for (std::uint8_t b : big_endian) v = (v << 8) | b;
  return v;
}

}  // namespace quillmoor::platform::eth
