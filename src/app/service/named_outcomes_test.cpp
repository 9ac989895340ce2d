// Two named outcomes of one market ("e2e-city-election": Alice and Bob, each
// sent as YES with its name, the shape of the copy and whale strategies'
// alerts) through the real pipeline in paper mode, against a metadata
// service, an order book and a wallet-data service on loopback: each outcome
// is a position and a record of its own, every close sells the position of
// its own token, and a sell is never refused as the repeat of the buy before
// it while the same sell twice still is.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/routes/portfolio.hpp"
#include "app/service/pipeline_test_util.hpp"
#include "app/strategies/copy_trading.hpp"
#include "platform/testing/fake_http_server.hpp"
#include "platform/value/number.hpp"

// A namespace of its own: the test sources of a folder are compiled in batches.
namespace quillmoor::app::service_testing::named_outcomes {
namespace {

using platform::testing::FakeHttpServer;
using platform::testing::FakeResponse;
using platform::testing::RecordedRequest;
using platform::value::dump_json;
using Keys = std::vector<std::string>;

constexpr char SLUG[] = "e2e-city-election";
constexpr char ALICE_TOKEN[] = "e2e-city-election-1";
constexpr char BOB_TOKEN[] = "e2e-city-election-2";
constexpr char ALICE_KEY[] = "e2e-city-election:ALICE";
constexpr char BOB_KEY[] = "e2e-city-election:BOB";
// Where a named outcome's position and record were kept before: its side.
constexpr char YES_KEY[] = "e2e-city-election:YES";
constexpr char FOLLOWED[] = "0x2222222222222222222222222222222222222222";
constexpr char PAPER_REASON[] = "Paper trade recorded. No real order was placed.";

std::string query_param(const RecordedRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.query_params)
    if (k == name) return v;
  return "";
}

class NamedOutcomes : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    settings.ziva_host = book.url("");
    settings.ziva_data_host = data.url("");
    // The window of a signal without a source id: an hour, so that every
    // step of a test is within the window of the steps before it.
    settings.cooldown_seconds = 3600;
    scripted->vote = [](const QuillmoorAlert&, const Json&) -> std::optional<Json> { return std::nullopt; };
    std::vector<Json> markets = pipeline_markets();
    markets.push_back(meta_market(SLUG, {"Alice", "Bob"}, {"0.2", "0.8"}, Json{{"conditionId", "0xce"}}));
    serve_pipeline_markets(markets);
    // The book of each token: bid at the price the test sets (none: no bid),
    // asked at 0.85, within the strategies' price caps.
    book.set_handler([this](const RecordedRequest& r) {
      std::lock_guard lock(mu_);
      Json bids = Json::array();
      if (auto it = bids_.find(query_param(r, "token_id")); it != bids_.end())
        bids.push_back(Json{{"price", platform::value::format_number(it->second)}, {"size", "100"}});
      return FakeResponse::json(dump_json(Json{{"bids", bids}, {"asks", Json::array({{{"price", "0.85"}, {"size", "100"}}})}}));
    });
    // The followed wallet's open positions; every other wallet holds none.
    data.set_handler([this](const RecordedRequest& r) {
      std::lock_guard lock(mu_);
      if (r.path == "/positions" && query_param(r, "user") == FOLLOWED) return FakeResponse::json(dump_json(followed_));
      return FakeResponse::json("[]");
    });
    copy = std::make_shared<strategies::CopyTradingStrategy>(settings, *service);
  }
  void TearDown() override {
    copy.reset();
    PipelineTest::TearDown();
  }

  void set_bid(const std::string& token, double bid) {
    std::lock_guard lock(mu_);
    bids_[token] = bid;
  }
  // The followed wallet holds these named outcomes of the market.
  void followed_holds(const std::vector<std::pair<std::string, std::string>>& names_and_tokens) {
    std::lock_guard lock(mu_);
    followed_ = Json::array();
    for (const auto& [name, token] : names_and_tokens)
      followed_.push_back(Json{{"proxyWallet", FOLLOWED}, {"asset", token}, {"conditionId", "0xce"}, {"slug", SLUG},
                               {"outcome", name}, {"size", 100.0}, {"curPrice", 0.5}});
  }

  // A buy of the outcome `name` sent as YES with its name, for `usd` at
  // `price`, in the form the source sends it: the whale's with its
  // transaction as source id, the copy's with the followed wallet.
  static QuillmoorAlert named(TradeSide side, const std::string& source, const std::string& name, double usd = 0.0,
                              double price = 0.0) {
    QuillmoorAlert fields{.source = source, .market_slug = SLUG, .outcome = OutcomeSide("YES"), .outcome_name = name,
                          .trade_side = side};
    if (side == TradeSide::buy) {
      fields.usd_size = usd;
      fields.max_price = price;
    }
    if (source == "whale-trading") fields.source_id = "0xtx-" + name;
    if (source == "wallet-copy") fields.metadata = Json{{"wallet", FOLLOWED}};
    return QuillmoorAlert::build(std::move(fields));
  }
  // Alice for $2 at 0.2 (10 shares), then Bob for $4 at 0.8 (5 shares).
  void buy_both(const std::string& source) {
    const ExecutionResult alice = process(named(TradeSide::buy, source, "Alice", 2.0, 0.2));
    ASSERT_TRUE(alice.accepted) << alice.reason;
    const ExecutionResult bob = process(named(TradeSide::buy, source, "Bob", 4.0, 0.8));
    ASSERT_TRUE(bob.accepted) << bob.reason;
  }

  Json positions() const { return store->get_meta("paper_trading")["positions"]; }
  Json closed() const { return store->get_meta("paper_trading")["closed"]; }
  Keys record_keys() const { return keys_of(store->get_all_managed_positions()); }
  platform::Task<void> risk_pass() {
    auto passing = service->refresh_managed_positions_pnl(nullptr, PositionsCompleteness::complete);
    co_await std::move(passing);
  }

  FakeHttpServer book;  // the order book
  FakeHttpServer data;  // the wallet-data service
  std::shared_ptr<strategies::CopyTradingStrategy> copy;

 private:
  std::mutex mu_;  // the peers answer on their own threads
  std::map<std::string, double> bids_;
  Json followed_ = Json::array();
};

TEST_F(NamedOutcomes, TwoNamedBuysOfOneMarketAreTwoPositionsAndTwoRecords) {
  for (const char* source : {"webhook", "wallet-copy", "whale-trading"}) {
    SCOPED_TRACE(source);
    store->set_meta("paper_trading", nullptr);
    store->clear_managed_positions();
    store->clear_timestamps();
    buy_both(source);

    // Each on its own token, at its own price: the Alice shares stay Alice's.
    const Json held = positions();
    ASSERT_EQ(keys_of(held), (Keys{ALICE_KEY, BOB_KEY}));
    for (const auto& [key, token, size, average] :
         {std::tuple{ALICE_KEY, ALICE_TOKEN, 10.0, 0.2}, std::tuple{BOB_KEY, BOB_TOKEN, 5.0, 0.8}}) {
      EXPECT_EQ(held[key]["token_id"], token) << key;
      EXPECT_EQ(held[key]["size"], size) << key;
      EXPECT_EQ(held[key]["avg_price"], average) << key;
      EXPECT_EQ(held[key]["outcome"], "YES") << key;
    }
    EXPECT_EQ(held[ALICE_KEY]["outcome_name"], "Alice");
    EXPECT_EQ(held[BOB_KEY]["outcome_name"], "Bob");

    // Listed as the wallet lists its own: each named outcome by its name.
    std::vector<std::pair<std::string, std::string>> listed;
    for (const Position& p : run(service->get_open_positions(true)))
      listed.emplace_back(p.outcome, p.token_id.value_or(""));
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{{"Alice", ALICE_TOKEN}, {"Bob", BOB_TOKEN}}));

    const Json counts = run(service->get_open_bot_position_counts());
    if (std::string(source) == "webhook") {
      EXPECT_TRUE(record_keys().empty());
      continue;
    }
    // A strategy's two buys: two managed records, each found for its position.
    ASSERT_EQ(record_keys(), (Keys{ALICE_KEY, BOB_KEY}));
    const Json records = store->get_all_managed_positions();
    EXPECT_EQ(records[ALICE_KEY]["token_id"], ALICE_TOKEN);
    EXPECT_EQ(records[ALICE_KEY]["share_size"], 10.0);
    EXPECT_EQ(records[BOB_KEY]["token_id"], BOB_TOKEN);
    EXPECT_EQ(records[BOB_KEY]["share_size"], 5.0);
    EXPECT_EQ(counts.value(source, 0), 2);
    // The portfolio view shows each position with its own record.
    const Json snapshot = run(service->_compute_portfolio_status());
    std::vector<std::pair<std::string, std::string>> shown;
    for (const Json& entry : snapshot[std::string(source) + "_positions"])
      shown.emplace_back(entry["outcome"], entry["bot_meta"]["token_id"]);
    EXPECT_EQ(shown, (std::vector<std::pair<std::string, std::string>>{{"Alice", ALICE_TOKEN}, {"Bob", BOB_TOKEN}}));
  }
}

TEST_F(NamedOutcomes, EachCloseSellsThePositionOfItsOwnToken) {
  buy_both("wallet-copy");
  set_bid(ALICE_TOKEN, 0.2);
  set_bid(BOB_TOKEN, 0.5);

  // The risk monitor's hard stop (25% under the entry): Bob, bought at 0.8,
  // has fallen to 0.5 and is sold there; Alice, still at her entry, is not.
  settings.hard_stop_loss_enabled = true;
  settings.hard_stop_loss_pct = 25;
  run(risk_pass());
  EXPECT_EQ(keys_of(positions()), (Keys{ALICE_KEY}));
  EXPECT_EQ(positions()[ALICE_KEY]["size"], 10.0);
  EXPECT_EQ(record_keys(), (Keys{ALICE_KEY}));
  ASSERT_EQ(closed().size(), 1u);
  EXPECT_EQ(closed()[0]["share_size"], 5.0);
  EXPECT_EQ(closed()[0]["exit_price"], 0.5);
  EXPECT_EQ(closed()[0]["source"], "risk-monitor");

  // The dashboard's close of Alice, by the name the position shows.
  set_bid(ALICE_TOKEN, 0.3);
  const ExecutionResult close = run(service->close_position(SLUG, "Alice", 0, "manual-close"));
  EXPECT_TRUE(close.accepted) << close.reason;
  EXPECT_TRUE(positions().empty());
  EXPECT_TRUE(record_keys().empty());
  ASSERT_EQ(closed().size(), 2u);
  EXPECT_EQ(closed()[0]["share_size"], 10.0);
  EXPECT_EQ(closed()[0]["exit_price"], 0.3);
  EXPECT_EQ(closed()[0]["realized_pnl"], 1.0);
}

TEST_F(NamedOutcomes, AMirrorExitRightAfterItsBuyIsSoldAndTheSameSellAgainIsADuplicate) {
  followed_holds({{"Alice", ALICE_TOKEN}, {"Bob", BOB_TOKEN}});
  buy_both("wallet-copy");

  // Ten seconds later the followed wallet no longer holds Alice: her copy is
  // sold at once, well within the buy's duplicate window; Bob's stays.
  clock.advance(10);
  followed_holds({{"Bob", BOB_TOKEN}});
  run(copy->_run_mirror_exit_scan(Json{{"mirror_copy_closes", true}}));

  EXPECT_EQ(keys_of(positions()), (Keys{BOB_KEY}));
  EXPECT_EQ(record_keys(), (Keys{BOB_KEY}));
  ASSERT_EQ(closed().size(), 1u);
  EXPECT_EQ(closed()[0]["share_size"], 10.0);
  EXPECT_EQ(copy->_last_close_signal["accepted"], true);
  EXPECT_EQ(copy->_last_close_signal["reason"], PAPER_REASON);
  const Json entry = decisions()[0];
  EXPECT_EQ(entry["action"], "close");
  EXPECT_EQ(entry["source"], "wallet-copy");
  EXPECT_EQ(entry["outcome_name"], "Alice");

  // The same sell once more within the window: a duplicate.
  QuillmoorAlert again = named(TradeSide::sell, "wallet-copy", "Alice");
  again.share_size = 10.0;
  const ExecutionResult repeated = process(again);
  EXPECT_FALSE(repeated.accepted);
  EXPECT_EQ(repeated.reason, "Skipped duplicate signal.");
  EXPECT_EQ(decisions()[0]["gate"], "duplicate");
}

TEST_F(NamedOutcomes, ASellIsNeverTheRepeatOfItsBuyAndABuyKeepsItsKey) {
  // A webhook buy and sell of Alice without a source id, ten seconds apart.
  ASSERT_TRUE(process(named(TradeSide::buy, "webhook", "Alice", 2.0, 0.2)).accepted);
  clock.advance(10);
  set_bid(ALICE_TOKEN, 0.25);
  QuillmoorAlert sell = named(TradeSide::sell, "webhook", "Alice");
  sell.share_size = 4.0;
  const ExecutionResult sold = process(sell);
  EXPECT_TRUE(sold.accepted) << sold.reason;
  EXPECT_EQ(positions()[ALICE_KEY]["size"], 6.0);

  // The buy is marked where buys always were, the sell beside it.
  EXPECT_TRUE(marked_at("e2e-city-election:YES:Alice:").has_value());
  EXPECT_TRUE(marked_at("SELL:e2e-city-election:YES:Alice:").has_value());
  // Within the window each repeat is a duplicate of its own kind.
  for (const QuillmoorAlert& repeat : {sell, named(TradeSide::buy, "webhook", "Alice", 2.0, 0.2)}) {
    const ExecutionResult answer = process(repeat);
    EXPECT_EQ(answer.reason, "Skipped duplicate signal.");
    EXPECT_EQ(decisions()[0]["gate"], "duplicate");
  }
  EXPECT_EQ(positions()[ALICE_KEY]["size"], 6.0);
}

TEST_F(NamedOutcomes, APositionAndARecordStoredUnderTheYesSideAreStillFoundByTheirName) {
  // As they were stored before: Alice's paper position and her copy's record
  // under the market's YES side, the name in them.
  Json account = Json{{"balance", 98.0}, {"initial_balance", 100.0}, {"positions", Json::object()},
                      {"closed", Json::array()}};
  account["positions"][YES_KEY] = Json{{"proxy_wallet", "paper"}, {"size", 10.0},      {"avg_price", 0.2},
                                       {"initial_value", 2.0},    {"current_value", 2.0}, {"cash_pnl", 0.0},
                                       {"percent_pnl", 0.0},      {"cur_price", 0.2},     {"title", "Who wins?"},
                                       {"slug", SLUG},            {"outcome", "YES"},     {"outcome_name", "Alice"},
                                       {"token_id", ALICE_TOKEN}, {"condition_id", "0xce"}, {"source", "wallet-copy"}};
  store->set_meta("paper_trading", account);
  store->set_copied_position(YES_KEY, Json{{"wallet", FOLLOWED}, {"market_slug", SLUG}, {"outcome", "YES"},
                                           {"outcome_name", "Alice"}, {"source", "wallet-copy"}, {"bot_opened", true},
                                           {"share_size", 10.0}, {"price", 0.2}, {"entry_price", 0.2},
                                           {"token_id", ALICE_TOKEN}, {"condition_id", "0xce"}});
  EXPECT_EQ(service->_resolve_position_key(SLUG, "Alice"), YES_KEY);

  // Another copy of Alice finds her record; a copy of Bob opens his own.
  EXPECT_EQ(process(named(TradeSide::buy, "wallet-copy", "Alice", 2.0, 0.2)).reason,
            "Skipped because a bot-managed position already exists for this market/outcome.");
  ASSERT_TRUE(process(named(TradeSide::buy, "wallet-copy", "Bob", 4.0, 0.8)).accepted);
  // A webhook buy of Alice adds to her position where it lies.
  QuillmoorAlert more = named(TradeSide::buy, "webhook", "Alice", 2.0, 0.2);
  more.source_id = "more-alice";
  ASSERT_TRUE(process(more).accepted);
  EXPECT_EQ(keys_of(positions()), (Keys{YES_KEY, BOB_KEY}));
  EXPECT_EQ(positions()[YES_KEY]["size"], 20.0);
  EXPECT_EQ(positions()[BOB_KEY]["size"], 5.0);
  EXPECT_EQ(record_keys(), (Keys{YES_KEY, BOB_KEY}));

  // The dashboard's close of Alice sells that position and drops its record.
  set_bid(ALICE_TOKEN, 0.3);
  EXPECT_TRUE(run(service->close_position(SLUG, "Alice", 0, "manual-close")).accepted);
  EXPECT_EQ(keys_of(positions()), (Keys{BOB_KEY}));
  EXPECT_EQ(record_keys(), (Keys{BOB_KEY}));
  EXPECT_EQ(closed()[0]["share_size"], 20.0);
}

// A named outcome is labelled by its name on every record it makes, whichever
// road sells it: the decisions of its buy and its sell, the closed trade and
// the trading history; never its side ("YES") or its name upper-cased.
TEST_F(NamedOutcomes, ANamedOutcomeKeepsItsNameOnEveryRecordWhicheverRoadSoldIt) {
  struct Road {
    const char* name;
    const char* buyer;
    std::function<void()> sell;
  };
  const std::vector<Road> roads = {
      {"webhook sell", "webhook",
       [&] {
         QuillmoorAlert sell = named(TradeSide::sell, "webhook", "Alice");
         sell.share_size = 10.0;
         EXPECT_TRUE(process(sell).accepted);
       }},
      {"close by name", "webhook",
       [&] { EXPECT_TRUE(run(service->close_position(SLUG, "Alice", 0, "manual-close")).accepted); }},
      {"risk exit", "wallet-copy",
       [&] {
         settings.hard_stop_loss_enabled = true;
         settings.hard_stop_loss_pct = 25;
         set_bid(ALICE_TOKEN, 0.1);
         run(risk_pass());
         settings.hard_stop_loss_enabled = false;
       }},
      {"strategy exit", "wallet-copy",
       [&] {
         followed_holds({});
         run(copy->_run_mirror_exit_scan(Json{{"mirror_copy_closes", true}}));
       }},
  };
  AppState app;
  app.service = std::shared_ptr<AlertService>(service.get(), [](AlertService*) {});
  app.settings = &settings;
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    store->set_meta("paper_trading", nullptr);
    store->set_meta("decision_log", Json::array());
    store->clear_managed_positions();
    store->clear_timestamps();
    followed_holds({{"Alice", ALICE_TOKEN}});
    set_bid(ALICE_TOKEN, 0.2);
    ASSERT_TRUE(process(named(TradeSide::buy, road.buyer, "Alice", 2.0, 0.2)).accepted);
    clock.advance(10);
    road.sell();

    ASSERT_TRUE(positions().empty());
    ASSERT_EQ(closed().size(), 1u);
    EXPECT_EQ(closed()[0]["outcome"], "Alice");
    std::vector<std::string> labels;
    for (const Json& entry : decisions())
      if (entry["action"] == "open" || entry["action"] == "close") labels.push_back(entry["outcome"]);
    EXPECT_EQ(labels, (std::vector<std::string>{"Alice", "Alice"}));
    const Json history = run(routes::portfolio::_trading_history(app));
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["outcome"], "Alice");
  }
}

// An exit is the duplicate only of the same exit: the exit of a later
// position of the token is a signal of its own, whether the earlier
// position was closed by a mirror exit or by a webhook sell without a source
// id, while the same exit of one position twice is still a duplicate.
TEST_F(NamedOutcomes, AnExitOfALaterPositionOfTheTokenIsItsOwnSignal) {
  const auto mirror_exit = [&] {
    followed_holds({});
    run(copy->_run_mirror_exit_scan(Json{{"mirror_copy_closes", true}}));
  };
  struct Case {
    const char* first_close;
    std::function<void()> close;
  };
  const std::vector<Case> cases = {
      {"mirror exit", mirror_exit},
      {"webhook sell without a source id",
       [&] {
         QuillmoorAlert sell = named(TradeSide::sell, "webhook", "Alice");
         sell.share_size = 10.0;
         EXPECT_TRUE(process(sell).accepted);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_close);
    store->set_meta("paper_trading", nullptr);
    store->clear_managed_positions();
    store->clear_timestamps();
    set_bid(ALICE_TOKEN, 0.2);
    // The followed wallet buys Alice, and the copy with it; then it closes.
    followed_holds({{"Alice", ALICE_TOKEN}});
    ASSERT_TRUE(process(named(TradeSide::buy, "wallet-copy", "Alice", 2.0, 0.2)).accepted);
    clock.advance(1000);
    c.close();
    ASSERT_TRUE(positions().empty());
    ASSERT_EQ(closed().size(), 1u);

    // Once the buy's window (an hour) has passed and the exit's has not, it
    // buys again, and the copy too: a second position of the token, which
    // empties soon.
    clock.advance(2700);
    followed_holds({{"Alice", ALICE_TOKEN}});
    ASSERT_TRUE(process(named(TradeSide::buy, "wallet-copy", "Alice", 2.0, 0.2)).accepted);
    clock.advance(4);
    mirror_exit();
    EXPECT_TRUE(positions().empty());
    EXPECT_TRUE(record_keys().empty());
    EXPECT_EQ(closed().size(), 2u);
    EXPECT_EQ(copy->_last_close_signal["accepted"], true) << copy->_last_close_signal;
  }

  // The same exit of one position twice: the second is a duplicate.
  store->set_meta("paper_trading", nullptr);
  store->clear_timestamps();
  ASSERT_TRUE(process(named(TradeSide::buy, "wallet-copy", "Alice", 2.0, 0.2)).accepted);
  QuillmoorAlert part = named(TradeSide::sell, "wallet-copy", "Alice");
  part.share_size = 4.0;
  EXPECT_TRUE(process(part).accepted);
  const ExecutionResult again = process(part);
  EXPECT_EQ(again.reason, "Skipped duplicate signal.");
  EXPECT_EQ(positions()[ALICE_KEY]["size"], 6.0);
}

}  // namespace
}  // namespace quillmoor::app::service_testing::named_outcomes
