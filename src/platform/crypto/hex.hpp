#pragma once
// Hexadecimal text <-> bytes.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "platform/crypto/bytes.hpp"

namespace quillmoor::platform::crypto {

// Lower-case hexadecimal digits of the bytes, with "0x" in front when
// `prefix` is set.
std::string hex_encode(ByteView bytes, bool prefix = false);

// Decodes hexadecimal digits of either letter case, after an optional "0x" or
// "0X". An odd number of digits is an error unless `pad_odd` is set, in which
// case the digits read as if a "0" stood in front ("0x123" gives 01 23). "" and
// "0x" give no bytes. Errors (std::invalid_argument) name the position of the
// fault but never repeat the text, which may be a secret.
Bytes hex_decode(std::string_view text, bool pad_odd = false);

// As hex_decode, but the result must be exactly N bytes.
template <std::size_t N>
std::array<std::uint8_t, N> hex_decode_fixed(std::string_view text, bool pad_odd = false);

// True when the text begins with "0x" or "0X".
inline bool has_hex_prefix(std::string_view text) {
  return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}
// The text without a leading "0x" or "0X".
inline std::string_view strip_hex_prefix(std::string_view text) {
  return has_hex_prefix(text) ? text.substr(2) : text;
}

// Value of one hexadecimal digit, or -1.
inline int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace detail {
[[noreturn]] void throw_wrong_length(std::size_t expected, std::size_t got);
}

template <std::size_t N>
std::array<std::uint8_t, N> hex_decode_fixed(std::string_view text, bool pad_odd) {
  Bytes b = hex_decode(text, pad_odd);
  if (b.size() != N) detail::throw_wrong_length(N, b.size());
  std::array<std::uint8_t, N> out{};
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

}  // namespace quillmoor::platform::crypto
