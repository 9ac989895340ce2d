/*
 * Pins the exact wording of literal, quote_literal and to_text, the truth rule of truthy and the
 * number forms of c_format. Text results are compared whole, so one changed quote, escape or digit
 * fails a test. The tests share no state and can run in any order.
 */
#include "platform/value/text.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/value/printf.hpp"

namespace quillmoor::platform::value {
namespace {

// The quote is chosen for each text on its own: it's takes double quotes, while x"y in the same
// value keeps single ones. The integer 1 and the double 2.0 also stay distinct.
TEST(Literal, GoldenForm) {
  Json d = Json::object();
  d["a"] = "it's";
  d["b"] = nullptr;
  d["c"] = true;
  d["d"] = Json::array({1, 2.0, "x\"y"});
  EXPECT_EQ(literal(d), R"({'a': "it's", 'b': None, 'c': True, 'd': [1, 2.0, 'x"y']})");
}

TEST(Literal, Scalars) {
  EXPECT_EQ(literal(Json(false)), "False");
  EXPECT_EQ(literal(Json(-7)), "-7");
  EXPECT_EQ(literal(Json(1e-5)), "1e-05");
  EXPECT_EQ(literal(Json(std::nan(""))), "nan");
  EXPECT_EQ(literal(Json(-HUGE_VAL)), "-inf");
  // This is 2 to the 70th, too large for a 64-bit integer, so it is built from text and must print
  // with all its digits.
  EXPECT_EQ(literal(make_integer("1180591620717411303424")), "1180591620717411303424");
  EXPECT_EQ(literal(Json::array()), "[]");
  EXPECT_EQ(literal(Json::object()), "{}");
}

// The control-character case passes its length of 3, because a leading NUL would otherwise end the
// text at once.
TEST(QuoteLiteral, QuotesAndEscapes) {
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {"abc", "'abc'"},
      {"a'b", "\"a'b\""},
      {"a\"b", "'a\"b'"},
      {"a'b\"c", "'a\\'b\"c'"},
      {"back\\slash", "'back\\\\slash'"},
      {"\n\t\r", "'\\n\\t\\r'"},
      {std::string("\x00\x1b\x7f", 3), "'\\x00\\x1b\\x7f'"},
      {"\xC2\xA0", "'\\xa0'"},                     // no-break space: a separator
      {"\xE2\x80\x8B", "'\\u200b'"},               // zero-width space: a format character
      {"\xEE\x80\x80", "'\\ue000'"},               // private use
      {"\xCD\xB8", "'\\u0378'"},                   // unassigned
      {"\xF3\xA0\x80\x81", "'\\U000e0001'"},       // a format character above the basic plane
      {"\xC3\xA9\xF0\x9F\x98\x80 ok", "'\xC3\xA9\xF0\x9F\x98\x80 ok'"},  // printable stays
  };
  for (const auto& c : cases) EXPECT_EQ(quote_literal(c.text), c.want) << c.text;
}

TEST(ToText, TextsStandAsThemselves) {
  EXPECT_EQ(to_text(Json("it's")), "it's");
  EXPECT_EQ(to_text(Json(0.5)), "0.5");
  EXPECT_EQ(to_text(Json(1.0)), "1.0");
  EXPECT_EQ(to_text(Json(7)), "7");
  EXPECT_EQ(to_text(Json(nullptr)), "None");
  EXPECT_EQ(to_text(Json::array({"a", 1})), "['a', 1]");
}

TEST(Truthy, FalseValues) {
  for (const Json& j : {Json(nullptr), Json(false), Json(0), Json(0u), Json(0.0), Json(-0.0), Json(""), Json::array(),
                        Json::object()})
    EXPECT_FALSE(truthy(j)) << j.dump();
  // Only emptiness counts for texts and containers, not content: "false", [0] and {"a": null} are
  // all true.
  for (const Json& j : {Json(true), Json(-1), Json(0.001), Json(std::nan("")), Json(" "), Json("false"),
                        Json::array({0}), Json{{"a", nullptr}}, make_integer("100000000000000000000")})
    EXPECT_TRUE(truthy(j));
}

TEST(CFormat, PrintfForms) {
  // 12.25 is exact in binary, so the tie goes to the even digit and gives 12.2; 1.005 is stored
  // slightly below its decimal form and gives 1.00.
  EXPECT_EQ(c_format("%+.2f|%5.1f%%|%d|%s|%.3e|%g|%08.3f", 1.005, 12.25, 42, "x", 12345.678, 0.0001234, -3.14159),
            "+1.00| 12.2%|42|x|1.235e+04|0.0001234|-003.142");
  EXPECT_EQ(c_format("%.2f", 2.675), "2.67");
  EXPECT_EQ(c_format("%.0f", 0.5), "0");
  // With the default precision of 6, %g turns to an exponent from 1e6 on, so 100000 stays plain.
  EXPECT_EQ(c_format("%g %g", 1e16, 100000.0), "1e+16 100000");
}

}  // namespace
}  // namespace quillmoor::platform::value
