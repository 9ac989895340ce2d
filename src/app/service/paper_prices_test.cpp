// Paper position prices and the position view.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/service/paper_test_util.hpp"

namespace quillmoor::app {
namespace {

using platform::Task;
using platform::value::dump_json;
using service_testing::json_text;
using service_testing::meta_market;

// Every field of a Position, in the record's order.
Json position_json(const Position& p) {
  // None becomes null, so the view test can tell an absent token_id from an empty one.
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(); };
  return Json{{"proxy_wallet", p.proxy_wallet},
              {"size", p.size},
              {"avg_price", p.avg_price},
              {"initial_value", p.initial_value},
              {"current_value", p.current_value},
              {"cash_pnl", p.cash_pnl},
              {"percent_pnl", p.percent_pnl},
              {"cur_price", p.cur_price},
              {"title", p.title},
              {"slug", p.slug},
              {"event_id", p.event_id},
              {"event_slug", p.event_slug},
              {"outcome", p.outcome},
              {"token_id", opt(p.token_id)},
              {"condition_id", opt(p.condition_id)},
              {"redeemable", p.redeemable},
              {"mergeable", p.mergeable},
              {"end_date", opt(p.end_date)}};
}

// A stored paper position with the members the refresh reads.
Json held(const std::string& slug, const std::string& outcome, Json size, Json average) {
  // All figures start at 1.0, which acts as a marker: a cur_price still at 1.0 after a refresh was
  // not repriced. Size and average are Json so that text and null can be stored too.
  return Json{
      {"slug", slug},         {"outcome", outcome},   {"size", std::move(size)}, {"avg_price", std::move(average)},
      {"initial_value", 1.0}, {"current_value", 1.0}, {"cash_pnl", 1.0},         {"percent_pnl", 1.0},
      {"cur_price", 1.0}};
}

// The four figures the refresh writes.
Json figures(const Json& position) {
  return Json{{"cur_price", position["cur_price"]},
              {"current_value", position["current_value"]},
              {"cash_pnl", position["cash_pnl"]},
              {"percent_pnl", position["percent_pnl"]}};
}

// Tests here put a raw account straight into the store and run the refresh or the view on it, so
// odd stored values such as text sizes or non-object positions can be tried without trading.
class PaperPrices : public service_testing::PaperTest {
 protected:
  void store_positions(Json positions) {
    store->set_meta(
        "paper_trading",
        Json{{"balance", 0}, {"initial_balance", 100}, {"positions", std::move(positions)}, {"closed", Json::array()}});
  }
  void refresh() { run(service->_refresh_paper_positions_prices()); }
  Json stored_position(const std::string& key) { return store->get_meta("paper_trading")["positions"][key]; }
};

TEST_F(PaperPrices, RefreshRepricesEachOutcomeFromOneLookUpPerMarket) {
  serve_markets({
      meta_market("a", {"Yes", "No"}, {"0.62", "0.38"}),
      meta_market("b", {"Yes", "No"}, {"0.1234567", "0.8765433"}),
      meta_market("c", {"Up", "Down"}, {"0.3", "0.7"}),
  });
  Json kept_as_is = held("zero", "YES", 5, 0.5);
  store_positions(Json{
      {"a:YES", held("a", "YES", 25, 0.5)},
      {"a:NO", held("a", "NO", 40, "0.45")},
      {"b:YES", held("b", "YES", 10, 0.1)},
      {"c:UP", held("c", "UP", "12", nullptr)},  // no outcome name: the outcome names it; no average
      {"no-slug", held("", "YES", 1, 1)},
      {"text", "not a position"},
  });
  refresh();
  struct Row {
    const char* key;
    const char* expected;
  };
  // a:YES: 25 x 0.62 = 15.5 against a cost of 25 x 0.5 = 12.5, so +3.0 or 24 %. a:NO: 40 x 0.38 =
  // 15.2 against 18, so -2.8 or -15.555556 %. b:YES shows that the value comes from the unrounded
  // price: 10 x 0.1234567 = 1.234567, while cur_price is stored as 0.123457. c:UP has no average,
  // hence cost 0: all of 3.6 is profit, and the percentage is 0 instead of a division by zero.
  const std::vector<Row> rows = {
      {"a:YES", R"({"cur_price": 0.62, "current_value": 15.5, "cash_pnl": 3.0, "percent_pnl": 24.0})"},
      {"a:NO", R"({"cur_price": 0.38, "current_value": 15.2, "cash_pnl": -2.8, "percent_pnl": -15.555556})"},
      {"b:YES", R"({"cur_price": 0.123457, "current_value": 1.234567, "cash_pnl": 0.234567, "percent_pnl": 23.4567})"},
      {"c:UP", R"({"cur_price": 0.3, "current_value": 3.6, "cash_pnl": 3.6, "percent_pnl": 0.0})"},
      {"no-slug", R"({"cur_price": 1.0, "current_value": 1.0, "cash_pnl": 1.0, "percent_pnl": 1.0})"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(dump_json(figures(stored_position(row.key))), json_text(row.expected)) << row.key;
  // Only the four figures change.
  EXPECT_EQ(stored_position("a:NO")["avg_price"], Json("0.45"));
  // The profit above rests on a cost of 40 x 0.45 = 18, yet the stored initial_value stays at 1.0.
  EXPECT_EQ(stored_position("a:NO")["initial_value"], Json(1.0));
  EXPECT_EQ(store->get_meta("paper_trading")["positions"]["text"], Json("not a position"));

  // Market a serves two positions from a single request.
  for (const char* slug : {"a", "b", "c"}) EXPECT_EQ(requests_for(slug), 1u) << slug;
  EXPECT_EQ(meta.requests().size(), 3u);  // no event request
  EXPECT_EQ(service->_paper_prices_last_refreshed_at, service_testing::T0);
}

// The steps share one clock and build on each other: refreshes run at T0, T0 + 10 and T0 + 20, and
// the calls at T0 + 9.999 and T0 + 25 must return before any look-up.
TEST_F(PaperPrices, RefreshRunsOncePerTenSecondsFromTheStartOfTheLast) {
  serve_markets({meta_market("a", {"Yes", "No"}, {"0.62", "0.38"})});
  // Nothing to price: no look-up, no write, and the time still advances.
  store_positions(Json::object());
  const std::string empty = stored_account();
  refresh();
  EXPECT_EQ(meta.requests().size(), 0u);
  EXPECT_EQ(stored_account(), empty);

  // The refresh over an empty account has stamped T0, so a position added now waits out the
  // interval.
  store_positions(Json{{"a:YES", held("a", "YES", 25, 0.5)}});
  clock.set_time(service_testing::T0 + 9.999);
  refresh();
  EXPECT_EQ(meta.requests().size(), 0u);
  EXPECT_EQ(stored_position("a:YES")["cur_price"], Json(1.0));
  clock.set_time(service_testing::T0 + 10.0);  // exactly 10 s
  refresh();
  EXPECT_EQ(requests_for("a"), 1u);
  EXPECT_EQ(stored_position("a:YES")["cur_price"], Json(0.62));

  // Every look-up fails: nothing is written, the time advances all the same.
  clock.advance(10);
  serve_markets({});
  store_positions(Json{{"a:YES", held("a", "YES", 25, 0.5)}});
  const std::string before = stored_account();
  refresh();
  // One of the three is from the refresh at T0 + 10; the failed look-up adds two.
  EXPECT_EQ(requests_for("a"), 3u);  // search and slug path
  EXPECT_EQ(stored_account(), before);
  EXPECT_EQ(service->_paper_prices_last_refreshed_at, service_testing::T0 + 20.0);
  clock.advance(5);
  // Only 5 s after the failed refresh: a failure is not retried early.
  refresh();
  EXPECT_EQ(requests_for("a"), 3u);
}

// Three ways to have no usable price, next to one that works: gone has no market, z lists Yes at
// 0, which is not above zero, and MAYBE is no outcome of market a.
TEST_F(PaperPrices, AFailedLookUpOrPriceKeepsOnlyThatPositionsFigures) {
  serve_markets({meta_market("a", {"Yes", "No"}, {"0.62", "0.38"}), meta_market("z", {"Yes", "No"}, {"0", "1"})});
  store_positions(Json{{"gone:YES", held("gone", "YES", 25, 0.5)},
                       {"a:YES", held("a", "YES", 25, 0.5)},
                       {"z:YES", held("z", "YES", 25, 0.5)},
                       {"a:MAYBE", held("a", "MAYBE", 25, 0.5)}});
  refresh();
  EXPECT_EQ(stored_position("a:YES")["cur_price"], Json(0.62));
  for (const char* key : {"gone:YES", "z:YES", "a:MAYBE"})
    EXPECT_EQ(stored_position(key)["cur_price"], Json(1.0)) << key;
}

TEST_F(PaperPrices, AStoredSizeThatIsNoNumberFailsTheRefreshAndItIsTriedAgain) {
  serve_markets({meta_market("a", {"Yes", "No"}, {"0.62", "0.38"})});
  // The text is not empty, so it is not read as 0 but goes to the number conversion, which throws.
  store_positions(Json{{"a:YES", held("a", "YES", "abc", 0.5)}});
  const std::string before = stored_account();
  EXPECT_THROW(run(service->get_open_positions(true)), std::invalid_argument);
  EXPECT_EQ(stored_account(), before);
  // Still the initial value: the exception left the refresh before its time stamp.
  EXPECT_EQ(service->_paper_prices_last_refreshed_at, 0.0);

  // One second is well within the interval; the refresh below runs only because the failed one
  // left no stamp.
  clock.advance(1);
  store_positions(Json{{"a:YES", held("a", "YES", "25", 0.5)}});
  const auto positions = run(service->get_open_positions(true));
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_EQ(positions[0].cur_price, 0.62);
  EXPECT_EQ(service->_paper_prices_last_refreshed_at, service_testing::T0 + 1.0);
  EXPECT_EQ(requests_for("a"), 1u);  // the gateway keeps the market for 10 s
}

TEST_F(PaperPrices, ARefreshWaitingWhileASellClosesAPositionDoesNotBringItBack) {
  serve_markets({meta_market("a", {"Yes", "No"}, {"0.62", "0.38"}), meta_market("b", {"Yes", "No"}, {"0.5", "0.5"})});
  store_positions(Json{{"a:YES", held("a", "YES", 25, 0.5)}, {"b:YES", held("b", "YES", 10, 0.5)}});
  // Meant to run while the refresh waits for its look-ups: sells all of a:YES, then doubles b:YES
  // from 10 to 20 directly in the store.
  auto sell = [&]() -> Task<void> {
    auto selling = service->_execute_paper_trade(
        QuillmoorAlert::from_json(Json{{"outcome", "YES"}, {"trade_side", "SELL"}, {"max_price", 0.6}}),
        Json{{"market_slug", "a"}, {"outcome", "YES"}});
    co_await std::move(selling);
    // The other position grows while the look-ups are out.
    Json account = store->get_meta("paper_trading");
    account["positions"]["b:YES"]["size"] = 20;
    store->set_meta("paper_trading", account);
  };
  run_both(service->_refresh_paper_positions_prices(), sell());

  // Writing back the account as read before the wait would restore a:YES and the old size of
  // b:YES.
  const Json account = store->get_meta("paper_trading");
  EXPECT_EQ(service_testing::keys_of(account["positions"]), std::vector<std::string>{"b:YES"});
  EXPECT_EQ(account["closed"].size(), 1u);
  // Priced from the new size: 20 x 0.5 = 10.0, where the size before the wait would give 5.0. The
  // average is 0.5 too, so there is no profit.
  EXPECT_EQ(dump_json(figures(account["positions"]["b:YES"])),
            json_text(R"({"cur_price": 0.5, "current_value": 10.0, "cash_pnl": 0.0, "percent_pnl": 0.0})"));
}

TEST_F(PaperPrices, ViewOfTheStoredPositions) {
  // The stored values vary in kind: a size as text, a numeric event_id, redeemable as 1, members
  // with no field in Position (icon, source), an empty object and an entry that is no object.
  store_positions(Json{
      {"m:YES", {{"proxy_wallet", "0xfunder"}, {"size", "2.5"},    {"avg_price", 0.4},      {"initial_value", 1.0},
                 {"current_value", 1.25},      {"cash_pnl", 0.25}, {"percent_pnl", 25.0},   {"cur_price", 0.5},
                 {"title", "Will it?"},        {"slug", "m"},      {"icon", "https://img"}, {"event_id", 123},
                 {"event_slug", "ev"},         {"outcome", "YES"}, {"outcome_name", "Yes"}, {"token_id", "t1"},
                 {"condition_id", ""},         {"redeemable", 1},  {"mergeable", false},    {"end_date", "2026-01-01"},
                 {"source", "webhook"}}},
      {"bare", Json::object()},
      {"skipped", Json::array({1})},
      {"z:NO", {{"size", 0}, {"token_id", ""}, {"proxy_wallet", ""}, {"slug", "z"}, {"outcome", "NO"}}},
  });
  std::vector<std::string> got;
  for (const auto& p : service->_paper_positions_as_positions()) got.push_back(dump_json(position_json(p)));
  // The entries come in stored order, m:YES before bare. The empty object is still listed, with
  // wallet "paper" and zeros, while the list under skipped is dropped. An empty token_id turns
  // into null, but the empty condition_id of m:YES stays empty. Its outcome stays YES although
  // outcome_name is Yes.
  const std::vector<std::string> expected = {
      json_text(R"({"proxy_wallet": "0xfunder", "size": 2.5, "avg_price": 0.4, "initial_value": 1.0,
          "current_value": 1.25, "cash_pnl": 0.25, "percent_pnl": 25.0, "cur_price": 0.5, "title": "Will it?",
          "slug": "m", "event_id": "123", "event_slug": "ev", "outcome": "YES", "token_id": "t1",
          "condition_id": "", "redeemable": true, "mergeable": false, "end_date": "2026-01-01"})"),
      json_text(R"({"proxy_wallet": "paper", "size": 0.0, "avg_price": 0.0, "initial_value": 0.0,
          "current_value": 0.0, "cash_pnl": 0.0, "percent_pnl": 0.0, "cur_price": 0.0, "title": "", "slug": "",
          "event_id": "", "event_slug": "", "outcome": "", "token_id": null, "condition_id": null,
          "redeemable": false, "mergeable": false, "end_date": null})"),
      json_text(R"({"proxy_wallet": "paper", "size": 0.0, "avg_price": 0.0, "initial_value": 0.0,
          "current_value": 0.0, "cash_pnl": 0.0, "percent_pnl": 0.0, "cur_price": 0.0, "title": "", "slug": "z",
          "event_id": "", "event_slug": "", "outcome": "NO", "token_id": null, "condition_id": null,
          "redeemable": false, "mergeable": false, "end_date": null})"),
  };
  EXPECT_EQ(got, expected);

  store_positions(Json{{"m:YES", {{"size", "many"}}}});
  // The view converts the figures itself, so it throws on its own, without a refresh before it.
  EXPECT_THROW(service->_paper_positions_as_positions(), std::invalid_argument);
  store_positions(Json::object());
  EXPECT_TRUE(service->_paper_positions_as_positions().empty());
}

}  // namespace
}  // namespace quillmoor::app
