/*
 * Converts bytes to lower-case hexadecimal and back. Decoding strips an optional prefix, settles
 * the odd-length question first and then pairs digits from left to right, so a text of the wrong
 * length is reported before any bad character in it.
 */
#include "platform/crypto/hex.hpp"

#include <stdexcept>

#include <fmt/format.h>
#include "platform/error.hpp"

namespace quillmoor::platform::crypto {

std::string hex_encode(ByteView bytes, bool prefix) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2 + (prefix ? 2 : 0));
  if (prefix) out += "0x";
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

Bytes hex_decode(std::string_view text, bool pad_odd) {
  std::string_view digits = strip_hex_prefix(text);
  // Keeps reported positions relative to the caller's text: in "0x0g" the bad character is at 2 +
  // 1 = 3.
  const std::size_t offset = text.size() - digits.size();
  if (digits.size() % 2 != 0 && !pad_odd) {
    throw platform::ValueError(
        fmt::format("hexadecimal text has an odd number of digits ({})", digits.size()));
  }
  Bytes out;
  out.reserve((digits.size() + 1) / 2);
  std::size_t i = 0;
  int hi = 0;
  bool have_hi = false;
  // Starting with a pending high digit of 0 makes the rest pair up evenly: "123" gives 01, then
  // 23.
  if (digits.size() % 2 != 0) {
    hi = 0;
    have_hi = true;
  }
  for (; i < digits.size(); ++i) {
    int v = hex_digit_value(digits[i]);
    if (v < 0) {
      throw platform::ValueError(
          fmt::format("hexadecimal text has a non-hexadecimal character at position {}", offset + i));
    }
    if (have_hi) {
      out.push_back(static_cast<std::uint8_t>((hi << 4) | v));
      have_hi = false;
    } else {
      hi = v;
      have_hi = true;
    }
  }
  return out;
}

namespace detail {
void throw_wrong_length(std::size_t expected, std::size_t got) {
  throw platform::ValueError(
      fmt::format("hexadecimal text must give exactly {} bytes, not {}", expected, got));
}
}  // namespace detail

}  // namespace quillmoor::platform::crypto
