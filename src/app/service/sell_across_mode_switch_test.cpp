// A sell decided from one trading mode's positions or records, across a
// switch between paper and live trading: the producer's read is held at its
// peer while the runner's runtime-configuration update switches the mode
// (the real reset), then answered. The producer hands nothing to the
// pipeline, and nothing of either mode is placed or recorded after the
// switch; held and answered without a switch, the same producer sends its
// sell.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "app/cleanup.hpp"
#include "app/risk/controller.hpp"
#include "app/service/pipeline_test_util.hpp"
#include "app/strategies/copy_trading.hpp"
#include "app/strategies/whale_trading.hpp"
#include "app/strategy/strategy.hpp"
#include "clob_client/endpoints.hpp"
#include "platform/testing/poll.hpp"
#include "platform/value/iso_time.hpp"

// A namespace of its own: the test sources of a folder are compiled in batches.
namespace quillmoor::app::service_testing::sells_across_switch {
namespace {

using platform::testing::FakeHttpServer;
using platform::testing::FakeResponse;
using platform::testing::RecordedRequest;
using platform::value::dump_json;

constexpr char FUNDER[] = "0x1111111111111111111111111111111111111111";
constexpr char FOLLOWED[] = "0x2222222222222222222222222222222222222222";
constexpr char WHALE[] = "0x3333333333333333333333333333333333333333";
constexpr char CHALLENGER[] = "0x4444444444444444444444444444444444444444";
constexpr char KEY[] = "will-it-rain:YES";
constexpr int INFO = 20, WARNING = 30;
// The records' age: past the day after which a record whose position is not
// listed is pruned.
constexpr double RECORDED_AT = T0 - 2 * 86400.0;

// The service, recording every alert handed to its pipeline.
class HandOverService : public ScriptedService {
 public:
  using ScriptedService::ScriptedService;

  std::vector<QuillmoorAlert> handed;
  platform::Task<ExecutionResult> process_alert(QuillmoorAlert alert) override {
    handed.push_back(alert);
    auto processing = ScriptedService::process_alert(std::move(alert));
    co_return co_await std::move(processing);
  }
};

// The read held while the mode switches: the market's prices at the
// metadata service, the order book's price of our token, the trading
// wallet's positions, or a wallet's leaderboard rank.
enum class Held { market, book, wallet, leaderboard };

class SellAcrossSwitch;

struct Producer {
  const char* name;
  bool from_paper;  // the mode it decides in; the switch goes to the other
  Held held;
  int answered_first;      // requests of that kind answered before the one held
  const char* source;      // of the managed record (the strategy whose exit it is)
  double wallet_shares;    // what the trading wallet holds of the market
  platform::Task<void> (*run)(SellAcrossSwitch&);
  // The line that says the switch stopped it.
  const char* logger;
  int level;
  std::string line;
};

void PrintTo(const Producer& p, std::ostream* out) { *out << p.name; }

class SellAcrossSwitch : public PipelineTest, public ::testing::WithParamInterface<std::tuple<Producer, bool>> {
 public:
  void SetUp() override {
    PipelineTest::SetUp();
    settings.ziva_funder = FUNDER;
    settings.ziva_data_host = data.url("");
    settings.ziva_host = book.url("");
    settings.hard_stop_loss_enabled = true;
    settings.hard_stop_loss_pct = 20;
    settings.whale_mirror_exit_trades = true;

    auto s = std::make_unique<HandOverService>(settings, store);
    svc = s.get();
    scripted = s.get();
    service = std::move(s);
    service->set_risk_controller(limiter);
    service->set_telegram_notifier(notifier);
    scripted->vote = [](const QuillmoorAlert&, const Json&) -> std::optional<Json> { return std::nullopt; };
    auto e = std::make_shared<ScriptedExecutor>(service->executor);
    orders = e.get();
    orders->outcomes = {order_result(OrderStatus::filled, "0xsold")};
    service->order_executor = std::move(e);

    copy = std::make_shared<strategies::CopyTradingStrategy>(settings, *service);
    whale = std::make_shared<strategies::WhaleTradingStrategy>(settings, *service);
    runner = std::make_unique<StrategyRunner>(settings, *service, copy, whale);

    markets_text = dump_json(Json(pipeline_markets()));
    meta.set_handler([this](const RecordedRequest& r) {
      if (r.path != "/markets") return FakeResponse::json("{}", 404);
      if (hold_this(Held::market)) return FakeResponse::hold();
      return FakeResponse::json(markets_text);
    });
    book.set_handler([this](const RecordedRequest& r) {
      if (r.path != clob_client::endpoints::GET_ORDER_BOOK) return FakeResponse::json("{}", 404);
      if (hold_this(Held::book)) return FakeResponse::hold();
      return book_answer();
    });
    data.set_handler([this](const RecordedRequest& r) {
      if (r.path == "/positions" && user_of(r) == FUNDER && hold_this(Held::wallet))
        return FakeResponse::hold();
      if (r.path == "/v1/leaderboard" && hold_this(Held::leaderboard)) return FakeResponse::hold();
      return data_answer(r);
    });
  }
  void TearDown() override {
    runner.reset();
    whale.reset();
    copy.reset();
    PipelineTest::TearDown();
  }

  static std::string user_of(const RecordedRequest& r) {
    for (const auto& [k, v] : r.query_params)
      if (k == "user") return v;
    return "";
  }
  static FakeResponse book_answer() {
    return FakeResponse::json(
        R"({"bids": [{"price": "0.4", "size": "100"}], "asks": [{"price": "0.45", "size": "100"}]})");
  }
  // The trading wallet holds `wallet_shares` of will-it-rain Yes; the
  // followed wallet and the whale hold nothing any more; on the leaderboard
  // the challenger makes the same profit as the whale on less volume.
  FakeResponse data_answer(const RecordedRequest& r) const {
    const std::string user = user_of(r);
    if (r.path == "/positions" && user == FUNDER) {
      const double shares = wallet_shares.load();
      const Json held = Json{{"proxyWallet", FUNDER},           {"size", shares},
                             {"avgPrice", 0.8},                 {"curPrice", 0.4},
                             {"currentValue", shares * 0.4},    {"initialValue", shares * 0.8},
                             {"slug", "will-it-rain"},          {"outcome", "Yes"},
                             {"asset", "will-it-rain-1"},       {"conditionId", "0xc1"},
                             {"title", "Will it rain?"}};
      return FakeResponse::json(dump_json(Json::array({held})));
    }
    if (r.path == "/v1/leaderboard")
      return FakeResponse::json(dump_json(
          Json{{"data", Json::array({{{"proxyWallet", user}, {"pnl", 10}, {"vol", user == WHALE ? 1000 : 400}}})}}));
    return FakeResponse::json("[]");
  }
  FakeHttpServer& peer_of(Held held) {
    switch (held) {
      case Held::market: return meta;
      case Held::book: return book;
      default: return data;
    }
  }
  // Answers the held request as it would have been answered at once.
  void release(Held held) {
    FakeHttpServer& peer = peer_of(held);
    const std::size_t index = peer.held().at(0);
    const RecordedRequest request = peer.requests().at(index);
    FakeResponse answer = held == Held::market ? FakeResponse::json(markets_text)
                          : held == Held::book ? book_answer()
                                               : data_answer(request);
    peer.release(index, std::move(answer));
  }

  // The switch as the dashboard makes it.
  void switch_to(bool paper) { runner->update_runtime_config(Json{{"dry_run", paper}}); }

  // A managed record of will-it-rain YES as a recorded buy of `source`
  // leaves it: 10 shares bought at 0.8 two days ago.
  static Json record(const std::string& source) {
    return Json{{"market_slug", "will-it-rain"},
                {"outcome", "YES"},
                {"outcome_name", "Yes"},
                {"source", source},
                {"bot_opened", true},
                {"wallet", source == "wallet-copy" ? FOLLOWED : WHALE},
                {"share_size", 10.0},
                {"price", 0.8},
                {"entry_price", 0.8},
                {"extreme_price", 0.8},
                {"token_id", "will-it-rain-1"},
                {"condition_id", "0xc1"},
                {"notional", 1000.0},
                {"added_at", RECORDED_AT}};
  }
  // The live record (and the wallet's shares); then, to decide in paper
  // mode, the switch to paper and the paper record with its position of 10
  // shares, the whale tracker rebuilt from it as at a start.
  void arrange(const Producer& p) {
    wallet_shares = p.wallet_shares;
    switch_to(false);
    store->set_copied_position(KEY, record(p.source));
    if (!p.from_paper) {
      whale->_hydrate_from_managed_records();
      return;
    }
    switch_to(true);
    store->set_copied_position(KEY, record(p.source));
    Json account = store->get_meta("paper_trading");
    account["positions"][AlertService::_position_key("will-it-rain", "YES")] =
        Json{{"slug", "will-it-rain"},   {"outcome", "YES"},     {"size", 10.0},
             {"avg_price", 0.8},         {"initial_value", 8.0}, {"current_value", 8.0},
             {"cur_price", 0.8},         {"token_id", "will-it-rain-1"}, {"condition_id", "0xc1"},
             {"source", p.source}};
    store->set_meta("paper_trading", account);
    whale->_hydrate_from_managed_records();
  }

  // Both modes' records, the paper account, the decision and side-flip logs
  // and the whale tracker, as text.
  std::map<std::string, std::string> trading_state() const {
    return {{"records", dump_json(store->get_all_managed_positions())},
            {"live records kept aside", dump_json(store->get_meta("managed_positions_live"))},
            {"paper account", dump_json(store->get_meta("paper_trading"))},
            {"decisions", dump_json(store->get_meta("decision_log"))},
            {"side flips", dump_json(store->get_meta("whale_side_flip_stats"))},
            {"whale tracker", dump_json(whale->_whale_positions.json())}};
  }
  std::size_t lines_saying(const Producer& p) const {
    std::size_t n = 0;
    for (const auto& l : logs_.lines()) n += l.logger == p.logger && l.level == p.level && l.message == p.line;
    return n;
  }

  // ---- the producers, each run to its end ----

  static platform::Task<void> risk_monitor_pass(SellAcrossSwitch& t) {
    GlobalRiskController controller(t.settings, *t.service);
    auto pass = controller.update_exposure();
    co_await std::move(pass);
  }
  static platform::Task<void> portfolio_view(SellAcrossSwitch& t) {
    auto computing = t.service->_compute_portfolio_status();
    co_await std::move(computing);
  }
  static platform::Task<void> dashboard_close(SellAcrossSwitch& t) {
    auto closing = t.service->close_position("will-it-rain", "YES", 10.0, "manual");
    t.closed = co_await std::move(closing);
  }
  static platform::Task<void> copy_mirror_exit(SellAcrossSwitch& t) {
    auto scanning = t.copy->_run_mirror_exit_scan(Json{{"mirror_copy_closes", true}});
    co_await std::move(scanning);
  }
  static platform::Task<void> whale_mirror_exit(SellAcrossSwitch& t) {
    auto checking = t.whale->_check_mirror_exits();
    co_await std::move(checking);
  }
  // The challenger takes the other side with three times the whale's notional.
  static platform::Task<void> whale_side_flip(SellAcrossSwitch& t) {
    MetaMarket market("will-it-rain", "Will it rain?", {"Yes", "No"}, {"will-it-rain-1", "will-it-rain-2"},
                      {"0.4", "0.6"}, false);
    namespace value = platform::value;
    market.end_date = value::strftime_utc(value::instant_from_seconds(T0 + 7 * 3600.0), "%Y-%m-%dT%H:%M:%SZ");
    auto flipping = t.whale->_attempt_side_flip("will-it-rain", market, CHALLENGER, OutcomeSide("NO"), "No", 3000.0,
                                                T0, "0xflip");
    co_await std::move(flipping);
  }
  static platform::Task<void> dust_cleaner(SellAcrossSwitch& t) {
    namespace asio = boost::asio;
    using namespace asio::experimental::awaitable_operators;
    DustCleanupTask cleaner(t.settings, *t.service);
    cleaner.running = true;
    bool done = false;
    auto cleaning = [](DustCleanupTask& c, bool& done) -> platform::Task<void> {
      auto pass = c._cleanup_dust();
      co_await std::move(pass);
      done = true;
    }(cleaner, done);
    // The pause after a close waits on the test clock: once the close is
    // handed over, the clock moves on at every turn of the loop.
    auto ticking = [](SellAcrossSwitch& t, bool& done) -> platform::Task<void> {
      while (!done) {
        if (!t.svc->handed.empty()) t.clock.advance(0.5);
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
    }(t, done);
    auto both = std::move(cleaning) && std::move(ticking);
    co_await std::move(both);
  }

  std::string markets_text;
  // Of each kind, how many requests are answered before one is held; none
  // is while negative (the peers answer on their own threads).
  std::atomic<int> holds[4] = {-1, -1, -1, -1};
  bool hold_this(Held held) { return holds[static_cast<int>(held)].fetch_sub(1) == 0; }
  std::atomic<double> wallet_shares{10.0};
  FakeHttpServer data;  // the wallet-data service
  FakeHttpServer book;  // the order book
  HandOverService* svc = nullptr;
  ScriptedExecutor* orders = nullptr;
  std::shared_ptr<strategies::CopyTradingStrategy> copy;
  std::shared_ptr<strategies::WhaleTradingStrategy> whale;
  std::unique_ptr<StrategyRunner> runner;
  std::optional<ExecutionResult> closed;  // close_position's answer
  testing::NamedLogCapture logs_{{"app.service", "app.risk.controller", "app.strategies.copy_trading",
                                  "app.strategies.whale_trading", "app.cleanup"}};
};

std::string pass_ended(const char* pass) {
  return std::string(pass) +
         " ended: the trading mode switched to live trading while it ran; nothing it read is sent or recorded.";
}
std::string close_dropped(const char* outcome, const char* mode = "live trading") {
  return std::string("Close of will-it-rain (") + outcome + ") not sent: the trading mode switched to " + mode +
         " since it was decided.";
}

const Producer PRODUCERS[] = {
    // Paper to live: a paper read answers with the positions of the fresh
    // paper account, none, which meet the live records put back.
    {"RiskMonitorReadingThePositions", true, Held::market, 0, "wallet-copy", 10.0,
     &SellAcrossSwitch::risk_monitor_pass, "app.risk.controller", INFO, pass_ended("Risk monitor pass")},
    {"RiskMonitorReadingTheExitPrice", true, Held::book, 0, "wallet-copy", 10.0, &SellAcrossSwitch::risk_monitor_pass,
     "app.service", INFO, pass_ended("Risk monitor pass")},
    {"PortfolioViewsRiskPass", true, Held::market, 0, "wallet-copy", 10.0, &SellAcrossSwitch::portfolio_view,
     "app.service", INFO, pass_ended("Risk monitor pass of the portfolio view")},
    {"DashboardClose", true, Held::market, 0, "wallet-copy", 10.0, &SellAcrossSwitch::dashboard_close,
     "app.service", WARNING, close_dropped("YES")},
    {"CopyMirrorExit", true, Held::market, 0, "wallet-copy", 10.0, &SellAcrossSwitch::copy_mirror_exit,
     "app.strategies.copy_trading", INFO, pass_ended("Copy mirror exit pass")},
    {"WhaleMirrorExit", true, Held::market, 0, "whale-trading", 10.0, &SellAcrossSwitch::whale_mirror_exit,
     "app.strategies.whale_trading", INFO, pass_ended("Whale mirror exit pass")},
    {"WhaleSideFlip", true, Held::leaderboard, 0, "whale-trading", 10.0, &SellAcrossSwitch::whale_side_flip,
     "app.strategies.whale_trading", WARNING, close_dropped("YES")},
    {"DustCleaner", true, Held::wallet, 0, "wallet-copy", 0.005, &SellAcrossSwitch::dust_cleaner, "app.cleanup",
     WARNING, close_dropped("Yes")},
    // Live to paper: the wallet's positions, read in live mode, meet the
    // paper account.
    {"DashboardCloseLiveToPaper", false, Held::wallet, 0, "wallet-copy", 10.0, &SellAcrossSwitch::dashboard_close,
     "app.service", WARNING, close_dropped("YES", "paper trading")},
    {"CopyMirrorExitSizingTheSale", false, Held::wallet, 1, "wallet-copy", 10.0,
     &SellAcrossSwitch::copy_mirror_exit, "app.strategies.copy_trading", WARNING,
     close_dropped("YES", "paper trading")},
    {"WhaleSideFlipLookingUpTheHeldSide", false, Held::wallet, 0, "whale-trading", 10.0,
     &SellAcrossSwitch::whale_side_flip, "app.strategies.whale_trading", WARNING,
     close_dropped("YES", "paper trading")},
};

TEST_P(SellAcrossSwitch, ASellIsSentInTheModeItWasDecidedInOrNotAtAll) {
  const Producer& p = std::get<0>(GetParam());
  const bool switched = std::get<1>(GetParam());
  arrange(p);
  logs_.clear();
  orders->requests.clear();
  svc->handed.clear();

  std::optional<std::map<std::string, std::string>> at_switch;
  auto switching = [&]() -> platform::Task<void> {
    auto holding = platform::testing::poll_until([&] { return peer_of(p.held).held().size() == 1; });
    EXPECT_TRUE(co_await std::move(holding));
    if (switched) {
      switch_to(!p.from_paper);
      at_switch = trading_state();
    }
    release(p.held);
  };
  holds[static_cast<int>(p.held)] = p.answered_first;
  std::vector<platform::Task<void>> tasks;
  tasks.push_back(p.run(*this));
  tasks.push_back(switching());
  run_together(std::move(tasks));

  if (!switched) {
    // Held and answered in the same mode: the sell goes through.
    ASSERT_EQ(svc->handed.size(), 1u);
    EXPECT_EQ(svc->handed[0].trade_side, TradeSide::sell);
    EXPECT_EQ(svc->handed[0].market_slug, "will-it-rain");
    EXPECT_EQ(svc->handed[0].outcome.value(), "YES");
    EXPECT_EQ(svc->handed[0].share_size, p.wallet_shares);
    EXPECT_EQ(orders->requests.size(), p.from_paper ? 0u : 1u);
    EXPECT_EQ(lines_saying(p), 0u);
    return;
  }
  ASSERT_TRUE(at_switch.has_value());
  EXPECT_TRUE(svc->handed.empty());
  EXPECT_TRUE(orders->requests.empty());
  EXPECT_EQ(trading_state(), *at_switch);
  EXPECT_EQ(lines_saying(p), 1u) << logs_.all_text();
  if (closed) {
    EXPECT_FALSE(closed->accepted);
    EXPECT_EQ(closed->reason, p.line);
  }
}

INSTANTIATE_TEST_SUITE_P(Producers, SellAcrossSwitch,
                         ::testing::Combine(::testing::ValuesIn(PRODUCERS), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<SellAcrossSwitch::ParamType>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_Switched" : "_SameMode");
                         });

}  // namespace
}  // namespace quillmoor::app::service_testing::sells_across_switch
