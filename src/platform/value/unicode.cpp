/*
 * Decodes and encodes UTF-8 and builds trimming, slicing, word splitting and case mapping on top.
 * Forward scans step by the length that decode_utf8 returns, which is at least 1 even for a bad
 * byte, so they always advance. Case mapping alone goes through ICU, by way of UTF-16, and only
 * when the text holds a non-ASCII byte. The trimming functions return views into the caller's
 * text, which must outlive them.
 */
#include "platform/value/unicode.hpp"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <stdexcept>
#include <utility>
#include <vector>

namespace quillmoor::platform::value {

// The lead byte fixes the length and the smallest code point that length may encode; each
// continuation byte then adds six bits. `pos` must be below s.size(). For C3 A9 the lead leaves 3,
// and (3 << 6) | 0x29 gives 0xE9.
Utf8Char decode_utf8(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const Utf8Char bad{0xFFFD, 1, false};
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t len;
  char32_t cp;
  char32_t min;
  // C0 and C1 could only begin overlong forms of ASCII, and 80 to BF are continuation bytes, so
  // two-byte leads start at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return bad;
  }
  // Must come before the loop, which would otherwise read past the end of a sequence that is cut
  // off.
  if (pos + len > s.size()) return bad;
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return bad;
    cp = (cp << 6) | (b & 0x3F);
  }
  // E0 80 80 decodes to 0, below the three-byte minimum of 0x800, and is refused as overlong; F4
  // 90 80 80 gives 0x110000, past the last code point.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad;
  return {cp, len, true};
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = decode_utf8(s, i);
    if (!c.valid) return false;
    i += c.len;
  }
  return true;
}

bool is_space(char32_t cp) {
  if (cp <= 0x20) return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {

std::string map_case(std::string_view s, bool upper) {
  const auto fn = upper ? &u_strToUpper : &u_strToLower;
  bool ascii = true;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) {
    // ASCII maps to ASCII one for one in every rule set but the Turkic ones,
    // which the root locale does not use.
    std::string out(s);
    for (char& c : out) {
      if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
  }
  UErrorCode err = U_ZERO_ERROR;
  int32_t n16 = 0;
  // UTF-16 needs no more units than UTF-8 has bytes, so this size holds the whole text and a
  // terminator.
  std::vector<UChar> src(s.size() + 1);
  u_strFromUTF8WithSub(src.data(), static_cast<int32_t>(src.size()), &n16, s.data(), static_cast<int32_t>(s.size()),
                       0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) throw std::runtime_error(std::string("UTF-8 conversion failed: ") + u_errorName(err));
  std::vector<UChar> dst(static_cast<std::size_t>(n16) * 3 + 8);
  err = U_ZERO_ERROR;
  int32_t m = fn(dst.data(), static_cast<int32_t>(dst.size()), src.data(), n16, "", &err);
  // On overflow ICU returns the full length it needs, so one retry with m + 1 units is enough. The
  // error code is reset first, because ICU calls do nothing when handed a code that already holds
  // a failure.
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    dst.resize(static_cast<std::size_t>(m) + 1);
    err = U_ZERO_ERROR;
    m = fn(dst.data(), static_cast<int32_t>(dst.size()), src.data(), n16, "", &err);
  }
  if (U_FAILURE(err)) throw std::runtime_error(std::string("case mapping failed: ") + u_errorName(err));
  // One UTF-16 unit takes at most three UTF-8 bytes, and a surrogate pair takes four for its two
  // units, so m * 3 is enough.
  std::string out(static_cast<std::size_t>(m) * 3 + 4, '\0');
  int32_t n8 = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &n8, dst.data(), m, &err);
  if (U_FAILURE(err)) throw std::runtime_error(std::string("UTF-8 conversion failed: ") + u_errorName(err));
  out.resize(static_cast<std::size_t>(n8));
  return out;
}

// Start of the code point that ends just before byte `end`.
std::size_t prev_start(std::string_view s, std::size_t end) {
  // Steps back over at most three continuation bytes, the most a character can have, then decodes
  // forward to see whether it ends exactly at `end`. `end` must be above 0. In "x" followed by a
  // lone A9, the step back reaches x, which is too short, so A9 counts alone.
  std::size_t i = end - 1;
  std::size_t back = 0;
  while (i > 0 && back < 3 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i, ++back;
  auto c = decode_utf8(s, i);
  if (c.valid && i + c.len == end) return i;
  return end - 1;  // a stray byte stands alone
}

// Moves the bounds inward while `pred` accepts the code point there. An invalid byte stops the
// trimming whatever `pred` says, so it is never mistaken for a real U+FFFD.
template <class Pred>
std::string_view strip_if(std::string_view s, bool left, bool right, Pred pred) {
  std::size_t b = 0, e = s.size();
  if (left) {
    while (b < e) {
      auto c = decode_utf8(s, b);
      if (!c.valid || !pred(c.cp)) break;
      b += c.len;
    }
  }
  if (right) {
    while (e > b) {
      std::size_t p = prev_start(s, e);
      auto c = decode_utf8(s, p);
      if (!c.valid || !pred(c.cp)) break;
      e = p;
    }
  }
  return s.substr(b, e - b);
}

}  // namespace

std::string to_upper(std::string_view s) { return map_case(s, true); }
std::string to_lower(std::string_view s) { return map_case(s, false); }

std::string_view strip(std::string_view s) { return strip_if(s, true, true, is_space); }
std::string_view lstrip(std::string_view s) { return strip_if(s, true, false, is_space); }
std::string_view rstrip(std::string_view s) { return strip_if(s, false, true, is_space); }

// `chars` is a set, so its order and repeats do not matter. A stray byte in it enters as U+FFFD
// and then matches only a well-formed U+FFFD in `s`.
std::string_view strip_chars(std::string_view s, std::string_view chars) {
  std::u32string set;
  for (std::size_t i = 0; i < chars.size();) {
    auto c = decode_utf8(chars, i);
    set += c.cp;
    i += c.len;
  }
  return strip_if(s, true, true, [&set](char32_t cp) { return set.find(cp) != std::u32string::npos; });
}

std::size_t cp_length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += decode_utf8(s, i).len;
  return n;
}

// Notes the byte offset of each code point, so both bounds turn into byte positions by lookup. For
// "aéz" the offsets are 0, 1, 3 and the end 4, so the slice from 1 to 2 takes bytes 1 and 2. The
// whole text is scanned even for a short slice.
std::string cp_slice(std::string_view s, std::ptrdiff_t start, std::optional<std::ptrdiff_t> stop) {
  std::vector<std::size_t> offsets;  // byte offset of each code point, then the end
  offsets.reserve(s.size() + 1);
  for (std::size_t i = 0; i < s.size(); i += decode_utf8(s, i).len) offsets.push_back(i);
  const auto n = static_cast<std::ptrdiff_t>(offsets.size());
  offsets.push_back(s.size());
  // With n = 4, -2 becomes 2, -100 becomes -96 and then 0, and 100 becomes 4, which is the index
  // of the end entry.
  auto clamp = [n](std::ptrdiff_t i) {
    if (i < 0) i += n;
    return i < 0 ? std::ptrdiff_t{0} : (i > n ? n : i);
  };
  std::ptrdiff_t b = clamp(start);
  std::ptrdiff_t e = stop ? clamp(*stop) : n;
  if (e <= b) return {};
  return std::string(s.substr(offsets[static_cast<std::size_t>(b)], offsets[static_cast<std::size_t>(e)] - offsets[static_cast<std::size_t>(b)]));
}

std::vector<std::string> split_words(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t pos = 0; pos < s.size();) {
    const Utf8Char ch = decode_utf8(s, pos);
    if (is_space(ch.cp)) {
      // Hands over the finished word and leaves an empty one behind; the test for empty keeps a
      // run of spaces from yielding empty words.
      if (!word.empty()) words.push_back(std::exchange(word, {}));
    } else {
      // Copies the source bytes rather than ch.cp, so an invalid byte stays in its word unchanged.
      word.append(s, pos, ch.len);
    }
    pos += ch.len;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace quillmoor::platform::value
