// The whale strategy's poll and run loop: the poll's gates and warm-up, the
// large-trade request against a fake wallet-data peer with the recent
// trades it leaves, a malformed item, a stop in the middle of a poll, and
// the mirror-exit switch of each pass.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "app/strategies/whale_trading_test_util.hpp"
#include "platform/tasks.hpp"
#include "platform/testing/manual_clock.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::strategies {
namespace {

using namespace whale_testing;

// Runs the strategy against a fake trades feed and judges it by what the fakes record: requests,
// decisions, log lines, processed orders and stored metadata. A test sets the feed and the
// service's runtime config, runs one poll, one fetch or the whole loop, and compares. The config
// is read at poll time, so it may change after make(). A newly made strategy is in warm-up and its
// first poll decides nothing, so tests about the gates clear that flag first. Request counts add
// up within a test, so checks over several polls take differences.
Json feed_item(const std::string& hash, double size, const std::string& slug = "rain") {
  return Json{{"proxyWallet", WHALE_B}, {"name", "Whale"},  {"slug", slug},         {"title", "Rain?"},
              {"outcome", "Yes"},       {"size", size},      {"price", 0.5},         {"timestamp", 1'699'999'990},
              {"transactionHash", hash}};
}

constexpr double INF = std::numeric_limits<double>::infinity();

// A feed item with one field changed.
Json feed_item_with(const std::string& hash, const char* key, const Json& changed) {
  Json item = feed_item(hash, 5000);
  item[key] = changed;
  return item;
}

QueryParams trades_query(const std::string& limit, const std::string& amount) {
  return {{"limit", limit},       {"takerOnly", "true"},  {"side", "BUY"},
          {"filterType", "CASH"}, {"activeOnly", "true"}, {"filterAmount", amount}};
}

class WhalePoll : public WhaleTest {
 protected:
  void SetUp() override {
    WhaleTest::SetUp();
    use_peers();
    service->runtime_config = Json{{"whale_enabled", true},
                                   {"whale_order_usd_size", 5.0},
                                   {"whale_max_concurrent_positions", 3},
                                   {"whale_scan_limit", 10},
                                   {"whale_min_notional_usd", 1000.0},
                                   {"whale_mirror_exit_trades", false}};
    service->balance = 100.0;
    make();
  }
  // Registered without a query, this route answers a trades request whatever limit and amount it
  // carries. A later call replaces the earlier answer.
  void feed(const Json& items) { data.route("GET", "/trades", FakeResponse::json(items.dump())); }
  std::size_t trade_requests() const {
    std::size_t n = 0;
    for (const auto& r : data.requests()) n += r.path == "/trades";
    return n;
  }
  Texts hashes() const {
    Texts out;
    for (const Json& t : whale->_recent_trades) out.push_back(t["transactionHash"]);
    return out;
  }
  Texts gates() const {
    Texts out;
    for (const Json& d : service->decisions) out.push_back(d.value("gate", ""));
    return out;
  }
  // One poll of a running strategy.
  void poll() {
    whale->running = true;
    run(whale->_poll_trades());
  }
};

// Starts each row from a baseline that lets a poll through: 2 positions open of at most 3, and a
// balance of 100 for an order of 5. A row that expects no request must have been stopped before
// the fetch.
TEST_F(WhalePoll, TheGatesOfAPoll) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::size_t requests;
    Texts gates;  // of the poll's decisions; "min_notional": the item reached the entry gates
  };
  // The limits are inclusive in opposite ways: a balance of 5.00 passes for an order of 5.00 and
  // 4.99 does not, while 3 open of 3 is already full. A maximum of 0 blocks the baseline's 2 open,
  // but -1 lifts the limit even at 9. The row with maximum 0 has to stay last, because the checks
  // after the loop read the decision it leaves.
  const Case cases[] = {
      {"switch off", [this] { service->runtime_config["whale_enabled"] = false; }, 0, {}},
      {"balance unknown", [this] { service->balance.reset(); }, 0, {"balance_verify_failed"}},
      {"balance equal to the order size", [this] { service->balance = 5.0; }, 1, {"min_notional"}},
      {"balance a cent below", [this] { service->balance = 4.99; }, 0, {"balance_insufficient"}},
      {"warm-up only records", [this] { whale->_startup_warmup_pending = true; }, 1, {}},
      {"failed warm-up clears the flag too",
       [this] {
         whale->_startup_warmup_pending = true;
         data.route("GET", "/trades", FakeResponse::json("{}", 500));
       },
       1, {}},
      {"maximum -1: no limit, whatever is open",
       [this] {
         service->runtime_config["whale_max_concurrent_positions"] = -1;
         service->bot_position_counts = Json{{"whale-trading", 9}};
       },
       1, {"min_notional"}},
      {"open count at the maximum", [this] { service->bot_position_counts = Json{{"whale-trading", 3}}; }, 0,
       {"max_positions"}},
      {"maximum 0", [this] { service->runtime_config["whale_max_concurrent_positions"] = 0; }, 0, {"max_positions"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    // Has to follow make(), since a newly made strategy starts with its warm-up pending.
    whale->_startup_warmup_pending = false;
    service->runtime_config["whale_enabled"] = true;
    service->runtime_config["whale_max_concurrent_positions"] = 3;
    service->balance = 100.0;
    service->bot_position_counts = Json{{"whale-trading", 2}};
    service->decisions.clear();
    // Under the minimum: not listed, yet handed to the entry gates.
    feed(Json::array({feed_item("0xsmall", 500)}));
    // Runs after the defaults and the feed, so that a row can override either.
    c.arrange();
    const std::size_t before = trade_requests();
    poll();
    EXPECT_EQ(trade_requests() - before, c.requests);
    EXPECT_EQ(gates(), c.gates);
    EXPECT_FALSE(whale->_startup_warmup_pending);
    EXPECT_TRUE(service->processed.empty());
  }
  // This decision is the last row's: 2 open from the baseline against a maximum of 0. The dumps
  // are compared as text, so the order of the keys counts too.
  ASSERT_EQ(service->decisions.size(), 1u);
  EXPECT_EQ(service->decisions[0].dump(),
            (Json{{"action", "skip"},
                  {"source", "whale-trading"},
                  {"gate", "max_positions"},
                  {"reason", "Whale max open positions reached."},
                  {"details", {{"open_whale_positions", 2}, {"max_whale_positions", 0}}}})
                .dump());
  EXPECT_EQ(whale->_last_open_whale_positions, 2);
}

// Being in the recent list and having been processed are separate things: the second poll must
// take up 0xa although the warm-up has listed it. No market is served for the slug "nowhere",
// which makes that processing visible as a warning.
TEST_F(WhalePoll, WarmUpListsTheFeedAndTheNextPollProcessesIt) {
  feed(Json::array({feed_item("0xa", 5000, "nowhere")}));
  poll();
  EXPECT_EQ(hashes(), (Texts{"0xa"}));
  EXPECT_TRUE(service->decisions.empty());
  EXPECT_FALSE(whale->_startup_warmup_pending);
  poll();  // the market lookup fails: the trade reached the gates
  const Texts warnings = logs.messages(WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Failed to process trade: ")) << warnings[0];
  EXPECT_EQ(hashes(), (Texts{"0xa"}));
}

TEST_F(WhalePoll, BalanceSkipsCarryTheirDetailsAndLines) {
  whale->_startup_warmup_pending = false;
  service->balance = 4.99;
  poll();
  ASSERT_EQ(service->decisions.size(), 1u);
  EXPECT_EQ(service->decisions[0].dump(), (Json{{"action", "skip"},
                                                {"source", "whale-trading"},
                                                {"gate", "balance_insufficient"},
                                                {"reason", "Insufficient balance."},
                                                {"details", {{"balance", 4.99}, {"required", 5.0}}}})
                                               .dump());
  EXPECT_EQ(logs.messages(INFO),
            (Texts{"Insufficient balance for whale trading. Balance: $4.99, required: $5.00. Skipping trade poll."}));

  // Live without a wallet key: both warnings, one decision per poll.
  service->dry_run = false;
  service->decisions.clear();
  poll();
  EXPECT_EQ(logs.messages(WARNING), (Texts{"Cannot fetch whale trading balance: missing ZIVA_PRIVATE_KEY or ZIVA_FUNDER.",
                                           "Unable to verify whale trading balance. Skipping trade poll."}));
  // The 4.99 set above plays no part once dry_run is off: the gate is the failed check, not the
  // shortfall.
  EXPECT_EQ(gates(), (Texts{"balance_verify_failed"}));
}

// A fetch has two results: the array it hands back, which is the peer's answer with small,
// repeated and malformed items still in it, and the recent list, which takes in just the new,
// well-formed items of at least the minimum.
TEST_F(WhalePoll, FetchAsksInOrderAndListsNewTradesNewestFirst) {
  struct Case {
    const char* name;
    Json config;
    QueryParams query;
    Json answer;
    Texts listed;  // the recent trades' hashes after the fetch
  };
  // The second entry has an empty hash so that the hash-less row can show that an empty hash is
  // not matched against those already listed.
  const Json older = Json::array(
      {WhaleTradingStrategy::_recent_trade_entry(feed_item("0xold", 5000)), WhaleTradingStrategy::_recent_trade_entry(feed_item("", 5000))});
  // An item's size is compared with the minimum as it stands, not multiplied by the price of 0.5:
  // under a minimum of 2500.75, 2500.5 stays off the list and 2500.75 goes on. The peer is asked
  // for 2500, so the strategy has to filter again itself. A size given as the text "inf" rules an
  // item out, but a timestamp given as the text "Infinity" does not.
  const Case cases[] = {
      {"A, B, C go to the front as C, B, A", Json::object(), trades_query("10", "1000"),
       Json::array({feed_item("0xa", 5000), feed_item("0xb", 5000), feed_item("0xc", 5000)}), Texts{"0xc", "0xb", "0xa", "0xold", ""}},
      {"limit at least 1, filterAmount cut toward zero; the minimum itself unrounded",
       Json{{"whale_scan_limit", 0}, {"whale_min_notional_usd", 2500.75}}, trades_query("1", "2500"),
       Json::array({feed_item("0xlow", 2500.5), feed_item("0xhigh", 2500.75)}), Texts{"0xhigh", "0xold", ""}},
      {"a repeated hash is listed once, a seen one not again", Json::object(), trades_query("10", "1000"),
       Json::array({feed_item("0xa", 5000), feed_item("0xa", 5000), feed_item("0xold", 5000)}), Texts{"0xa", "0xold", ""}},
      {"a hash-less item is listed again every fetch", Json::object(), trades_query("10", "1000"),
       Json::array({feed_item("", 5000)}), Texts{"", "0xold", ""}},
      {"a malformed item is skipped, the rest listed", Json::object(), trades_query("10", "1000"),
       Json::array({feed_item("0xa", 5000), Json{{"size", "lots"}, {"transactionHash", "0xbad"}}, 7, feed_item("0xb", 5000)}),
       Texts{"0xb", "0xa", "0xold", ""}},
      {"a number that is not finite is skipped, the rest listed and stored", Json::object(), trades_query("10", "1000"),
       Json::array({feed_item_with("0xt", "timestamp", INF), feed_item_with("0xs", "size", "inf"),
                    feed_item_with("0xp", "price", -INF), feed_item("0xa", 5000),
                    feed_item_with("0xtext", "timestamp", "Infinity")}),
       Texts{"0xtext", "0xa", "0xold", ""}},
      {"an empty body", Json::object(), trades_query("10", "1000"), Json(), Texts{"0xold", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    whale->_recent_trades = older;
    Json config = service->runtime_config;
    for (const auto& [k, v] : c.config.items()) config[k] = v;
    data.route("GET", "/trades", c.query, FakeResponse::json(platform::value::dump_json(c.answer)));
    const std::size_t before = data.requests().size();
    const Json got = run(whale->_fetch_trades(config));
    ASSERT_EQ(data.requests().size(), before + 1);
    EXPECT_EQ(data.requests().back().query_params, c.query);
    EXPECT_EQ(got, c.answer.is_null() ? Json::array() : c.answer);
    EXPECT_EQ(hashes(), c.listed);
    // Holds even when nothing was added: before the last row's fetch the store has the four
    // entries of the row before, so the list must be written for an empty body too.
    EXPECT_EQ(whale_store()->get_meta("whale_recent_trades"), whale->_recent_trades);
  }
}

// Inserting 105 new items at the front gives 0x104 down to 0x0. The cut drops the oldest five, 0x4
// to 0x0, which leaves 0x5 at index 99.
TEST_F(WhalePoll, StoredFormOfARecentTradeAndTheCutTo100) {
  Json answer = Json::array();
  for (int i = 0; i < 105; ++i) answer.push_back(feed_item("0x" + std::to_string(i), 5000));
  answer[0]["size"] = "150000";
  data.route("GET", "/trades", FakeResponse::json(answer.dump()));
  run(whale->_fetch_trades(service->runtime_config));
  const Json stored = whale_store()->get_meta("whale_recent_trades");
  ASSERT_EQ(stored.size(), 100u);
  EXPECT_EQ(stored[0]["transactionHash"], "0x104");
  EXPECT_EQ(stored[99]["transactionHash"], "0x5");
  EXPECT_EQ(Json(whale->_recent_trades[99]).dump(), R"({"proxyWallet":")" + std::string(WHALE_B) +
                                                         R"(","name":"Whale","slug":"rain","title":"Rain?","outcome":"Yes","size":5000.0,"price":0.5,"timestamp":1699999990,"transactionHash":"0x5","copied":false})");

  // A failed request keeps the list and says why.
  data.route("GET", "/trades", FakeResponse::json("{}", 502));
  // A failed request returns the same empty array as an empty feed; the warning tells them apart.
  EXPECT_EQ(run(whale->_fetch_trades(service->runtime_config)), Json::array());
  EXPECT_EQ(whale_store()->get_meta("whale_recent_trades"), stored);
  const Texts warnings = logs.messages(WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Failed to fetch trades: ")) << warnings[0];
}

// The two unusable items come first, so the third shows that the poll carries on past them. Its
// size of 1000.5 is under the minimum of 2000 set here, so it ends in a gate decision and not in
// an order.
TEST_F(WhalePoll, MalformedItemFailsOnlyItsOwnProcessing) {
  whale->_startup_warmup_pending = false;
  Json endless = feed_item("0xendless", 5000);
  endless["timestamp"] = INF;
  data.route("GET", "/trades",
             FakeResponse::json(platform::value::dump_json(
                 Json::array({Json{{"slug", "rain"}, {"size", "lots"}}, endless, feed_item("0xsmall", 1000.5)}))));
  service->runtime_config["whale_min_notional_usd"] = 2000.0;
  poll();
  const Texts warnings = logs.messages(WARNING);
  // One warning per unusable item: the fetch passes over both when it builds the recent list, but
  // logs nothing about it.
  ASSERT_EQ(warnings.size(), 2u);
  for (const std::string& warning : warnings) EXPECT_TRUE(warning.starts_with("Failed to process trade: ")) << warning;
  EXPECT_NE(warnings[1].find("finite"), std::string::npos) << warnings[1];
  EXPECT_EQ(gates(), (Texts{"min_notional"}));
  EXPECT_TRUE(service->processed.empty());
}

// The stop comes from inside the first buy, while the second item is still waiting in the same
// poll. run() then has to return by itself, since nothing else ends it here.
TEST_F(WhalePoll, StopDuringAPollLeavesTheRestAndEndsTheRun) {
  whale->_startup_warmup_pending = false;
  service->runtime_config["whale_mirror_exit_trades"] = false;
  feed(Json::array({feed_item("0xa", 5000, "a"), feed_item("0xb", 5000, "b")}));
  serve_market("a", Json{{"slug", "a"}, {"outcomes", R"(["Yes","No"])"}, {"clobTokenIds", R"(["1","2"])"},
                         {"outcomePrices", R"(["0.5","0.5"])"}, {"active", true}});
  service->runtime_config["whale_min_resolution_hours"] = 0.0;
  service->on_buy = [this] { whale->stop(); };
  // A tracked entry that the pass clears (mirror exits are off).
  track(tracked("held", WHALE_A), false);
  // The bot still holds the position, so the entry goes because of the switch and not because the
  // position is gone.
  service->paper_positions = {held("held", "Yes", 10)};
  run(whale->run());
  ASSERT_EQ(service->processed.size(), 1u);
  EXPECT_EQ(service->processed[0].market_slug, "a");
  EXPECT_TRUE(whale->_whale_positions.empty());
  EXPECT_TRUE(whale_store()->get_meta("whale_positions").empty());
}

// With trading off the loop's two jobs come apart: no trades are fetched, yet the tracked whale's
// positions are read in pass after pass. The manual clock lets the pauses go by without real
// waiting.
TEST_F(WhalePoll, EachPassChecksMirrorExitsWhileTheSwitchIsOnEvenWithTradingOff) {
  service->runtime_config["whale_enabled"] = false;
  service->runtime_config["whale_mirror_exit_trades"] = true;
  service->runtime_config["whale_poll_interval_seconds"] = 0;
  // Held by the bot; the whale's own listing fails, so the entry stays.
  track(tracked("held", WHALE_A));
  service->paper_positions = {held("held", "Yes", 10)};
  platform::TaskRegistry tasks;
  // Spawned and not awaited, because run() returns after a stop and the test has to move the clock
  // until then.
  tasks.spawn("strategy_whale", whale->run());
  std::vector<double> pauses;
  // The coroutine uses the captures of a temporary closure. That closure lives until the end of
  // this whole statement, and run() completes the task within it.
  run([&]() -> platform::Task<void> {
    auto going = platform::testing::run_sleeps_until(
        clock, [&] { return pauses.size() >= 3; }, [&](double length) { pauses.push_back(length); });
    EXPECT_TRUE(co_await std::move(going));
    whale->stop();  // the pause ends by its next chunk and run returns
    auto ending = platform::testing::run_sleeps_until(clock, [&] { return tasks.size() == 0; });
    EXPECT_TRUE(co_await std::move(ending));
  }());
  EXPECT_EQ(trade_requests(), 0u);
  ASSERT_GE(pauses.size(), 3u);
  EXPECT_EQ(pauses[0], 1.0);  // an interval of 0 pauses 1 s
  Texts whale_reads;
  for (const std::string& user : new_position_users())
    if (user == WHALE_A) whale_reads.push_back(user);
  // At least three, one for each recorded pause; another pass may begin before the stop.
  EXPECT_GE(whale_reads.size(), 3u);
  EXPECT_TRUE(whale->_whale_positions.contains("whale:held"));
}

}  // namespace
}  // namespace quillmoor::app::strategies
