/*
 * Pins the exact results of number formatting, parsing and rounding, mostly with tables of inputs
 * and expected values walked by one loop. Finite results are compared for full equality, with no
 * tolerance, so an error in the last binary digit fails. Two kinds of rounding are held apart:
 * round_half_even and format_fixed judge the exact binary value, the scaled helpers judge the
 * double product, so 2.675 to 2 places gives 2.67 in the first kind and 2.68 in the second. The
 * tests share no state and may run in any order.
 */
#include "platform/value/number.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quillmoor::platform::value {
namespace {

// The rows sit on both sides of each switch of form: 1e15 and 0.0001 stay positional, 1e16 and
// 1e-5 do not. Above 2^53 doubles are 2 apart, so the literal 12345678901234567 is stored as
// ...568, and that is what must be printed.
TEST(FormatNumber, GoldenForms) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.1 + 0.2, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1e-5, "1e-05"},
      {0.0001, "0.0001"},
      {123.0, "123.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1.5e300, "1.5e+300"},
      {9223372036854775808.0, "9.223372036854776e+18"},
      {5e-324, "5e-324"},
      {12345678901234567.0, "1.2345678901234568e+16"},
      {150.0, "150.0"},
      {0.5, "0.5"},
      {-2.5e-7, "-2.5e-07"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::nan(""), "nan"},
      {HUGE_VAL, "inf"},
      {-HUGE_VAL, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_number(c.value), c.text) << c.text;
}

// Covers the smallest subnormal and the largest finite double, where a digit too few would read
// back as a neighbour, zero or infinity.
TEST(FormatNumber, ReadsBackExactly) {
  for (double d : {0.1, 1.0 / 3.0, 2.0 / 3.0 * 1e-300, 123456.789e10, 4.35, 5e-324, 1.7976931348623157e308}) {
    auto back = parse_float(format_number(d));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, d);
  }
}

// The exponent belongs to the first digit, not the last: 0.000015 is 1.5 × 10^-5, so "15" goes
// with -5, and -100 keeps only "1" with exponent 2.
TEST(ShortestDecimal, DigitsAndExponent) {
  auto a = shortest_decimal(0.000015);
  EXPECT_EQ(a.digits, "15");
  EXPECT_EQ(a.exponent, -5);
  auto b = shortest_decimal(-100.0);
  EXPECT_TRUE(b.negative);
  EXPECT_EQ(b.digits, "1");
  EXPECT_EQ(b.exponent, 2);
  auto z = shortest_decimal(-0.0);
  EXPECT_EQ(z.digits, "0");
  EXPECT_EQ(z.exponent, 0);
  EXPECT_TRUE(z.negative);
}

// Negative places round to tens and up: 25 is a tie between 20 and 30 and goes to the even 2,
// while 15.5 lies above the tie at 15 and goes up. At 323 places the smallest double, about
// 4.94e-324, is under half of 1e-323 and becomes 0; at 400 places it comes back unchanged.
TEST(RoundHalfEven, ExactBinaryValueTiesToEven) {
  struct Case {
    double x;
    int places;
    double want;
  } cases[] = {
      {69.5, 0, 70.0},     {2.675, 2, 2.67},       {0.125, 2, 0.12},        {0.375, 2, 0.38},
      {2.5, 0, 2.0},       {3.5, 0, 4.0},          {1.0005, 3, 1.0},        {0.9999925, 6, 0.999992},
      {0.285, 2, 0.28},    {1.15, 1, 1.1},         {-2.675, 2, -2.67},      {0.5, 0, 0.0},
      {1.5, 0, 2.0},       {1e22, 2, 1e22},        {25.0, -1, 20.0},        {35.0, -1, 40.0},
      {15.5, -1, 20.0},    {-25.0, -1, -20.0},     {1234.5678, -2, 1200.0}, {1e300, -300, 1e300},
      {5e-324, 323, 0.0},  {5e-324, 400, 5e-324}, {12345.0, -400, 0.0},   {-0.0, -2, -0.0},
  };
  for (const auto& c : cases) {
    double got = round_half_even(c.x, c.places);
    EXPECT_EQ(got, c.want) << format_number(c.x) << " to " << c.places;
    // -0.0 == 0.0 holds, so the equality check alone would miss a lost sign of zero.
    EXPECT_EQ(std::signbit(got), std::signbit(c.want)) << format_number(c.x) << " to " << c.places;
  }
  EXPECT_TRUE(std::signbit(round_half_even(-0.5, 0)));
  EXPECT_TRUE(std::signbit(round_half_even(-4.0, -1)));
  EXPECT_TRUE(std::isnan(round_half_even(std::nan(""), 2)));
  EXPECT_EQ(round_half_even(-HUGE_VAL, 2), -HUGE_VAL);
  // Rounded to one leading digit this would be 2e308, beyond the largest double.
  EXPECT_THROW(round_half_even(1.7976931348623157e308, -308), std::overflow_error);
}

TEST(FormatFixed, PrintfDigits) {
  EXPECT_EQ(format_fixed(2.675, 2), "2.67");
  EXPECT_EQ(format_fixed(0.125, 2), "0.12");
  EXPECT_EQ(format_fixed(-0.5, 0), "-0");
  EXPECT_EQ(format_fixed(1e22, 0), "10000000000000000000000");
  // The sign of a NaN is dropped, unlike that of an infinity or a zero.
  EXPECT_EQ(format_fixed(-std::nan(""), 2), "nan");
}

// Grouping has to work on the rounded digits: -999999.999 to 2 places carries into a seventh digit
// and so gains a second comma. The two .5 rows are exact ties and go to the even whole number, one
// up and one down.
TEST(FormatGrouped, CommasBetweenGroupsOfTheWholePartOnly) {
  struct Case {
    double x;
    int places;
    const char* text;
  } cases[] = {
      {0.0, 0, "0"},          {999.0, 0, "999"},           {1000.0, 0, "1,000"},
      {-12345.0, 0, "-12,345"}, {1234567.5, 0, "1,234,568"}, {1234566.5, 0, "1,234,566"},
      {-0.4, 0, "-0"},        {1234.5, 2, "1,234.50"},     {-999999.999, 2, "-1,000,000.00"},
      {1e22, 0, "10,000,000,000,000,000,000,000"},           {HUGE_VAL, 0, "inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_grouped(c.x, c.places), c.text) << c.x;
}

TEST(ScaledRounding, ActsOnTheDoubleProduct) {
  EXPECT_EQ(floor_scaled(0.29, 2), 0.28);  // 0.29 * 100 = 28.999999999999996
  // The product is 3.0000000000000004, just above 3, so the ceiling is 4 and the result 0.4.
  EXPECT_EQ(ceil_scaled(0.1 + 0.2, 1), 0.4);
  EXPECT_EQ(round_scaled_half_even(0.125, 2), 0.12);
  EXPECT_EQ(round_scaled_half_even(0.135, 2), 0.14);
  EXPECT_EQ(round_scaled_half_even(2.675, 2), 2.68);  // 267.5 exactly, unlike round_half_even
  EXPECT_EQ(floor_scaled(5.0, 2), 5.0);
  EXPECT_EQ(floor_scaled(-0.005, 2), -0.01);
  EXPECT_EQ(ceil_scaled(-0.005, 2), 0.0);
  EXPECT_FALSE(std::signbit(ceil_scaled(-0.005, 2)));  // whole numbers carry no sign of zero
  EXPECT_FALSE(std::signbit(round_scaled_half_even(-0.004, 2)));
  EXPECT_EQ(round_scaled_half_even(33.333333333333336, 8), 33.33333333);
  EXPECT_THROW(floor_scaled(HUGE_VAL, 2), std::invalid_argument);
  EXPECT_THROW(ceil_scaled(std::nan(""), 0), std::invalid_argument);
  EXPECT_THROW(round_scaled_half_even(1e308, 10), std::invalid_argument);  // product overflows
  // 22 is the last accepted value of places; 10^22 is also the largest power of ten that a double
  // holds exactly.
  EXPECT_THROW(floor_scaled(1.0, 23), std::invalid_argument);
}

TEST(NearestEven, Ties) {
  EXPECT_EQ(nearest_even(0.5), 0.0);
  EXPECT_EQ(nearest_even(1.5), 2.0);
  EXPECT_EQ(nearest_even(2.5), 2.0);
  EXPECT_EQ(nearest_even(-2.5), -2.0);
  // This is the first double beyond -2.5, so it is no tie and goes to the nearer -3.
  EXPECT_EQ(nearest_even(-2.5000000000000004), -3.0);
  // 2^52 + 1 is odd and already whole. Adding 0.5 and taking the floor would give ...498, because
  // the sum itself rounds to even.
  EXPECT_EQ(nearest_even(4503599627370497.0), 4503599627370497.0);
}

// The literals are split after hex escapes because an escape takes in all hex digits that follow
// it: "\xA0" "1.5" written as one piece would swallow the 1. Underscores may stand in each digit
// run, so "1_0.0_1e1_0" reads as 10.01e10.
TEST(ParseFloat, LenientGrammar) {
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {" 1_000.5 ", 1000.5},
      {"  +1e3\n", 1000.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"-0", -0.0},
      {"1_0.0_1e1_0", 100100000000.0},
      {"1E-3", 0.001},
      {"1e400", HUGE_VAL},
      {"-1e-400", -0.0},
      {"\xC2\xA0" "1.5\xE3\x80\x80", 1.5},         // U+00A0 ... U+3000
      {"\t\v\f\r" "2" "\xC2\x85\xE2\x80\xA8", 2.0},  // U+0009–000D, U+0085, U+2028
      {"\xD9\xA1\xD9\xA2\xD9\xA3", 123.0},          // Arabic-Indic digits
      {"\xEF\xBC\x91.\xEF\xBC\x95", 1.5},           // full-width digits
  };
  for (const auto& c : cases) {
    auto v = parse_float(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(*v, c.want) << c.text;
    EXPECT_EQ(std::signbit(*v), std::signbit(c.want)) << c.text;
  }
  EXPECT_EQ(parse_float("-inf"), -HUGE_VAL);
  EXPECT_EQ(parse_float("iNfInItY"), HUGE_VAL);
  // A NaN is unequal even to itself, so EXPECT_EQ cannot be used here.
  EXPECT_TRUE(std::isnan(*parse_float("+NaN")));
}

TEST(ParseFloat, Refusals) {
  for (const char* text : {"", "   ", "1,000", "0x10", "1__0", "_1", "1_", "1_.5", "1._5", "5.1_", ".", "e5", "1e",
                           "1e_5", "1e+", "--1", "+", "1 0", "in f", "infinit", "nan_", "inf1",
                           "\xE2\x80\x8B" "1",   // U+200B is no white space
                           "\xEF\xBB\xBF" "1",   // nor U+FEFF
                           "\x1c" "1.5" "\x1f", "\x1d" "1", "1" "\x1e",  // nor U+001C–001F around a number
                           "\xC2\xB2",           // a superscript two is no decimal digit
                           "1\xFF"}) {
    EXPECT_FALSE(parse_float(text).has_value()) << text;
  }
  // A try block instead of EXPECT_THROW, so that the message can be compared as well; FAIL()
  // catches the case where nothing is thrown.
  try {
    to_float("abc");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "could not convert string to float: 'abc'");
  }
}

TEST(ParseInt, WholeNumbersOnly) {
  EXPECT_EQ(parse_int(" 42 "), 42);
  EXPECT_EQ(parse_int("-0"), 0);
  EXPECT_EQ(parse_int("+7"), 7);
  EXPECT_EQ(parse_int("007"), 7);
  EXPECT_EQ(parse_int("1_000"), 1000);
  EXPECT_EQ(parse_int("\xD9\xA4\xD9\xA2"), 42);
  // The negative range reaches one further than the positive: this magnitude is accepted with a
  // minus sign and refused without it in the list below.
  EXPECT_EQ(parse_int("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  for (const char* text : {"1.0", "1e3", "", "1__0", "_1", "inf", "0x1", "9223372036854775808", "- 1",
                           "\x1c" "1"})
    EXPECT_FALSE(parse_int(text).has_value()) << text;
  EXPECT_THROW(to_int("1.5"), std::invalid_argument);
}

}  // namespace
}  // namespace quillmoor::platform::value
