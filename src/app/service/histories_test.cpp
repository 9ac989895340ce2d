// The hourly portfolio history and the trading-history file.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/log_capture_test_util.hpp"
#include "app/service/paper_test_util.hpp"
#include "app/state/test_util.hpp"

namespace quillmoor::app {
namespace {

using platform::value::dump_json;
using service_testing::json_text;

// 2023-11-14 00:00:00 UTC.
constexpr std::int64_t DAY = 1'699'920'000;
constexpr std::int64_t H = 3600;

// Drives _update_portfolio_history with a clock set by hand and a history placed in the store
// beforehand.
class PortfolioHistory : public service_testing::PaperTest {
 protected:
  // The clock is set first because the service takes the current hour from it. Each call also
  // writes the history, so a second call in the same test builds on the first one's points.
  std::string update_at(double now, double net_worth = 100.0, Json cash = 1.5, Json realized = 0) {
    clock.set_time(now);
    const Json answered = service->_update_portfolio_history(net_worth, cash, realized);
    EXPECT_EQ(answered, store->get_meta("portfolio_history"));
    return dump_json(answered);
  }
  // Takes Json for each figure, so that a test can store text, null or fractions where numbers
  // belong.
  static Json point(Json ts, Json net_worth, Json cash = 0.0, Json realized = 0.0) {
    return Json{{"timestamp", ts}, {"net_worth", net_worth}, {"total_cash_pnl", cash}, {"total_realized_pnl", realized}};
  }
};

// The points are stored out of order and come back sorted by hour. Both 10:05 and 10:40 fall to
// DAY + 36000 = 1699956000, where the later element replaces the whole point, its null cash figure
// becoming 0.0 rather than keeping the earlier 1.0.
TEST_F(PortfolioHistory, StoredPointsFallIntoUtcHoursAndTheLastOfAnHourWins) {
  store->set_meta("portfolio_history",
                  Json::array({point(DAY + 10 * H + 5 * 60, 1.0, 1.0, 1.0),
                               point(DAY + 10 * H + 40 * 60, "2.1234567", nullptr, 0),  // same hour, later: wins
                               "not a point", point(DAY + 11 * H, "lots"),              // dropped
                               point(DAY + 9 * H + 1, 3.5), Json{{"timestamp", DAY + 8 * H}},
                               point("12.5", 4.0),                              // no whole number: dropped
                               point(DAY + 13 * H + 120, 9.0)}));                // after the current hour: kept
  // The values are rounded, and missing or null ones read as 0.0.
  EXPECT_EQ(update_at(DAY + 12 * H + 30 * 60, 100.1234564, 2, 0), json_text(R"([
      {"timestamp": 1699948800, "net_worth": 0.0, "total_cash_pnl": 0.0, "total_realized_pnl": 0.0},
      {"timestamp": 1699952400, "net_worth": 3.5, "total_cash_pnl": 0.0, "total_realized_pnl": 0.0},
      {"timestamp": 1699956000, "net_worth": 2.123457, "total_cash_pnl": 0.0, "total_realized_pnl": 0.0},
      {"timestamp": 1699963200, "net_worth": 100.123456, "total_cash_pnl": 2.0, "total_realized_pnl": 0.0},
      {"timestamp": 1699966800, "net_worth": 9.0, "total_cash_pnl": 0.0, "total_realized_pnl": 0.0}])"));
}

TEST_F(PortfolioHistory, OnePointPerHourAcrossTheBoundary) {
  EXPECT_EQ(update_at(DAY + 10 * H + 3599, 1.0), json_text(R"([
      {"timestamp": 1699956000, "net_worth": 1.0, "total_cash_pnl": 1.5, "total_realized_pnl": 0.0}])"));
  // The clock's fraction is cut, not rounded: 3599.9 counts as 3599 and does not reach the next
  // hour.
  update_at(DAY + 10 * H + 3599.9, 2.0);  // the same hour: the point is replaced
  EXPECT_EQ(update_at(DAY + 11 * H, 3.0), json_text(R"([
      {"timestamp": 1699956000, "net_worth": 2.0, "total_cash_pnl": 1.5, "total_realized_pnl": 0.0},
      {"timestamp": 1699959600, "net_worth": 3.0, "total_cash_pnl": 1.5, "total_realized_pnl": 0.0}])"));
}

TEST_F(PortfolioHistory, AStoredValueThatIsNoListGivesTheCurrentPointAlone) {
  // A lone object is not read as a single point, even with a valid timestamp; the new list
  // overwrites it.
  store->set_meta("portfolio_history", Json{{"timestamp", DAY}});
  EXPECT_EQ(update_at(DAY + 30), json_text(R"([
      {"timestamp": 1699920000, "net_worth": 100.0, "total_cash_pnl": 1.5, "total_realized_pnl": 0.0}])"));
}

// Rounding toward zero would put -1 into hour 0, where the current point would replace it. It
// belongs to hour -3600, together with -3600 itself, whose later point wins with 2.0, while -3601
// falls to -7200.
TEST_F(PortfolioHistory, TimesBefore1970FallIntoTheHourBelowThem) {
  // A clock just after the epoch, so that the week before it is kept.
  store->set_meta("portfolio_history", Json::array({point(-1, 1.0), point(-H, 2.0), point(-H - 1, 3.0)}));
  EXPECT_EQ(update_at(1800), json_text(R"([
      {"timestamp": -7200, "net_worth": 3.0, "total_cash_pnl": 0.0, "total_realized_pnl": 0.0},
      {"timestamp": -3600, "net_worth": 2.0, "total_cash_pnl": 0.0, "total_realized_pnl": 0.0},
      {"timestamp": 0, "net_worth": 100.0, "total_cash_pnl": 1.5, "total_realized_pnl": 0.0}])"));
}

// The cutoff removes the oldest point, which leaves 169 hours with both ends counted. The limit of
// 168 then drops the cutoff's own hour, so the first point left is cutoff + H.
TEST_F(PortfolioHistory, TheWeekCutoffKeepsItsEdgeAndThe168LimitDropsIt) {
  const std::int64_t hour = DAY + 10 * H;
  const std::int64_t cutoff = hour - RETENTION_SECONDS;
  Json stored = Json::array({point(cutoff - 1, 7.0)});  // before the cutoff
  for (std::int64_t ts = cutoff; ts <= hour; ts += H) stored.push_back(point(ts, 1.0));
  // One point before the cutoff and 169 hour starts from the cutoff to the current hour.
  ASSERT_EQ(stored.size(), 170u);
  store->set_meta("portfolio_history", stored);

  const Json history = Json::parse(update_at(hour + 60));
  ASSERT_EQ(history.size(), 168u);
  EXPECT_EQ(history.front()["timestamp"], cutoff + H);
  EXPECT_EQ(history.back(), point(hour, 100.0, 1.5, 0.0));

  // With fewer points the cutoff's own hour stays.
  stored.erase(stored.end() - 2, stored.end());
  // Stores the shortened local list over the previous result. Its 167 points from the cutoff on
  // and the current one make exactly 168, so the limit drops nothing.
  store->set_meta("portfolio_history", stored);
  EXPECT_EQ(Json::parse(update_at(hour + 60)).front()["timestamp"], cutoff);
}

class TradingHistory : public PortfolioHistory {
 protected:
  // Closes the stores before reading, so that the text comes from the file and not from the
  // document in memory. The tests call it last, after any further use of history_state.
  std::string file_text() {
    run(StateStore::close_all());
    return state_testing::read_text(dir() / "data" / "trading_history.json");
  }
};

TEST_F(TradingHistory, TheNewest25ClosedPositionsAreWrittenIndentedWithAsciiEscapes) {
  testing::NamedLogCapture logs({"app.service"});
  // 40 records received oldest first: record i closed at 100 + i, except
  // that 5 has no time, 36 and 37 closed in the same second, 38's time has
  // a fraction and 39's is text.
  std::vector<Json> closed;
  for (int i = 0; i < 40; ++i) closed.push_back(Json{{"id", i}, {"timestamp", 100 + i}});
  // A missing time counts as 0, which sorts this record last and beyond the 25 kept.
  closed[5].erase("timestamp");
  closed[36]["timestamp"] = 137;
  // Only the sort uses whole seconds, here 138; the record itself is written with 138.9 unchanged.
  // The same holds for the text "139" below.
  closed[38]["timestamp"] = 138.9;
  closed[39]["timestamp"] = "139";
  closed[20]["title"] = "Caf\u00e9 \u2713";
  service->_refresh_trading_history(closed);
  EXPECT_EQ(logs.messages(10), std::vector<std::string>{"Refreshed trading history with 25 positions"});

  // Newest first, the two of second 137 in the order received; nothing
  // older than 115 and not the record without a time.
  auto record = [](int id, const std::string& timestamp, const std::string& title = "") {
    std::string text = "    {\n        \"id\": " + std::to_string(id) + ",\n        \"timestamp\": " + timestamp;
    if (!title.empty()) text += ",\n        \"title\": \"" + title + "\"";
    return text + "\n    }";
  };
  std::string expected = "[\n" + record(39, "\"139\"") + ",\n" + record(38, "138.9") + ",\n" + record(36, "137") +
                         ",\n" + record(37, "137");
  // These 21 records, 35 down to 15, complete the 25 with the four above.
  for (int i = 35; i >= 15; --i) expected += ",\n" + record(i, std::to_string(100 + i), i == 20 ? "Caf\\u00e9 \\u2713" : "");
  expected += "\n]";
  EXPECT_EQ(file_text(), expected);
}

// All the times are read before the document is replaced, so one bad time leaves the old document
// whole: the valid record with time 5 is not written either.
TEST_F(TradingHistory, ATimeThatIsNoWholeNumberLeavesTheDocument) {
  testing::NamedLogCapture logs({"app.service"});
  service->history_state->replace_document(Json::array({Json{{"id", "kept"}}}));
  service->_refresh_trading_history({Json{{"id", 1}, {"timestamp", 5}}, Json{{"id", 2}, {"timestamp", "12.5"}}});
  EXPECT_EQ(logs.messages(40),
            std::vector<std::string>{
                "Failed to record trading history to file: invalid literal for int() with base 10: '12.5'"});
  EXPECT_EQ(dump_json(service->history_state->_read()), json_text(R"([{"id": "kept"}])"));

  // An empty list empties it.
  service->_refresh_trading_history({});
  EXPECT_EQ(file_text(), "[]");
}

}  // namespace
}  // namespace quillmoor::app
