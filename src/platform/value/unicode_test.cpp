/*
 * Checks the Unicode functions against byte sequences, mostly written as hex escapes so that the
 * exact UTF-8 is visible. The cases sit at the edges: mappings that change the length, code points
 * next to the white-space ranges, indices out of range and malformed sequences.
 */
#include "platform/value/unicode.hpp"

#include <gtest/gtest.h>

namespace quillmoor::platform::value {
namespace {

// Some literals are split, as before the final "e" of the first case, because a hex escape would
// otherwise take that letter as one more digit.
TEST(CaseMapping, FullMappingWithoutLocale) {
  struct Case {
    const char* in;
    const char* upper;
    const char* lower;
  } cases[] = {
      {"stra\xC3\x9F" "e", "STRASSE", "stra\xC3\x9F" "e"},          // ß → SS
      {"\xC4\xB0", "\xC4\xB0", "i\xCC\x87"},                          // İ → i + U+0307
      {"\xEF\xAC\x81", "FI", "\xEF\xAC\x81"},                         // ﬁ ligature
      {"\xC7\x85", "\xC7\x84", "\xC7\x86"},                           // ǅ
      {"\xC5\x89", "\xCA\xBC" "N", "\xC5\x89"},                       // ŉ → ʼN
      {"Over 2.5", "OVER 2.5", "over 2.5"},
      {"i", "I", "i"},                                                // no Turkic rules
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_upper(c.in), c.upper) << c.in;
    EXPECT_EQ(to_lower(c.in), c.lower) << c.in;
  }
  // Final sigma at a word's end; a lone sigma stays σ.
  EXPECT_EQ(to_lower("\xCE\xA3\xCE\x91\xCE\xA3 \xCE\xA3"), "\xCF\x83\xCE\xB1\xCF\x82 \xCF\x83");
  // Bytes that are not UTF-8 become U+FFFD.
  EXPECT_EQ(to_upper("a\xFF\xC3\xA9"), "A\xEF\xBF\xBD\xC3\x89");
}

TEST(Strip, TheWhiteSpaceSet) {
  const char32_t in_set[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x85, 0xA0, 0x1680,
                             0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t cp : in_set) {
    std::string ws;
    append_utf8(ws, cp);
    EXPECT_TRUE(is_space(cp)) << std::hex << static_cast<unsigned>(cp);
    EXPECT_EQ(strip(ws + "x y" + ws), "x y") << std::hex << static_cast<unsigned>(cp);
  }
  // Near misses: U+0008 and U+001B lie just below the two ASCII ranges of the set, and the other
  // three are format characters that look like blanks but must be kept.
  for (char32_t cp : {char32_t{0x200B}, char32_t{0xFEFF}, char32_t{0x180E}, char32_t{0x08}, char32_t{0x1B}}) {
    std::string s;
    append_utf8(s, cp);
    EXPECT_FALSE(is_space(cp)) << std::hex << static_cast<unsigned>(cp);
    EXPECT_EQ(strip(s + "x"), s + "x");
  }
  EXPECT_EQ(lstrip(" \t x \n"), "x \n");
  EXPECT_EQ(rstrip(" \t x \n"), " \t x");
  EXPECT_EQ(strip("   "), "");
  EXPECT_EQ(strip("\xC2\xA0\xFF\xC2\xA0"), "\xFF");  // a stray byte is kept
}

TEST(Strip, GivenCharacters) {
  EXPECT_EQ(strip_chars("//will-it-rain/", "/"), "will-it-rain");
  // Trimming the right end takes » and then /, in an order unlike that of the given characters.
  EXPECT_EQ(strip_chars("\xC2\xBB" "x/\xC2\xBB", "\xC2\xBB/"), "x");
  EXPECT_EQ(strip_chars("/", "/"), "");
}

TEST(CodePoints, LengthAndSlices) {
  const std::string s = "a\xC3\xA9\xF0\x9F\x98\x80z";  // a é 😀 z
  EXPECT_EQ(cp_length(s), 4u);
  EXPECT_EQ(cp_slice(s, 0, 2), "a\xC3\xA9");
  EXPECT_EQ(cp_slice(s, 2), "\xF0\x9F\x98\x80z");
  // Of four code points, -2 means index 2 and -1 means index 3, which leaves the emoji alone.
  EXPECT_EQ(cp_slice(s, -2, -1), "\xF0\x9F\x98\x80");
  EXPECT_EQ(cp_slice(s, 0, 100), s);
  EXPECT_EQ(cp_slice(s, 3, 1), "");
  EXPECT_EQ(cp_slice(s, -100, 1), "a");
  EXPECT_EQ(cp_length("a\xFF" "b"), 3u);
}

TEST(Utf8, Validation) {
  EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xF0\x9F\x98\x80"));
  // In turn: overlong forms of two and three bytes, a surrogate, a value above U+10FFFF, a cut-off
  // sequence, a lone continuation byte and a byte that can never lead.
  for (const char* bad : {"\xC0\x80", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC3", "\x80", "\xFE"})
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
}

}  // namespace
}  // namespace quillmoor::platform::value
