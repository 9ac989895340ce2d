// The live portfolio snapshot against a fake wallet-data service and a fake
// order book on 127.0.0.1: what it asks, in which order, and what it makes
// of the answers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/log_capture_test_util.hpp"
#include "app/service/portfolio_test_util.hpp"
#include "app/user_ws_manager.hpp"
#include "clob_client/endpoints.hpp"
#include "clob_client/testing/clob_fixture.hpp"
#include "platform/testing/fake_http_server.hpp"

namespace quillmoor::app {
namespace {

using platform::testing::FakeResponse;
using platform::testing::QueryParams;
using platform::value::dump_json;
using service_testing::json_text;
namespace endpoints = clob_client::endpoints;

// Each test starts from one fixture that answers every request of a live snapshot, then replaces
// single routes or settings and reads the snapshot again. The positions' own sum (8.5), the wallet
// service's total (10.0) and the sum of the 250-limit listing (12.5) all differ, so an expected
// figure shows which source it came from. Time moves by the fixture's clock, which decides whether
// the cache answers or a new computation runs. The address below goes into both the settings and
// the expected queries, and the two must agree for the routes to match.
constexpr char FUNDER[] = "0x2222222222222222222222222222222222222222";

// Three reads share the path /positions and differ only in their query: limit 500 for the open
// positions, 500 with redeemable for the resolved ones, 250 for the live value. Without the full
// query a route could not give each its own answer.
QueryParams positions_query(const char* limit, bool redeemable = false) {
  QueryParams q{{"user", FUNDER}, {"limit", limit}, {"offset", "0"}, {"sortBy", "INITIAL"}, {"sortDirection", "DESC"}};
  if (redeemable) q.emplace_back("redeemable", "true");
  return q;
}

// The base fixture supplies the service, store and clock; this one turns them to live mode and
// points them at the fake servers.
class LiveSnapshot : public service_testing::SnapshotTest {
 protected:
  // The base set-up runs first because the lines below change the settings and service it
  // prepares. A test may still change a route or setting afterwards, since nothing is computed
  // until it asks for a snapshot.
  void SetUp() override {
    SnapshotTest::SetUp();
    settings.ziva_host = book.url();
    settings.pusd_rpc_endpoints = {rpc.url("/")};
    settings.ziva_data_host = data.url("");
    book.set_answer("GET", endpoints::UPDATE_BALANCE_ALLOWANCE, Json::object());
    rpc.route("POST", "/", FakeResponse::json(R"({"jsonrpc": "2.0", "id": 1, "result": "0x0"})"));

    // Live mode, a wallet key and a funder together open every wallet read: the balance needs the
    // key, the closed positions and live value need the funder.
    settings.dry_run = false;
    settings.ziva_private_key = clob_client::testing::KEY;
    settings.ziva_funder = FUNDER;
    const auto creds = book.issue_creds(clob_client::testing::ADDRESS);
    set_api_credentials(creds.api_key.get().c_str(), creds.api_secret.get().c_str(),
                        creds.api_passphrase.get().c_str());
    // With no manager the snapshot's "user" feed would be null instead of a status object.
    ASSERT_TRUE(service->_ensure_user_ws_manager());  // built, not connected
    book.set_balance(7.0);  // the chain holds 0

    // "a" is a whale-trading position; "b" is resolved and only counted.
    data.route("GET", "/positions", positions_query("500"), FakeResponse::json(R"([
        {"slug": "a", "outcome": "Yes", "title": "A?", "asset": "tok-a", "size": 10, "avgPrice": 0.5,
         "curPrice": 0.6, "initialValue": 5.0, "currentValue": 6.0, "cashPnl": 1.0, "percentPnl": 20},
        {"slug": "b", "outcome": "No", "title": "B?", "size": 5, "avgPrice": 0.6, "initialValue": 3.0,
         "currentValue": 2.5, "cashPnl": -0.5, "redeemable": true}])"));
    // Seven closed positions, three of them with a profit, not in time order.
    data.route("GET", "/closed-positions", FakeResponse::json(R"([
        {"id": 1, "timestamp": 1600, "realizedPnl": 3.0}, {"id": 2, "timestamp": 1700, "realizedPnl": -1.0},
        {"id": 3, "timestamp": 1500, "realizedPnl": 0}, {"id": 4, "timestamp": 1800, "realizedPnl": 2.0},
        {"id": 5, "timestamp": 1400}, {"id": 6, "timestamp": 1900, "realizedPnl": -0.5},
        {"id": 7, "timestamp": 1300, "realizedPnl": "1.5"}])"));
    // Added to the 0.75 of the redeemable position below, this gives the realised profit of 13.25;
    // the closed records' own profits are then left out of the sum.
    data.route("GET", "/v1/leaderboard", FakeResponse::json(R"([{"pnl": 12.5}])"));
    data.route("GET", "/positions", positions_query("500", true),
               FakeResponse::json(R"([{"slug": "r", "outcome": "Yes", "size": 3, "cashPnl": 0.75}])"));
    data.route("GET", "/value", FakeResponse::json(R"({"value": 10.0})"));
    // These values add up to 12.5, above the 10.0 of /value, so the listing's sum wins by default.
    data.route("GET", "/positions", positions_query("250"),
               FakeResponse::json(R"([{"slug": "a", "currentValue": 7.5}, {"slug": "c", "currentValue": 5.0}])"));
    store_whale_record();
  }

  // Gives the balance request a raw answer, so that a test can send one without a usable balance.
  void next_balance(Json answer) {
    book.script("GET", endpoints::GET_BALANCE_ALLOWANCE, {clob_client::testing::FakeAnswer::json(answer)});
  }
  // Only the managed positions are replaced; the rest of the stored document is written back as
  // read. The record carries "source" but neither "bot_opened_source" nor "source_origin", so
  // classification has to fall through to the last of the three fields.
  void store_whale_record() {
    Json document = store->_read();
    document["managed_positions"] = Json{{"a:YES", {{"market_slug", "a"}, {"outcome", "YES"}, {"source", "whale-trading"}}}};
    store->replace_document(std::move(document));
  }
  // Path and query of each request, in the order the server received them.
  std::vector<std::string> data_targets() const {
    std::vector<std::string> out;
    for (const auto& r : data.requests()) out.push_back(r.target);
    return out;
  }

  clob_client::testing::FakeClob book;
  platform::testing::FakeHttpServer rpc, data;
};

TEST_F(LiveSnapshot, OneComputationAsksTheWalletDataServiceInOrderAndSumsItsAnswers) {
  const auto outcomes = call_together({std::nullopt, std::nullopt, std::nullopt});
  for (const auto& o : outcomes) ASSERT_TRUE(o.snapshot) << o.error;

  // One set of requests for the three callers; no trade count is asked.
  const std::string user = std::string("user=") + FUNDER;
  // The balance read comes before all of these but goes to the order book, so it does not show
  // here. The service passes no limit for the closed positions; the 50 comes from the executor.
  EXPECT_EQ(data_targets(),
            (std::vector<std::string>{
                "/positions?" + user + "&limit=500&offset=0&sortBy=INITIAL&sortDirection=DESC",
                "/closed-positions?" + user + "&limit=50&offset=0&sortBy=TIMESTAMP&sortDirection=DESC",
                "/v1/leaderboard?" + user + "&timePeriod=ALL",
                "/positions?" + user + "&limit=500&offset=0&sortBy=INITIAL&sortDirection=DESC&redeemable=true",
                "/value?" + user,
                "/positions?" + user + "&limit=250&offset=0&sortBy=INITIAL&sortDirection=DESC",
            }));
  EXPECT_EQ(book.count("GET", endpoints::GET_BALANCE_ALLOWANCE), 1u);

  // The realised profit is the all-time profit plus what the redeemable
  // positions hold; the position value the larger of the two live figures.
  EXPECT_EQ(dump_json(*outcomes[0].snapshot), json_text(R"({
      "available_balance_usdc": 7.0, "total_initial_value": 8.0, "total_position_size": 12.5, "total_cash_pnl": 0.5,
      "total_realized_pnl": 13.25, "closed_positions_total": 7, "closed_positions_positive": 3,
      "closed_positions_success_rate": 0.428571, "total_open_positions": 1,
      "websocket": {
        "market": {"connected": false, "book_cache_size": 0, "last_event_at": null, "last_event_age_seconds": null,
                   "listener_types": [], "reconnect_delay_seconds": 1.0},
        "user": {"connected": false, "last_event_at": null, "last_event_age_seconds": null,
                 "event_counts": {"order": 0, "trade": 0, "other": 0}, "tracked_orders": 0,
                 "recent_order_events": [], "recent_trade_events": [], "last_order_summary": null,
                 "last_trade_summary": null, "reconnect_delay_seconds": 1.0}},
      "wallet-copy_positions": [], "wallet-copy_total_position_size": 0, "wallet-copy_total_cash_pnl": 0,
      "whale-trading_positions": [
        {"title": "A?", "slug": "a", "event_id": "", "event_slug": "", "outcome": "Yes", "size": 10.0,
         "avg_price": 0.5, "current_price": 0.6, "current_price_source": null, "initial_value": 5.0,
         "current_value": 6.0, "cash_pnl": 1.0, "percent_pnl": 20.0, "end_date": null, "endDate": null,
         "to_win": 5.0, "position_order": 0,
         "bot_meta": {"market_slug": "a", "outcome": "YES", "source": "whale-trading"},
         "source_origin": "whale-trading", "trigger": "whale-trading", "source": "whale-trading"}],
      "whale-trading_total_position_size": 6.0, "whale-trading_total_cash_pnl": 1.0,
      "manual_positions": [], "manual_total_position_size": 0, "manual_total_cash_pnl": 0,
      "managed_positions_order": ["a:YES"], "positions_stale": false,
      "live_position_value_api": 10.0, "live_position_value_positions": 12.5, "net_worth": 19.5,
      "history": [{"timestamp": 1699999200, "net_worth": 19.5, "total_cash_pnl": 0.5, "total_realized_pnl": 13.25}]})"));
  for (const auto& o : outcomes) EXPECT_EQ(o.snapshot, outcomes[0].snapshot);

  // The trading history holds the closed positions, newest first.
  std::vector<int> ids;
  for (const Json& record : service->history_state->_read()) ids.push_back(record["id"].get<int>());
  // By timestamp this runs from 1900 (id 6) down to 1300 (id 7), although the service listed them
  // unsorted.
  EXPECT_EQ(ids, (std::vector<int>{6, 4, 2, 1, 3, 5, 7}));

  // Within 2 s the cache answers; nothing is asked.
  clock.advance(1.9);
  EXPECT_EQ(status_now(), *outcomes[0].snapshot);
  EXPECT_EQ(data.requests().size(), 6u);
}

// An empty leaderboard gives no all-time profit, so the realised figure falls back to the sum of
// closed and redeemable profits, both empty here.
TEST_F(LiveSnapshot, NoClosedPositionsAndAnApiValueAboveThePositions) {
  data.route("GET", "/closed-positions", FakeResponse::json("[]"));
  data.route("GET", "/v1/leaderboard", FakeResponse::json("[]"));  // the wallet is not ranked
  data.route("GET", "/positions", positions_query("500", true), FakeResponse::json("[]"));
  data.route("GET", "/value", FakeResponse::json(R"({"value": 20.1234567})"));
  const Json snapshot = status_now();
  EXPECT_EQ(snapshot["closed_positions_total"], 0);
  // With no closed positions the rate is set to 0.0 rather than divided by zero.
  EXPECT_EQ(dump_json(snapshot["closed_positions_success_rate"]), "0.0");
  EXPECT_EQ(dump_json(snapshot["total_realized_pnl"]), "0");  // a sum over nothing
  EXPECT_EQ(dump_json(snapshot["total_position_size"]), "20.123457");
  EXPECT_EQ(dump_json(snapshot["live_position_value_positions"]), "12.5");
  // The balance 7.0 plus the service's total, already rounded to six places.
  EXPECT_EQ(dump_json(snapshot["net_worth"]), "27.123457");
  EXPECT_TRUE(service->history_state->_read().empty());
}

// Two computations run here: the first loses the balance, the all-time profit and the total value;
// the second loses the open positions and falls back on those the first one read.
TEST_F(LiveSnapshot, FailedReadsKeepWhatWasReached) {
  testing::NamedLogCapture logs({"app.service", "app.razezozide"});
  // Without a wallet key: no balance, counted as 0.0. The all-time profit
  // fails: the closed counts stand and the realised profit stays 0.0. The
  // total value fails: the positions' own sum stands.
  settings.ziva_private_key.reset();
  data.route("GET", "/v1/leaderboard", FakeResponse::json(R"({"detail": "down"})", 500));
  data.route("GET", "/value", FakeResponse::json(R"({"detail": "down"})", 500));
  Json snapshot = status_now();
  EXPECT_TRUE(snapshot["available_balance_usdc"].is_null());
  EXPECT_EQ(book.count("GET", endpoints::GET_BALANCE_ALLOWANCE), 0u);
  // The counts are set before the all-time profit is asked, so its failure cannot undo them.
  EXPECT_EQ(snapshot["closed_positions_total"], 7);
  EXPECT_EQ(snapshot["closed_positions_positive"], 3);
  // Printed as "0.0", the initial value, and not as the "0" that a finished sum over nothing
  // gives.
  EXPECT_EQ(dump_json(snapshot["total_realized_pnl"]), "0.0");
  // The sum 6.0 + 2.5 includes the resolved position "b", which the totals count although no group
  // lists it.
  EXPECT_EQ(snapshot["total_position_size"], 8.5);
  EXPECT_FALSE(snapshot.contains("live_position_value_api"));
  EXPECT_EQ(snapshot["net_worth"], 8.5);
  std::vector<std::string> failures;
  // Both failures are logged at debug level, so the capture has to reach that low. Cutting after
  // the colon drops the error text.
  for (const auto& line : logs.messages(10))
    if (line.starts_with("Failed")) failures.push_back(line.substr(0, line.find(": ") + 1));
  EXPECT_EQ(failures, (std::vector<std::string>{"Failed to fetch closed positions for realized PnL:",
                                                "Failed to fetch total position value from Razezozide:"}));
  EXPECT_FALSE(service->last_warning);

  // A balance answer that cannot be read, and a position read that the
  // service refuses with 408: the wallet's back-off then answers "unknown"
  // for the paged reads, never an empty list, so the last good positions
  // are used and the refresh gets them marked incomplete.
  settings.ziva_private_key = clob_client::testing::KEY;
  next_balance(Json{{"allowance", "5"}});
  data.route("GET", "/positions", positions_query("500"), FakeResponse::json("{}", 408));
  // Ten seconds is past the cache's lifetime, which forces a new computation, and is also the age
  // of the last good positions checked below.
  clock.advance(10.0);
  snapshot = status_now();
  EXPECT_TRUE(snapshot["available_balance_usdc"].is_null());
  EXPECT_EQ(snapshot["positions_stale"], true);
  EXPECT_EQ(snapshot["positions_stale_age_seconds"], 10.0);
  EXPECT_EQ(snapshot["total_open_positions"], 1);
  ASSERT_TRUE(service->last_warning);
  // The positions are read after the balance, so their warning replaces any that the balance read
  // left.
  EXPECT_EQ((*service->last_warning)["type"], "positions_error");
  EXPECT_TRUE((*service->last_warning)["message"].get<std::string>().starts_with(
      std::string("Wallet data unavailable for ") + FUNDER))
      << dump_json(*service->last_warning);
  // Each computation makes one refresh pass. The size is asserted first because the lines below
  // index into the list.
  ASSERT_EQ(snap->refreshes.size(), 2u);
  EXPECT_TRUE(snap->refreshes[0].complete);
  EXPECT_FALSE(snap->refreshes[1].complete);
  // The refresh gets the positions before the dust filter, so the resolved "b" is still among
  // them.
  EXPECT_EQ(snap->refreshes[1].slugs, (std::vector<std::string>{"a", "b"}));
}

// Key and funder stay set from the fixture, so only the dry-run setting keeps the reads from
// happening.
TEST_F(LiveSnapshot, ADryRunSnapshotAsksTheWalletNothing) {
  settings.dry_run = true;
  const Json snapshot = status_now();
  // This balance comes from the paper account, not from the 7.0 of the fake order book.
  EXPECT_EQ(snapshot["available_balance_usdc"], 100.0);
  EXPECT_FALSE(snapshot.contains("live_position_value_api"));
  EXPECT_TRUE(data.requests().empty());
  EXPECT_TRUE(book.requests().empty());
  EXPECT_TRUE(rpc.requests().empty());
}

}  // namespace
}  // namespace quillmoor::app
