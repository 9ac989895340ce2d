#pragma once
// Test support for the whale strategy: a fresh working folder (its stores
// live in the data folder), the fake alert service (recording the side-flip
// calls and able to change the account while it handles a sell), a real
// market gateway against a fake wallet-data peer on 127.0.0.1 for the live
// listings, the manual clock that its back-off reads, and the strategy with
// a run of its own.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/config.hpp"
#include "app/log_capture_test_util.hpp"
#include "app/models.hpp"
#include "app/razezozide/razezozide.hpp"
#include "app/service_fakes_test_util.hpp"
#include "app/state/state.hpp"
#include "app/state/test_util.hpp"
#include "app/strategies/whale_trading.hpp"
#include "platform/loop.hpp"
#include "platform/testing/fake_http_server.hpp"
#include "platform/testing/manual_clock.hpp"
#include "platform/value/unicode.hpp"

namespace quillmoor::app::strategies::whale_testing {

using platform::testing::FakeHttpServer;
using platform::testing::FakeResponse;
using platform::testing::QueryParams;
using Texts = std::vector<std::string>;

inline constexpr int INFO = 20, WARNING = 30;
inline constexpr char FUNDER[] = "0x1111111111111111111111111111111111111111";
inline constexpr char WHALE_A[] = "0xaaaa000000000000000000000000000000000001";
inline constexpr char WHALE_B[] = "0xbbbb000000000000000000000000000000000002";

// The strategy under test.
using TestWhale = WhaleTradingStrategy;

// The fake alert service, recording the side-flip calls with their
// arguments, and running `on_sell` when a SELL reaches the pipeline (before
// it answers).
class WhaleService : public app::testing::FakeAlertService {
 public:
  using FakeAlertService::FakeAlertService;

  std::vector<Json> flip_starts;
  std::vector<std::string> flip_ids;                             // the ids answered
  std::vector<std::pair<std::string, std::string>> flip_aborts;  // (id, reason)
  std::function<void()> on_sell;
  // Runs when a BUY reaches the pipeline, before it answers; raised instead
  // of an answer when buy_value_error is set (the pipeline's value error).
  std::function<void()> on_buy;
  std::optional<std::string> buy_value_error;
  std::optional<ExecutionResult> buy_answer;  // a BUY's answer when set

  std::string begin_whale_side_flip(const Json& payload) override {
    flip_starts.push_back(payload);
    flip_ids.push_back(FakeAlertService::begin_whale_side_flip(payload));
    return flip_ids.back();
  }
  void abort_whale_side_flip(const std::string& flip_id, const std::string& reason) override {
    flip_aborts.emplace_back(flip_id, reason);
    FakeAlertService::abort_whale_side_flip(flip_id, reason);
  }
  platform::Task<ExecutionResult> process_alert(QuillmoorAlert alert) override {
    if (alert.trade_side == TradeSide::sell && on_sell) on_sell();
    if (alert.trade_side == TradeSide::buy && on_buy) on_buy();
    if (alert.trade_side == TradeSide::buy && buy_value_error) {
      processed.push_back(alert);
      throw std::invalid_argument(*buy_value_error);
    }
    if (alert.trade_side == TradeSide::buy && buy_answer) {
      processed.push_back(alert);
      co_return *buy_answer;
    }
    co_return co_await FakeAlertService::process_alert(std::move(alert));
  }
};

// A position of the account (or a whale's, for the matching rules).
inline Position held(std::string slug, std::string outcome, double size, std::optional<std::string> token = std::nullopt,
                     std::optional<std::string> condition = std::nullopt, double cash_pnl = 0.0) {
  return Position(FUNDER, size, 0.5, size * 0.5, size * 0.5, cash_pnl, 0.0, 0.5, slug, slug, "", "",
                  std::move(outcome), std::move(token), std::move(condition));
}

// A tracker entry of the copy form's keys that the exits, flips and pruning
// read.
inline Json tracked(const std::string& slug, const std::string& wallet, const Json& outcome = "YES",
                    const Json& outcome_name = "Yes", const Json& token = nullptr, const Json& condition = nullptr,
                    double notional = 1000.0, double timestamp = 1'699'990'000.0) {
  return Json{{"title", slug},           {"question", slug},           {"market_slug", slug},
              {"wallet", wallet},        {"notional", notional},       {"timestamp", timestamp},
              {"token_id", token},       {"outcome", outcome},         {"outcome_name", outcome_name},
              {"condition_id", condition}, {"source", "whale-trading"}, {"source_origin", "whale-trading"},
              {"bot_opened", true},      {"bot_opened_source", "whale-trading"}};
}

// The JSON text of a wallet-data position object.
inline std::string position_json(const std::string& wallet, const std::string& slug, const std::string& outcome,
                                 double size, const std::string& asset, const std::string& condition,
                                 double cash_pnl = 0.0) {
  Json p = {{"proxyWallet", wallet}, {"size", size},         {"cashPnl", cash_pnl},    {"currentValue", size * 0.5},
            {"slug", slug},          {"outcome", outcome},   {"asset", asset},         {"conditionId", condition}};
  return p.dump();
}

// The working folder, the global store, the service, the manual clock and
// the strategy (built by make(), after a test has seeded the stores).
class WhaleTest : public state_testing::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    store = StateStore::open("data/state.json");
    service = std::make_unique<WhaleService>(store);
    service->runtime_config = Json{{"whale_mirror_exit_trades", true}};
  }
  void TearDown() override {
    whale.reset();
    if (gateway) platform::run_until_complete(gateway->close());
    gateway.reset();
    service.reset();
    store.reset();
    StateTest::TearDown();
  }

  TestWhale& make() {
    whale = std::make_unique<TestWhale>(settings, *service);
    return *whale;
  }
  // The whale strategy's store ("whale_trading").
  static std::shared_ptr<StrategyStateStore> whale_store() { return StrategyStateStore::open("whale_trading"); }
  // Puts an entry into the tracker and stores it, with its managed record
  // under "<slug>:<OUTCOME>" of the global store.
  void track(const Json& entry, bool with_record = true) {
    const std::string slug = entry["market_slug"].get<std::string>();
    whale->_whale_positions.set("whale:" + slug, entry);
    whale->_active_whale_markets.insert(slug);
    whale_store()->set_meta("whale_positions", whale->_whale_positions.json());
    if (with_record)
      store->set_copied_position(managed_key(entry),
                                 Json{{"market_slug", slug}, {"outcome", entry["outcome"]}, {"source", "whale-trading"}});
  }
  // "<slug>:<OUTCOME>" of an entry ("YES" without an outcome).
  static std::string managed_key(const Json& entry) {
    const Json& outcome = entry["outcome"];
    return entry["market_slug"].get<std::string>() + ":" +
           platform::value::to_upper(outcome.is_string() ? outcome.get<std::string>() : "YES");
  }
  // A copy of the tracker's entry (null when absent), and a change of it.
  Json entry_of(const std::string& key) const {
    const Json* found = whale->_whale_positions.find(key);
    return found ? *found : Json();
  }
  void edit_entry(const std::string& key, const std::function<void(Json&)>& change) {
    Json entry = entry_of(key);
    change(entry);
    whale->_whale_positions.set(key, std::move(entry));
  }
  bool has_record(const std::string& key) const { return store->get_copied_position(key).has_value(); }
  Texts tracker_keys() const {
    Texts keys;
    for (const auto& [key, entry] : whale->_whale_positions.json().items()) keys.push_back(key);
    return keys;
  }

  // Live mode over a real gateway asking the fake wallet-data peer, with
  // the funder's positions answered by `ours`.
  void go_live(const std::string& ours) {
    settings.ziva_data_host = data.url("");
    settings.ziva_funder = std::string(FUNDER);
    gateway = std::make_shared<RazezozideExecutor>(settings);
    service->other_gateway = gateway.get();
    service->dry_run = false;
    answer_ours(FakeResponse::json(ours));
  }
  // Paper mode over a real gateway: market records from the fake metadata
  // peer, wallet data from the fake wallet-data peer.
  void use_peers() {
    settings.ziva_data_host = data.url("");
    settings.ziva_meta_host = meta.url("");
    gateway = std::make_shared<RazezozideExecutor>(settings);
    service->other_gateway = gateway.get();
  }
  // The metadata peer's market of a slug (its search answer).
  void serve_market(const std::string& slug, const Json& market) {
    meta.route("GET", "/markets", QueryParams{{"slug", slug}}, FakeResponse::json(Json::array({market}).dump()));
  }
  void answer_ours(FakeResponse answer) {
    data.route("GET", "/positions", funder_query(), std::move(answer));
  }
  // A whale's positions in one market (none: without a market filter).
  void answer_whale(const std::string& wallet, const std::optional<std::string>& market, FakeResponse answer) {
    data.route("GET", "/positions", whale_query(wallet, market), std::move(answer));
  }
  static QueryParams funder_query() {
    return {{"user", FUNDER}, {"limit", "500"}, {"offset", "0"}, {"sortBy", "INITIAL"}, {"sortDirection", "DESC"}};
  }
  static QueryParams whale_query(const std::string& wallet, const std::optional<std::string>& market) {
    if (market) return {{"user", wallet}, {"market", *market}};
    return {{"user", wallet},        {"limit", "25"},         {"offset", "0"},       {"sortBy", "INITIAL"},
            {"sortDirection", "DESC"}, {"redeemable", "false"}, {"mergeable", "false"}};
  }
  // The users of the requests to "/positions" since the last call.
  Texts new_position_users() {
    Texts users;
    const auto all = data.requests();
    for (std::size_t i = seen_requests_; i < all.size(); ++i)
      for (const auto& [k, v] : all[i].query_params)
        if (k == "user") users.push_back(v);
    seen_requests_ = all.size();
    return users;
  }

  template <class T>
  T run(platform::Task<T> task) {
    return platform::run_until_complete(std::move(task));
  }

  platform::testing::ManualClock clock;
  platform::testing::ClockOverride use_clock{clock};
  Settings settings;
  std::shared_ptr<StateStore> store;
  std::unique_ptr<WhaleService> service;
  std::unique_ptr<TestWhale> whale;
  FakeHttpServer data;
  FakeHttpServer meta;
  std::shared_ptr<RazezozideExecutor> gateway;
  app::testing::NamedLogCapture logs{{"app.strategies.whale_trading"}};

 private:
  std::size_t seen_requests_ = 0;
};

}  // namespace quillmoor::app::strategies::whale_testing
