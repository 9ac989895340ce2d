// Model vote: exposure label, context freshness, snapshot summary, review clock.
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>

#include "app/ai_confluence/ai_confluence.hpp"
#include "app/models.hpp"
#include "platform/testing/env_guard.hpp"
#include "platform/testing/manual_clock.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::ai_confluence {
namespace {

using platform::value::dump_json;
using platform::value::DumpOptions;

// Checks the exposure label, the freshness grades, the snapshot summary and the whole-second clock
// against fixed inputs. Time-dependent cases run on a ManualClock put in force by a ClockOverride,
// so ages are exact to the second. Most groups are tables of named cases, and SCOPED_TRACE puts
// the case's name into a failure message. This helper renders a summary as compact text, which
// lets one comparison cover values, empty forms and key order together.
std::string compact(const Json& j) { return dump_json(j, DumpOptions::compact(true)); }

// 2025-06-01T18:00:00Z.
constexpr double NOW = 1748800800.0;

// Member order matters: `over` refers to `clock`, so the clock must be built first and destroyed
// last.
class Freshness : public ::testing::Test {
 protected:
  platform::testing::ManualClock clock{NOW};
  platform::testing::ClockOverride over{clock};
};

// Each age is measured from 18:00 UTC on 1 June, so the 24-hour limit falls at 18:00 UTC on 31
// May.
TEST_F(Freshness, GradesByAgeAgainstTheLimit) {
  struct Case {
    const char* name;
    std::optional<std::string> updated_at;
    double max_age_hours;
    const char* expected;
  };
  // The pairs around a limit fix the comparison as strictly greater. A stamp at 18:00:00.25 is
  // 86399.75 seconds old and fresh, and one at 17:59:59 is 86401 seconds old and stale. In the
  // offset cases 19:00 at +02:00 is 17:00 UTC, 25 hours back, while 17:00 at -02:00 is 19:00 UTC,
  // 23 hours back. The bare date counts from midnight, which makes it 66 hours old.
  const Case cases[] = {
      {"no time stamp", std::nullopt, 24.0, "missing"},
      {"empty text", "", 24.0, "missing"},
      {"not a date", "last tuesday", 24.0, "unknown"},
      {"blank around the time", " 2025-06-01T12:00:00Z", 24.0, "unknown"},
      {"a date alone two days old", "2025-05-30", 24.0, "stale"},
      {"23 hours old, Z form", "2025-05-31T19:00:00Z", 24.0, "fresh"},
      {"exactly 24 hours old", "2025-05-31T18:00:00Z", 24.0, "fresh"},
      {"one second past the limit", "2025-05-31T17:59:59Z", 24.0, "stale"},
      {"fraction of a second within", "2025-05-31T18:00:00.25+00:00", 24.0, "fresh"},
      {"clock 23 h back but at +02:00 is 25 h old", "2025-05-31T19:00:00+02:00", 24.0, "stale"},
      {"clock 25 h back but at -02:00 is 23 h old", "2025-05-31T17:00:00-02:00", 24.0, "fresh"},
      {"in the future", "2025-06-02T09:00:00Z", 24.0, "fresh"},
      {"limit 0: one second old", "2025-06-01T17:59:59Z", 0.0, "stale"},
      {"limit 0: now", "2025-06-01T18:00:00Z", 0.0, "fresh"},
      {"limit 0: in the future", "2025-06-01T18:00:01Z", 0.0, "fresh"},
      {"negative limit counts as 0", "2025-06-01T17:59:59Z", -5.0, "stale"},
      {"negative limit, future", "2025-06-03T00:00:00Z", -5.0, "fresh"},
      {"a longer limit", "2025-05-29T18:00:00Z", 72.0, "fresh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs each case with both values of the flag, since the grade must depend on the stamp and
    // the limit alone.
    for (bool regen : {false, true}) EXPECT_EQ(context_freshness(c.updated_at, regen, c.max_age_hours), c.expected);
  }
  // The stamp is 25 hours old, one hour past the default.
  EXPECT_EQ(context_freshness(std::string("2025-05-31T17:00:00Z"), false), "stale");  // default limit 24 h
}

// Picks stamps whose grade differs between a UTC and a local reading, so a parser that used the
// machine's zone would fail here. The tzset calls are needed because the C library keeps the zone
// it has already read.
TEST_F(Freshness, ATimeWithoutOffsetIsUtcWhateverTheMachineZone) {
  platform::testing::EnvGuard env;
  env.set("TZ", "EST5");  // five hours behind UTC, no daylight saving
  ::tzset();
  // 27 h old read as UTC; 22 h old if it were read as local time.
  EXPECT_EQ(context_freshness(std::string("2025-05-31T15:00:00"), false), "stale");
  // A date alone is midnight UTC: 42 h old (37 h as local midnight).
  EXPECT_EQ(context_freshness(std::string("2025-05-31"), false, 42.0), "fresh");
  // At 42 hours the age equals the limit and is fresh; 41.9 hours is 150840 seconds, less than the
  // age of 151200. A local midnight would be only 37 hours back and give "fresh" here.
  EXPECT_EQ(context_freshness(std::string("2025-05-31"), false, 41.9), "stale");
  // The zone is read again after the variable is removed, so that later tests in the process don't
  // run with EST5.
  env.unset("TZ");
  ::tzset();
}

// Covers the choice between the two label forms and the order in which names and questions are
// tried.
TEST(ExposureLabel, ShortFormForYesNoNamedFormOtherwise) {
  struct Case {
    const char* name;
    Json alert;
    Json market;
    const char* expected;
  };
  // The least a case needs besides its outcome. The slug is present in each case, so the last
  // fallback for the question can be reached by blanking the question alone.
  const Json market_base = {{"slug", "will-it-rain"}, {"question", "Will it rain?"}, {"token_id", "1"}};
  // Copies the base and lets `extra` overwrite it. A case passes an empty question to switch off
  // the base's one.
  auto market = [&](Json extra) {
    Json m = market_base;
    for (auto& [k, v] : extra.items()) m[k] = v;
    return m;
  };
  // Cases that name no side expect BUY, so that default comes from reading the alert. "Lakers"
  // turns into LAKERS before the label is built, as build_exposure_label changes the case only of
  // the copy it compares. The blank market name shows that a chosen text of blanks ends the
  // search: the alert's "Celtics" is not used and the short form results.
  const Case cases[] = {
      {"yes in lower case with a blank", {{"outcome", "YES"}}, market({{"outcome", "YES"}, {"outcome_name", "yes "}}),
       R"(BUY YES on "Will it rain?")"},
      {"no outcome name at all", {{"outcome", "NO"}}, market({{"outcome", "NO"}}), R"(BUY NO on "Will it rain?")"},
      {"market without name takes the alert's", {{"outcome", "Lakers"}, {"outcome_name", " Lakers "}},
       market({{"outcome", "Lakers"}}), R"(BUY LAKERS on "Lakers" (Will it rain?))"},
      {"market name before the alert's", {{"outcome", "Lakers"}, {"outcome_name", "Celtics"}},
       market({{"outcome", "Lakers"}, {"outcome_name", "Lakers"}}), R"(BUY LAKERS on "Lakers" (Will it rain?))"},
      {"blank market name chosen, then empty", {{"outcome", "Lakers"}, {"outcome_name", "Celtics"}},
       market({{"outcome", "Lakers"}, {"outcome_name", "   "}}), R"(BUY LAKERS on "Will it rain?")"},
      {"no question: the alert's", {{"outcome", "YES"}, {"question", " Rain today? "}},
       market({{"outcome", "YES"}, {"question", ""}}), R"(BUY YES on "Rain today?")"},
      {"no question anywhere: the slug", {{"outcome", "YES"}}, market({{"outcome", "YES"}, {"question", ""}}),
       R"(BUY YES on "will-it-rain")"},
      {"a sell", {{"outcome", "NO"}, {"trade_side", "SELL"}}, market({{"outcome", "NO"}}),
       R"(SELL NO on "Will it rain?")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_exposure_label(QuillmoorAlert::from_json(c.alert), ParsedMarket::from_json(c.market)),
              c.expected);
  }
}

// Compares the whole text, so a renamed, dropped or reordered key fails as surely as a changed
// empty form. A new key in summarize_snapshot has to be added here at the same position.
TEST(SnapshotSummary, EmptySnapshotGivesEveryKeyWithItsEmptyForm) {
  EXPECT_EQ(compact(summarize_snapshot(Json::object())),
            R"({"exposure_label":null,"source":null,"market_slug":null,"event_slug":null,"event_id":null,)"
            R"("context_freshness":null,"context_requires_regen":null,)"
            R"("trade":{"trade_side":null,"outcome":null,"outcome_name":null,"bet_meaning":null,)"
            R"("market_contract":null,"usd_size":null,"share_size":null},)"
            R"("persona":{"domain":null,"reason":null,"market_type":null,"tag_labels":[],"category":null},)"
            R"("market_read":{"summary":null,"market_type":null,"sports_market_type":null,"best_ask":null,)"
            R"("best_bid":null,"spread":null,"price_change_24h_pct":null,"trend_alignment":null,)"
            R"("present_trend_horizons":[],"liquidity":null,"volume":null,"competitive":null,"tag_hints":[]},)"
            R"("market":{"slug":null,"question":null,"condition_id":null,"selected_token_id":null,"outcomes":[],)"
            R"("outcome_prices":[],"neg_risk":null,"end_date":null,"active":null,"closed":null,)"
            R"("accepting_orders":null,"volume":null,"liquidity":null,"price_change_24h_pct":null,)"
            R"("price_change_pct_24h":null,"one_hour_price_change":null,"one_week_price_change":null,)"
            R"("one_month_price_change":null,"one_year_price_change":null,"last_trade_price":null,)"
            R"("best_bid":null,"best_ask":null,"market_spread":null,"sports_market_type":null,)"
            R"("competitive":null,"order_min_size":null,"order_price_min_tick_size":null,)"
            R"("market_metadata":{},"trend_ladder":{},"orderbook":{},"tag_hints":[]},)"
            R"("event":{"id":null,"slug":null,"title":null,"description":null,"sport":null,"event_date":null,)"
            R"("start_time":null,"open_interest":null,"series_slug":null,"series_title":null,)"
            R"("context_description":null,"context_updated_at":null,"context_requires_regen":null,)"
            R"("context_freshness":null,"category":null,"tag_labels":[]}})");
  // Not an object at all reads the same way.
  EXPECT_EQ(summarize_snapshot(Json::array()), summarize_snapshot(Json::object()));
}

// Separates two kinds of bad input. A section that is no object, like the list under "trade", is
// read as empty as a whole, while inside a valid section only false-like members are replaced.
TEST(SnapshotSummary, PartsOfTheWrongShapeReadAsEmpty) {
  const Json snapshot = {{"trade", Json::array({"BUY", "YES"})},
                         {"persona", "expert"},
                         {"market", {{"slug", "m"}, {"outcomes", "Yes,No"}, {"orderbook", false}}},
                         {"event", {{"tag_labels", 0}, {"title", "T"}}}};
  const Json s = summarize_snapshot(snapshot);
  EXPECT_EQ(s["exposure_label"], nullptr);
  EXPECT_EQ(s["source"], nullptr);
  EXPECT_EQ(s["trade"]["trade_side"], nullptr);
  EXPECT_EQ(s["persona"]["domain"], nullptr);
  EXPECT_EQ(s["persona"]["tag_labels"], Json::array());
  EXPECT_EQ(s["market_slug"], "m");
  EXPECT_EQ(s["market"]["outcomes"], "Yes,No");  // a set value of another kind is copied as it is
  // The snapshot holds false here and 0 for the event's tag labels; each turns into the empty form
  // of its own key, {} or [].
  EXPECT_EQ(s["market"]["orderbook"], Json::object());
  EXPECT_EQ(s["event"]["tag_labels"], Json::array());
  EXPECT_EQ(s["event"]["title"], "T");
}

TEST(SnapshotSummary, TwentyFourHourChangeFallsBackOnlyForNull) {
  struct Case {
    const char* name;
    Json market;
    Json expected;
  };
  const Case cases[] = {
      {"0 stays", {{"price_change_24h_pct", 0}, {"price_change_pct_24h", 4.5}}, 0},
      {"null takes the other key", {{"price_change_24h_pct", nullptr}, {"price_change_pct_24h", 4.5}}, 4.5},
      {"missing takes the other key", {{"price_change_pct_24h", -1.25}}, -1.25},
      {"neither", Json::object(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The market read gets an explicit null, which shows that the market's resolved value doesn't
    // spill over into it.
    const Json s = summarize_snapshot(Json{{"market", c.market},
                                           {"market_read", {{"price_change_24h_pct", nullptr}}}});
    EXPECT_EQ(s["market"]["price_change_24h_pct"], c.expected);
    EXPECT_EQ(s["market"]["price_change_pct_24h"], c.expected);
    EXPECT_EQ(s["market_read"]["price_change_24h_pct"], nullptr);  // no fallback in the market read
  }
}

// Guards three promises: long texts are not cut, the input is not altered, and members outside the
// chosen keys are left behind.
TEST(SnapshotSummary, CopiesWholeAndLeavesTheSnapshotAlone) {
  const std::string long_text(5000, 'x');
  const Json snapshot = {{"schema_version", 1},
                         {"trade", {{"source", "webhook"}, {"source_id", "s1"}, {"exposure_label", "BUY YES on \"Q\""}}},
                         {"event", {{"description", long_text}, {"context_description", long_text}}},
                         {"source_signal", {{"wallet", "0xabc"}}}};
  // A full copy taken beforehand, so that any change to the input shows up in the comparison.
  const Json before = snapshot;
  const Json s = summarize_snapshot(snapshot);
  EXPECT_EQ(snapshot, before);
  EXPECT_EQ(s["event"]["description"], long_text);
  EXPECT_EQ(s["event"]["context_description"], long_text);
  EXPECT_EQ(s["exposure_label"], "BUY YES on \"Q\"");
  EXPECT_EQ(s["source"], "webhook");
  // These three are set in the input but not picked by the summary, both at the top level and
  // inside "trade".
  EXPECT_FALSE(s.contains("schema_version"));
  EXPECT_FALSE(s.contains("source_signal"));
  EXPECT_FALSE(s["trade"].contains("source_id"));
}

TEST(ReviewClock, WholeSecondsOfTheClockInForce) {
  platform::testing::ManualClock clock{NOW + 0.999};
  platform::testing::ClockOverride over{clock};
  EXPECT_EQ(now_ts(), 1748800800);
  clock.advance(0.001);
  EXPECT_EQ(now_ts(), 1748800801);
}

}  // namespace
}  // namespace quillmoor::app::ai_confluence
