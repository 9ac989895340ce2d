// Wallet, slug, text and number checks.
#include "app/validators.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/value/text.hpp"

using namespace quillmoor::app;
using quillmoor::platform::value::literal;

namespace {

// 40 digits in mixed case; substr(1) below drops the first to make a 39-digit text.
const std::string HEX40 = "AbCdEf0123456789aBcDeF0123456789AbCdEf01";

// Runs one table through both functions: an address is valid exactly when normalizing it yields a
// value, so the single expected field serves both checks.
TEST(WalletAddress, ValidateAndNormalize) {
  struct Case {
    Json in;
    std::optional<std::string> normal;  // none: invalid
  } cases[] = {
      {"  0x" + HEX40 + "\t", "0xabcdef0123456789abcdef0123456789abcdef01"},
      {"0X" + HEX40, "0xabcdef0123456789abcdef0123456789abcdef01"},
      {"0x" + HEX40.substr(1), std::nullopt},         // 39 digits
      {"0x" + HEX40 + "a", std::nullopt},             // 41 digits
      {"0x" + HEX40.substr(1) + "g", std::nullopt},   // not hex
      {"00" + HEX40, std::nullopt},                   // no 0x
      {HEX40 + "ab", std::nullopt},
      {"0x" + HEX40 + "\nx", std::nullopt},
      {12345, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_wallet_address(c.in), c.normal.has_value()) << literal(c.in);
    EXPECT_EQ(normalize_wallet_address(c.in), c.normal) << literal(c.in);
    // The calls above go through the Json overloads. Text cases are repeated with a std::string,
    // which picks the template, and with a std::string_view, so the three ways in must agree.
    if (c.in.is_string()) {
      const std::string& s = c.in.get_ref<const std::string&>();
      EXPECT_EQ(validate_wallet_address(s), c.normal.has_value()) << s;
      EXPECT_EQ(normalize_wallet_address(std::string_view(s)), c.normal) << s;
    }
  }
}

// Validity and the sanitized text are separate fields because they can differ: " will-it-rain" is
// refused as it stands, yet sanitizing trims it into a valid slug. Upper case is not repaired by
// either function.
TEST(MarketSlug, ValidateAndSanitize) {
  struct Case {
    Json in;
    bool valid;
    std::optional<std::string> sanitized;
  } cases[] = {
      {"will-it-rain", true, "will-it-rain"},
      {"a/b_c", true, "a/b_c"},
      {"ab", false, std::nullopt},
      {"abc", true, "abc"},
      {std::string(200, 'a'), true, std::string(200, 'a')},
      {std::string(201, 'a'), false, std::nullopt},
      {"Will-It-Rain", false, std::nullopt},
      {" will-it-rain", false, "will-it-rain"},
      {"  will-it-rain  ", false, "will-it-rain"},
      {"will-it-rain\n", false, "will-it-rain"},
      {"will it", false, std::nullopt},
      {"sl\xc3\xbcg", false, std::nullopt},
      {42, false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_market_slug(c.in), c.valid) << literal(c.in);
    EXPECT_EQ(sanitize_market_slug(c.in), c.sanitized) << literal(c.in);
  }
  // A literal and a std::string go to the template overloads, not through Json as the table does.
  EXPECT_TRUE(validate_market_slug("will-it-rain"));
  EXPECT_EQ(sanitize_market_slug(std::string("  abc ")), std::optional<std::string>("abc"));
}

TEST(SanitizeString, CutThenRemoveControls) {
  // Built by count because the literal "\0" would be read as an empty C string.
  std::string nul(1, '\0');
  EXPECT_EQ(sanitize_string(std::string(1500, 'x')), std::string(1000, 'x'));
  // The literal is split after \x1b because a hex escape takes in all hex digits that follow, and
  // "c" is one.
  EXPECT_EQ(sanitize_string("a" + nul + "b\x1b" "c\x7f"), "abc");
  EXPECT_EQ(sanitize_string("t\tl\nr\r"), "t\tl\nr\r");
  EXPECT_EQ(sanitize_string("\x01\x08\x0b\x0c\x0e\x1f" "ok"), "ok");
  // The first five characters are a, b, NUL, c, d, which leaves "abcd". Removing controls before
  // the cut would give "abcde".
  EXPECT_EQ(sanitize_string("ab" + nul + "cdef", 5), "abcd");
  // Characters, not bytes, are counted.
  EXPECT_EQ(sanitize_string("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");
  EXPECT_EQ(sanitize_string(Json(12.5)), "12.5");
  EXPECT_EQ(sanitize_string(Json(7)), "7");
  EXPECT_EQ(sanitize_string(Json(nullptr)), "None");
  EXPECT_EQ(sanitize_string("abc", 0), "");
}

// Tries the default bounds, 0 and 1000000000, on both edges and just outside them, along with
// flags, number text and values that are no number.
TEST(PositiveNumber, Bounds) {
  struct Case {
    Json in;
    bool ok;
  } cases[] = {
      {0, true},           {1000000000, true}, {" 12.5 ", true},  {true, true},         {false, true},
      {-1, false},         {1000000000.5, false}, {"abc", false}, {nullptr, false},    {"nan", false},
      {std::nan(""), false}, {"inf", false},   {HUGE_VAL, false}, {Json::array(), false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_positive_number(c.in), c.ok) << literal(c.in);
  // Infinity is read as a number and fails in the table because of the default upper bound; with
  // an infinite bound it passes.
  EXPECT_TRUE(validate_positive_number("inf", 0.0, HUGE_VAL));
  EXPECT_FALSE(validate_positive_number(5, 6.0, 10.0));
}

}  // namespace
