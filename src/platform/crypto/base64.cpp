/*
 * Turns bytes into base64 text and back. Encoding packs three bytes at a time into a 24-bit number
 * and looks up its four 6-bit pieces in the chosen alphabet's table, then handles one or two
 * leftover bytes. Decoding takes two passes: the first maps characters to 6-bit values and counts
 * the padding, the second rebuilds bytes once both have been checked. Nothing is kept between
 * calls, and refused input leaves through fail() as a ValueError.
 */
#include "platform/crypto/base64.hpp"

#include <stdexcept>

#include <fmt/format.h>
#include "platform/error.hpp"

namespace quillmoor::platform::crypto {

namespace {

// The index in either table is the 6-bit value, so sextet() must stay the inverse of both; they
// differ just at 62 and 63.
constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int sextet(char c, const Base64DecodeOptions& o) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  const bool std_chars = o.alphabet == Base64Alphabet::standard || o.accept_both_alphabets;
  const bool url_chars = o.alphabet == Base64Alphabet::url_safe || o.accept_both_alphabets;
  if (std_chars && c == '+') return 62;
  if (std_chars && c == '/') return 63;
  if (url_chars && c == '-') return 62;
  if (url_chars && c == '_') return 63;
  return -1;
}

[[noreturn]] void fail(std::string_view why) {
  throw platform::ValueError(fmt::format("invalid base64 text: {}", why));
}

}  // namespace

std::string base64_encode(ByteView bytes, Base64Alphabet alphabet, bool pad) {
  const char* table = alphabet == Base64Alphabet::standard ? kStandard : kUrlSafe;
  std::string out;
  // Rounds up to whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // One byte fills 12 bits with zeros at the low end: 0x66 gives 25 and 32, which is "Zg".
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

Bytes base64_decode(std::string_view text, const Base64DecodeOptions& options) {
  // Collect the sextets and count the padding at the end.
  std::vector<std::uint8_t> values;
  values.reserve(text.size());
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      ++padding;
      continue;
    }
    // Tested before skip_foreign, so skipping covers ASCII alone. The cast matters where char is
    // signed and such bytes are negative.
    if (static_cast<unsigned char>(c) >= 0x80) fail(fmt::format("non-ASCII character at position {}", i));
    const int v = sextet(c, options);
    if (v < 0) {
      if (options.skip_foreign) continue;
      fail(fmt::format("character outside the alphabet at position {}", i));
    }
    // Skipped characters never get here, so a newline after the "=" passes while another alphabet
    // character fails.
    if (padding > 0) fail(fmt::format("\"=\" before the end, at position {}", i - 1));
    values.push_back(static_cast<std::uint8_t>(v));
  }

  const std::size_t rest = values.size() % 4;
  // One sextet holds 6 bits, too few for a byte, so no padding could complete it.
  if (rest == 1) fail("the last group has a single character");
  const std::size_t needed = rest == 0 ? 0 : 4 - rest;
  if (padding != 0 && padding != needed) fail("incomplete or excess \"=\" padding");
  if (padding == 0 && needed != 0 && options.require_padding) fail("missing \"=\" padding");

  Bytes out;
  out.reserve(values.size() / 4 * 3 + 2);
  std::size_t i = 0;
  for (; i + 4 <= values.size(); i += 4) {
    std::uint32_t v = (std::uint32_t{values[i]} << 18) | (std::uint32_t{values[i + 1]} << 12) |
                      (std::uint32_t{values[i + 2]} << 6) | values[i + 3];
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  if (rest == 2) {
    std::uint32_t v = (std::uint32_t{values[i]} << 18) | (std::uint32_t{values[i + 1]} << 12);
    out.push_back(static_cast<std::uint8_t>(v >> 16));
  } else if (rest == 3) {
    // For "Zm8" the values 25, 38 and 60 make 0x666f00, whose top two bytes are "fo".
    std::uint32_t v = (std::uint32_t{values[i]} << 18) | (std::uint32_t{values[i + 1]} << 12) |
                      (std::uint32_t{values[i + 2]} << 6);
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return out;
}

}  // namespace quillmoor::platform::crypto
