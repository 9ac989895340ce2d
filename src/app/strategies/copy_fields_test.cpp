// The copy strategy's readers of a position's loosely typed fields, in two
// time zones.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/strategies/copy_test_util.hpp"
#include "app/strategies/copy_trading.hpp"
#include "platform/testing/env_guard.hpp"
#include "platform/testing/manual_clock.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::strategies {
namespace {

using S = CopyTradingStrategy;
using platform::value::parse_json;

// Checks how position members become numbers and when an end time lies inside the configured
// window. Most checks are tables of named cases run in a loop, with SCOPED_TRACE printing the case
// name on failure. End dates run under a zone set by ZoneGuard, since text without an offset is
// read as local time. The readers are called as static members on JSON values, while the window
// test needs the strategy object and the clock of its fixture.
Json j(const char* text) { return parse_json(text); }

TEST(CopyFields, EndDatesInTwoZones) {
  struct Case {
    const char* name;
    Json value;
    double utc;
    double new_york;
  };
  // The two expected columns differ just for text without an offset. Midnight of 2024-05-01 comes
  // 14400 s later in New York (four hours, summer time), and midnight of 2024-01-15 comes 18000 s
  // later (five hours, winter time).
  const std::vector<Case> cases = {
      {"milliseconds", 1'700'000'000'000, 1'700'000'000.0, 1'700'000'000.0},
      {"milliseconds as a float", 1.7e12, 1'700'000'000.0, 1'700'000'000.0},
      {"seconds", 1'700'000'000, 1'700'000'000.0, 1'700'000'000.0},
      {"1e10 is still seconds", 10'000'000'000, 1e10, 1e10},
      {"just above 1e10 is milliseconds", 10'000'000'001, 10'000'000.001, 10'000'000.001},
      {"true counts 1", true, 1.0, 1.0},
      {"Z", "2024-05-01T12:00:00Z", 1714564800.0, 1714564800.0},
      {"+00:00", "2024-05-01T12:00:00+00:00", 1714564800.0, 1714564800.0},
      {"another offset", "2024-05-01T08:00:00-04:00", 1714564800.0, 1714564800.0},
      {"fraction, blanks around", " 2024-05-01T12:00:00.5Z ", 1714564800.5, 1714564800.5},
      {"a date alone is local midnight (summer)", "2024-05-01", 1714521600.0, 1714536000.0},
      {"a naive time is local (winter)", "2024-01-15 00:00:00", 1705276800.0, 1705294800.0},
      {"digits alone are no date: the number, no millisecond rule", "1700000000000", 1.7e12, 1.7e12},
      {"numeric text", " 12.5 ", 12.5, 12.5},
      {"null", nullptr, 0.0, 0.0},
      {"empty", "", 0.0, 0.0},
      {"blanks", "   ", 0.0, 0.0},
      {"a word", "soon", 0.0, 0.0},
      {"nan text", "nan", 0.0, 0.0},
      {"inf text", "-inf", 0.0, 0.0},
      {"a number that is not finite", std::nan(""), 0.0, 0.0},
      {"a list", j("[1]"), 0.0, 0.0},
      {"a map", j(R"({"a": 1})"), 0.0, 0.0},
  };
  for (const char* zone : {"UTC0", "America/New_York"}) {
    // Declared inside the loop, so the guard of one zone is destroyed before the next zone is set.
    platform::testing::ZoneGuard in_zone(zone);
    const bool utc = std::string(zone) == "UTC0";
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(zone) + ": " + c.name);
      // EXPECT_DOUBLE_EQ allows a difference of 4 ULPs, which suits values that went through the
      // division by 1000.
      EXPECT_DOUBLE_EQ(S::_parse_end_datetime(c.value), utc ? c.utc : c.new_york);
    }
  }
}

TEST(CopyFields, APositionsEndDateIsItsFirstUsableMember) {
  // A fixed zone is needed because some rows hold a bare date: "2024-05-01" equals 1714521600 in
  // UTC alone.
  platform::testing::ZoneGuard in_zone("UTC0");
  struct Case {
    const char* name;
    const char* position;
    double end;
  } cases[] = {
      {"endDateIso first", R"({"endDateIso": "2024-05-01", "endDate": 1700000000})", 1714521600.0},
      {"an empty endDateIso gives way to endDate", R"({"endDateIso": "", "endDate": "2024-05-01T00:00:00Z"})",
       1714521600.0},
      {"zero and null give way too", R"({"endDateIso": 0, "endDate": null, "market": {"endDateIso": "2024-05-01"}})",
       1714521600.0},
      {"then the market's endDate, in milliseconds", R"({"market": {"endDateIso": "", "endDate": 1700000000000}})",
       1700000000.0},
      {"an unreadable first member is not passed over", R"({"endDateIso": "soon", "endDate": 1700000000})", 0.0},
      {"no end date at all", R"({"slug": "m"})", 0.0},
      {"a market that is no map reads as empty", R"({"market": "m-1"})", 0.0},
      {"a null market reads as empty", R"({"market": null})", 0.0},
      {"a position that is no map", R"([1, 2])", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows follow the lookup order: endDateIso, endDate, then the same two names inside
    // market. Falsy values (empty text, 0, null) hand over to the next name, but "soon" is truthy
    // and ends the search with 0.0.
    EXPECT_DOUBLE_EQ(S::_position_end_time(j(c.position)), c.end);
  }
}

// Each row gives the expected result of three readers for one position. A failed conversion counts
// as found: "abc" in initialValue yields 0.0 although initial_value holds 5. The row with a bare
// NaN depends on parse_json accepting a token that standard JSON does not have.
TEST(CopyFields, MoneyMembersTakeTheFirstTruthyMemberAndNeverFail) {
  struct Case {
    const char* name;
    const char* position;
    double initial;
    double cash;
    double current;
  } cases[] = {
      {"camel case", R"({"initialValue": 200, "cashPnl": 50, "currentValue": 250})", 200.0, 50.0, 250.0},
      {"snake case when camel is zero or missing", R"({"initialValue": 0, "initial_value": 5, "cash_pnl": "-3",
         "current_value": " 7.5 "})",
       5.0, -3.0, 7.5},
      {"the last candidate", R"({"initial": "12.5"})", 12.5, 0.0, 0.0},
      {"a failed conversion does not try the next member",
       R"({"initialValue": "abc", "initial_value": 5, "cashPnl": [1], "cash_pnl": 4, "currentValue": {"a": 1}})",
       0.0, 0.0, 0.0},
      {"false and empty are absent", R"({"initialValue": false, "initial_value": "", "initial": 3})", 3.0, 0.0, 0.0},
      {"true reads as 1", R"({"cashPnl": true})", 0.0, 1.0, 0.0},
      {"numbers that are not finite", R"({"initialValue": "inf", "cashPnl": NaN})", 0.0, 0.0, 0.0},
      {"no map", R"("x")", 0.0, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json position = j(c.position);
    EXPECT_DOUBLE_EQ(S::_position_initial_value(position), c.initial);
    EXPECT_DOUBLE_EQ(S::_position_cash_pnl(position), c.cash);
    EXPECT_DOUBLE_EQ(S::_position_current_value(position), c.current);
  }
}

TEST(CopyFields, OpenProfitSumsEveryPositionAndIsAShareOfTheCostBasis) {
  const std::vector<Json> none;
  EXPECT_EQ(S::_sum_open_cash_pnl(none), 0.0);
  EXPECT_EQ(S::_open_pnl_pct(none), 0.0);
  // The text "x" is truthy but does not convert, so the sum is 10 - 4 + 0 = 6.
  const std::vector<Json> mixed = {j(R"({"cashPnl": 10.0})"), j(R"({"cashPnl": -4.0})"), j(R"({"cashPnl": "x"})")};
  EXPECT_DOUBLE_EQ(S::_sum_open_cash_pnl(mixed), 6.0);
  EXPECT_EQ(S::_open_pnl_pct(mixed), 0.0);  // no initial value anywhere
  // 50 / 200 * 100 = 25.
  EXPECT_DOUBLE_EQ(S::_open_pnl_pct({j(R"({"cashPnl": 50, "initialValue": 200})")}), 25.0);
  // The second position has no cash profit but still adds its 20 to the cost basis: -30 / (100 +
  // 20) * 100 = -25.
  EXPECT_DOUBLE_EQ(S::_open_pnl_pct({j(R"({"cashPnl": -30, "initialValue": 100})"), j(R"({"initialValue": 20})")}),
                   -25.0);
  // A cost basis of zero or less gives 0.0.
  EXPECT_EQ(S::_open_pnl_pct({j(R"({"cashPnl": 5, "initialValue": -10})")}), 0.0);
}

using CopyResolution = copy_testing::CopyStrategyTest;

TEST_F(CopyResolution, AnEndInsideTheConfiguredHoursBothBoundsIncluded) {
  // The cases are offsets from this one reading, so the exact bounds hold only while the fixture's
  // clock stands still and platform::now() reports the same time.
  const double now = clock.time();
  // The maximum is given as text to show that configured bounds are converted as well.
  const Json narrow = {{"copy_min_resolution_hours", 1}, {"copy_max_resolution_hours", "2"}};
  struct Case {
    const char* name;
    Json position;
    Json config;
    bool within;
  };
  // An end 86400 s ahead is exactly 24 hours and passes, and one second less already fails. The
  // last row sets a minimum of -1e9 hours: an end of 0.0 would then satisfy both bounds by
  // arithmetic, so the result false comes from the separate check for a missing end.
  const std::vector<Case> cases = {
      {"24 h: the fallback minimum", Json{{"endDate", now + 24 * 3600}}, Json::object(), true},
      {"a second short of 24 h", Json{{"endDate", now + 24 * 3600 - 1}}, Json::object(), false},
      {"720 h: the fallback maximum", Json{{"endDate", now + 720 * 3600}}, Json::object(), true},
      {"a second past 720 h", Json{{"endDate", now + 720 * 3600 + 1}}, Json::object(), false},
      {"configured bounds, the lower", Json{{"endDate", now + 3600}}, narrow, true},
      {"configured bounds, the upper", Json{{"endDate", now + 7200}}, narrow, true},
      {"configured bounds, half an hour is below", Json{{"endDate", now + 1800}}, narrow, false},
      {"no end date", Json{{"slug", "m"}}, Json{{"copy_min_resolution_hours", -1e9}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strategy->_position_within_resolution(c.position, c.config), c.within);
  }
  // Configuration is read strictly, unlike position members: the word "soon" as a bound throws,
  // whereas as an end date it would read as 0.0.
  EXPECT_THROW(strategy->_position_within_resolution(Json{{"endDate", now + 3600}},
                                                    Json{{"copy_min_resolution_hours", "soon"}}),
               std::invalid_argument);
}

}  // namespace
}  // namespace quillmoor::app::strategies
