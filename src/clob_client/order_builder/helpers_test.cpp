#include "clob_client/order_builder/helpers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "clob_client/order_builder/test_util.hpp"
#include "platform/value/number.hpp"

namespace quillmoor::clob_client::order_builder {
namespace {

using platform::value::format_number;

using builder_testing::dec;
using builder_testing::grid_text;

TEST(Rounding, BetweenGridPointsFollowsTheDoubleProduct) {
  struct Case {
    const char* name;
    double (*fn)(double, int);
    double x;
    int places;
    double expected;
  };
  const Case cases[] = {
      {"round_up 0.1+0.2", round_up, 0.1 + 0.2, 1, 0.4},  // 3.0000000000000004 goes up
      {"round_up 5.6000000000000005", round_up, 10 * 0.56, 8, 5.6},
      {"round_up 12.203199999999999", round_up, 21.04 * 0.58, 8, 12.2032},
      {"round_down 33.33333334", round_down, 33.33333334, 4, 33.3333},
      {"round_down 7518.7969924813", round_down, 7518.7969924813, 6, 7518.796992},
      {"round_normal 0.125", round_normal, 0.125, 2, 0.12},   // 12.5 ties to 12
      {"round_normal 0.135", round_normal, 0.135, 2, 0.14},   // 13.5 ties to 14
      {"round_normal 2.675", round_normal, 2.675, 2, 2.68},   // 267.5 exactly as a double
      {"round_normal 1.015", round_normal, 1.015, 2, 1.01},   // 101.49999999999999
      {"round_down negative", round_down, -0.123, 2, -0.13},  // floor goes away from zero
      {"round_up negative", round_up, -0.127, 2, -0.12},      // ceiling towards it
      {"round_down 5.0", round_down, 5.0, 2, 5.0},
      {"round_normal whole", round_normal, 12345.0, 0, 12345.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.fn(c.x, c.places), c.expected) << c.name << ": got " << format_number(c.fn(c.x, c.places));
  }
}

TEST(Rounding, RefusesNonFiniteProducts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (auto fn : {round_down, round_normal, round_up}) {
    EXPECT_THROW(fn(nan, 2), std::invalid_argument);
    EXPECT_THROW(fn(inf, 2), std::invalid_argument);
    EXPECT_THROW(fn(1e306, 10), std::invalid_argument);  // finite, but the product is not
  }
}

// Every price of the four tick grids, and every size with two decimals up to
// 100, stays itself under all three roundings at its own number of decimals.
// Rounding the double product alone would move some of them: 0.29, 0.57 and
// 0.58 at two decimals and 573 of the prices at four go down by one step, and
// as many sizes; the counts below show that the grid holds those cases.
TEST(Rounding, OnGridValuesStayOnTheGrid) {
  struct Grid {
    int places;
    int count;
    int moved_by_product;  // values that floor of the bare double product moves
  };
  const Grid grids[] = {{1, 9, 0}, {2, 99, 3}, {3, 999, 0}, {4, 9999, 573}};
  for (const Grid& g : grids) {
    int moved = 0;
    for (int k = 1; k <= g.count; ++k) {
      const std::string text = grid_text(k, g.places);
      const double price = dec(text);
      ASSERT_EQ(round_down(price, g.places), price) << text;
      ASSERT_EQ(round_normal(price, g.places), price) << text;
      ASSERT_EQ(round_up(price, g.places), price) << text;
      // Stays at more decimals as well (the derived quantities use a + 4).
      ASSERT_EQ(round_down(price, g.places + 4), price) << text;
      ASSERT_EQ(round_up(price, g.places + 4), price) << text;
      if (platform::value::floor_scaled(price, g.places) != price) ++moved;
    }
    EXPECT_EQ(moved, g.moved_by_product) << g.places << " places";
  }
  int sizes_moved = 0;
  for (int k = 1; k <= 10000; ++k) {
    const std::string text = grid_text(k, 2);
    const double size = dec(text);
    ASSERT_EQ(round_down(size, 2), size) << text;
    if (platform::value::floor_scaled(size, 2) != size) ++sizes_moved;
  }
  EXPECT_GT(sizes_moved, 0);  // 0.29 among them
}

TEST(DecimalPlaces, CountsTheShortestTextsDecimals) {
  const std::pair<double, int> cases[] = {
      {100.0, 1},
      {0.0, 1},
      {-0.0, 1},
      {0.25, 2},
      {0.000015, 6},  // 1.5e-05
      {1e16, 16},
      {0.0001, 4},
      {1e-05, 5},
      {5.6000000000000005, 16},
      {12345678901234567.0, 0},  // 1.2345678901234568e+16
      {1000000000000000.0, 1},   // still positional
      {-2.5, 1},
  };
  for (const auto& [x, places] : cases) EXPECT_EQ(decimal_places(x), places) << format_number(x);
  EXPECT_THROW(decimal_places(std::numeric_limits<double>::quiet_NaN()), std::invalid_argument);
  EXPECT_THROW(decimal_places(-std::numeric_limits<double>::infinity()), std::invalid_argument);
}

TEST(ToTokenDecimals, RoundsTheMillionfoldProductHalfEven) {
  const std::pair<double, std::int64_t> cases[] = {
      {0.5, 500000},   {1.0, 1000000}, {0.0000005, 0},  // 0.5 ties to the even 0
      {0.0000015, 2},  {0.0000025, 2}, {0.3, 300000},       {10.000001, 10000001},
      {-0.5, -500000}, {0.0, 0},       {33.3333, 33333300},
  };
  for (const auto& [x, units] : cases) EXPECT_EQ(to_token_decimals(x), units) << format_number(x);
  EXPECT_THROW(to_token_decimals(std::numeric_limits<double>::infinity()), std::invalid_argument);
  EXPECT_THROW(to_token_decimals(1e20), std::invalid_argument);  // beyond 64 bits of millionths
}

}  // namespace
}  // namespace quillmoor::clob_client::order_builder
