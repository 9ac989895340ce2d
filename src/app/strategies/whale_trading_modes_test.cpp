// The whale strategy over the real alert service: a trade is one signal
// across polls, a close and a restart; a switch between paper and live
// trading neither buys again what the other mode copied nor leaves the live
// records without their tracker. Market records come from a fake metadata
// peer, the feed, open interest and our live holdings from a fake
// wallet-data peer, a paper sell's price from a fake order book.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/service/paper_test_util.hpp"
#include "app/state/state.hpp"
#include "app/strategies/whale_trading.hpp"
#include "app/strategy/strategy.hpp"
#include "platform/testing/fake_http_server.hpp"
#include "platform/value/iso_time.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::strategies {
namespace {

namespace value = platform::value;
using platform::testing::FakeResponse;
using service_testing::T0;
using Texts = std::vector<std::string>;

constexpr char WHALE[] = "0xbbbb000000000000000000000000000000000002";
constexpr char FUNDER[] = "0x1111111111111111111111111111111111111111";

// A large buy of "rain" YES made a minute before the test starts.
Json whale_trade(const std::string& hash, const std::string& asset = "rain-1") {
  return Json{{"proxyWallet", WHALE},  {"name", "Whale"},        {"slug", "rain"},     {"title", "Rain?"},
              {"outcome", "Yes"},      {"size", 150000},         {"price", 0.4},       {"timestamp", 1'699'999'940},
              {"asset", asset},        {"conditionId", "0xc-rain"}, {"transactionHash", hash}};
}

class WhaleOverService : public service_testing::PaperTest {
 protected:
  void SetUp() override {
    PaperTest::SetUp();
    settings.ziva_data_host = data.url("");
    // The order book a paper sell reads its price from.
    book.route("GET", "/book", FakeResponse::json(R"({"bids": [{"price": "0.38", "size": "100"}], "asks": []})"));
    settings.ziva_host = book.url("");
    settings.whale_enabled = true;
    settings.whale_mirror_exit_trades = true;
    const std::string ends = value::strftime_utc(value::instant_from_seconds(T0 + 48 * 3600.0), "%Y-%m-%dT%H:%M:%SZ");
    serve_markets({service_testing::meta_market(
        "rain", {"Yes", "No"}, {"0.4", "0.6"},
        Json{{"active", true}, {"closed", false}, {"endDate", ends}, {"liquidity", "20000"}, {"conditionId", "0xc-rain"}})});
    data.route("GET", "/oi", FakeResponse::json(R"([{"value": 75000}])"));
    start();
  }
  void TearDown() override {
    runner.reset();
    whale.reset();
    PaperTest::TearDown();
  }

  // A fresh strategy, as after a start of the program: its run begins with
  // the tracker's rebuild and pruning.
  void start() {
    runner.reset();
    whale = std::make_shared<WhaleTradingStrategy>(settings, *service);
    runner = std::make_unique<StrategyRunner>(settings, *service, nullptr, whale);
    run(whale->_hydrate_active_markets());
    run(whale->_prune_stale_whale_positions());
  }
  void feed(const Json& trades) { data.route("GET", "/trades", FakeResponse::json(trades.dump())); }
  // One pass of the run loop with mirror exits on, the whale's own exit
  // check aside: a poll, then the pruning; then a minute goes by.
  void pass() {
    whale->running = true;
    run(whale->_poll_trades());
    run(whale->_prune_stale_whale_positions());
    clock.advance(60);
  }
  void switch_mode(bool paper) { runner->update_runtime_config(Json{{"dry_run", paper}}); }

  // Every buy the paper account has made: open positions and closed ones.
  std::size_t paper_buys() const {
    const Json account = store->get_meta("paper_trading");
    if (!account.is_object()) return 0;
    return account.value("positions", Json::object()).size() + account.value("closed", Json::array()).size();
  }
  Texts marks() const {
    const Json stamps = store->_read()["timestamps"];
    Texts keys;
    for (const auto& [key, at] : stamps.items()) keys.push_back(key);
    return keys;
  }
  Texts tracker_keys() const {
    Texts keys;
    for (const auto& [key, entry] : whale->_whale_positions.json().items()) keys.push_back(key);
    return keys;
  }

  platform::testing::FakeHttpServer data;
  platform::testing::FakeHttpServer book;
  std::shared_ptr<WhaleTradingStrategy> whale;
  std::unique_ptr<StrategyRunner> runner;
};

TEST_F(WhaleOverService, AHashlessTradeIsBoughtOnceAcrossACloseAndARestart) {
  feed(Json::array({whale_trade("")}));
  for (int i = 0; i < 6; ++i) pass();  // the warm-up, the buy, then held
  ASSERT_EQ(paper_buys(), 1u);
  const std::string key = std::string("rain:YES:Yes:whale:rain:1699999940:") + WHALE + ":rain-1";
  EXPECT_EQ(marks(), (Texts{key}));

  // Closed by hand; the trade stays in the feed.
  const ExecutionResult closed = run(service->close_position("rain", "YES", 0, "manual"));
  ASSERT_TRUE(closed.accepted) << closed.reason;
  for (int i = 0; i < 7; ++i) pass();  // past the cooldown, the market freed
  EXPECT_TRUE(whale->_active_whale_markets.empty());
  start();
  for (int i = 0; i < 7; ++i) pass();

  EXPECT_EQ(paper_buys(), 1u);
  const Json account = store->get_meta("paper_trading");
  EXPECT_TRUE(account["positions"].empty());
  std::size_t whale_marks = 0;
  for (const std::string& mark : marks()) whale_marks += mark.find("whale:rain") != std::string::npos;
  EXPECT_EQ(whale_marks, 1u);
}

// The trade copied on paper has a transaction hash, or none.
class WhaleRoundTrip : public WhaleOverService, public ::testing::WithParamInterface<const char*> {};

TEST_P(WhaleRoundTrip, APaperLivePaperRoundTripBuysNothingTheOtherModeCopied) {
  const std::string hash = GetParam();
  feed(Json::array({whale_trade(hash)}));
  pass();
  pass();
  ASSERT_EQ(paper_buys(), 1u);

  switch_mode(false);
  switch_mode(true);
  EXPECT_EQ(paper_buys(), 0u);  // the paper account starts again
  clock.advance(300);           // the market's cooldown is over
  for (int i = 0; i < 3; ++i) pass();
  EXPECT_EQ(paper_buys(), 0u);

  // A trade made after the switch is copied as ever.
  feed(Json::array({whale_trade(hash.empty() ? "" : "0xh2", "rain-2"), whale_trade(hash)}));
  pass();
  EXPECT_EQ(paper_buys(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Trades, WhaleRoundTrip, ::testing::Values("0xh1", ""));

TEST_F(WhaleOverService, ALivePaperLiveRoundTripRebuildsTheTrackerOfTheLiveRecords) {
  switch_mode(false);
  settings.ziva_funder = std::string(FUNDER);
  Json held = Json::array();
  for (const auto& [slug, outcome] : {std::pair{"rain", "Yes"}, std::pair{"snow", "No"}})
    held.push_back(Json{{"proxyWallet", FUNDER}, {"size", 10}, {"cashPnl", 0}, {"currentValue", 4}, {"slug", slug},
                        {"outcome", outcome}, {"asset", std::string(slug) + "-1"}, {"conditionId", "0xc-" + std::string(slug)}});
  data.route("GET", "/positions", FakeResponse::json(held.dump()));
  store->set_all_managed_positions(Json{
      {"rain:YES", {{"market_slug", "rain"}, {"wallet", WHALE}, {"outcome", "YES"}, {"source_notional", 150000},
                    {"source", "whale-trading"}}},
      {"snow:NO", {{"market_slug", "snow"}, {"wallet", WHALE}, {"outcome", "NO"}, {"source", "whale-trading"}}},
      {"sun:YES", {{"market_slug", "sun"}, {"wallet", WHALE}, {"source", "wallet-copy"}}},
  });
  start();
  const Texts live_keys = tracker_keys();
  ASSERT_EQ(live_keys, (Texts{"whale:rain", "whale:snow"}));
  const Json live_tracker = whale->_whale_positions.json();

  switch_mode(true);
  EXPECT_TRUE(tracker_keys().empty());  // paper trading follows none of them

  switch_mode(false);
  EXPECT_EQ(tracker_keys(), live_keys);
  EXPECT_EQ(whale->_whale_positions.json(), live_tracker);
  EXPECT_EQ(whale->_active_whale_markets, (std::set<std::string>{"rain", "snow"}));
  EXPECT_EQ(StrategyStateStore::open(WHALE_TRADING_STATE)->get_meta("whale_positions"), live_tracker);
}

}  // namespace
}  // namespace quillmoor::app::strategies
