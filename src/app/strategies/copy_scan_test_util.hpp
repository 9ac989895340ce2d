#pragma once
// Test support for the copy strategy's scans: a fake wallet-data peer on
// loopback that answers per wallet ("/traded", open and redeemable
// "/positions", "/closed-positions" through a real market gateway) and per
// leaderboard ("<CATEGORY>/<PERIOD>", a wallet's direct question as
// "<wallet> <CATEGORY>/<PERIOD>"), checks the parameters of each request
// and counts requests per wallet; the runtime configuration with the
// settings' thresholds; wallets that pass or fail the gates.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/razezozide/razezozide.hpp"
#include "app/strategies/copy_test_util.hpp"
#include "platform/loop.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::strategies::copy_testing {

using platform::testing::RecordedRequest;

// The value of a recorded query parameter ("" when absent).
inline std::string query_param(const RecordedRequest& r, const std::string& name) {
  for (const auto& [key, v] : r.query_params)
    if (key == name) return v;
  return "";
}

// A valid address numbered `n` ("0x" and 40 hexadecimal digits, lower case).
inline std::string wallet_n(int n) {
  std::string digits = std::to_string(n);
  return "0x" + std::string(40 - digits.size(), 'a') + digits;
}

// `n` closed positions of which the first `wins` made a profit.
inline Json closed_list(int n, int wins) {
  Json out = Json::array();
  for (int i = 0; i < n; ++i) out.push_back(Json{{"slug", "m" + std::to_string(i)}, {"realizedPnl", i < wins ? 5 : -5}});
  return out;
}

// A leaderboard row.
inline Json board_row(const std::string& wallet, double pnl, double volume) {
  return Json{{"proxyWallet", wallet}, {"pnl", pnl}, {"vol", volume}};
}

// A due test's case: the configuration's changes (see with_changes), the
// last scan that many seconds before now (none: never), whether a scan runs.
struct DueCase {
  std::string name;
  Json changes;
  std::optional<std::int64_t> last;
  bool due;
};

class CopyScanTest : public CopyStrategyTest {
 protected:
  // What the peer answers about one wallet.
  struct WalletData {
    Json traded = 0;
    Json open = Json::array();
    Json closed = Json::array();
    Json redeemable = Json::array();
    std::optional<FakeResponse> open_answer;  // in place of `open` (an error status, a hold)
  };

  void SetUp() override {
    CopyStrategyTest::SetUp();
    gateway = std::make_unique<RazezozideExecutor>(settings);
    service.other_gateway = gateway.get();
    data.set_handler([this](const RecordedRequest& r) { return answer(r); });
  }
  void TearDown() override {
    service.other_gateway = nullptr;
    platform::run_until_complete(gateway->close());
    gateway.reset();
    CopyStrategyTest::TearDown();
  }

  // Runs a task without a value to its end, playing its waits.
  void run_void(platform::Task<void> task) {
    auto wrapped = [](platform::Task<void> t) -> platform::Task<bool> {
      co_await std::move(t);
      co_return true;
    };
    run(wrapped(std::move(task)));
  }

  // The runtime configuration with the settings' values of the keys the
  // scans read.
  static Json base_config() {
    return Json{{"discovery_enabled", true},
                {"discovery_wallet_interval_hours", 4.0},
                {"discovery_wallet_adaptive_enabled", false},
                {"discovery_wallet_fast_interval_hours", 1.0},
                {"discovery_wallet_slow_interval_hours", 6.0},
                {"discovery_wallet_idle_scans_to_slow", 2},
                {"discovery_max_wallets", 100},
                {"discovery_scan_limit", 100},
                {"auto_track_top_wallets", 25},
                {"discovery_wallet_min_trade_count", 1000},
                {"discovery_wallet_min_total_pnl", 1000000.0},
                {"discovery_wallet_min_positive_position_ratio", 0.65},
                {"discovery_wallet_min_capital_efficiency_ratio", 0.03},
                {"discovery_wallet_min_honesty_ratio", 0.8},
                {"discovery_wallet_min_open_pnl_pct", 0.0},
                {"discovery_leaderboard_time_period", "MONTH"},
                {"discovery_leaderboard_category", "MIX"},
                {"whale_monitor_enabled", false},
                {"whale_monitor_min_notional_usd", 250000.0},
                {"whale_monitor_scan_interval_hours", 1.0},
                {"whale_monitor_max_tracked_wallets", 10},
                {"whale_monitor_auto_promote_enabled", true},
                {"whale_monitor_max_promoted_wallets", 10},
                {"whale_monitor_min_trade_count", 100},
                {"whale_monitor_min_total_pnl", 100000.0},
                {"whale_monitor_min_positive_position_ratio", 0.65},
                {"whale_monitor_min_capital_efficiency_ratio", 0.03},
                {"whale_monitor_min_honesty_ratio", 0.8},
                {"whale_monitor_min_open_pnl_pct", 0.0},
                {"tracked_wallets_manual", Json::array()}};
  }

  // `config` with the members of `changes` set, a null one removed.
  static Json with_changes(Json config, const Json& changes) {
    for (const auto& [k, v] : changes.items()) {
      if (v.is_null()) {
        config.erase(k);
      } else {
        config[k] = v;
      }
    }
    return config;
  }

  // A wallet that passes both modes' gates with the settings' thresholds
  // (with a leaderboard profit of at least 1,000,000 and a volume at most 30
  // times it): 2,000 trades, 100 closed positions of which 70 won.
  void passing(const std::string& wallet) {
    WalletData w;
    w.traded = Json{{"traded", 2000}};
    w.closed = closed_list(100, 70);
    set_wallet(wallet, std::move(w));
  }
  // A wallet that fails the win-rate gate (30 of 100 won).
  void losing(const std::string& wallet) {
    WalletData w;
    w.traded = Json{{"traded", 2000}};
    w.closed = closed_list(100, 30);
    set_wallet(wallet, std::move(w));
  }
  void set_wallet(const std::string& wallet, WalletData w) {
    std::lock_guard lock(mu_);
    wallets_[wallet] = std::move(w);
  }
  // A board ("<CATEGORY>/<PERIOD>") or a direct question ("<wallet>
  // <CATEGORY>/<PERIOD>"); unscripted ones answer [].
  void board(const std::string& key, FakeResponse response) {
    std::lock_guard lock(mu_);
    boards_[key] = std::move(response);
  }
  void board(const std::string& key, const Json& rows) { board(key, json(rows.dump())); }

  // Requests about `wallet` (any path, "user" equal to it).
  std::size_t asked_about(const std::string& wallet) const {
    std::size_t n = 0;
    for (const auto& r : data.requests())
      if (query_param(r, "user") == wallet) ++n;
    return n;
  }
  // The board requests ("<CATEGORY>/<PERIOD>") in order, without direct
  // questions, after checking their parameters.
  Texts boards_asked() const {
    Texts out;
    for (const auto& r : data.requests()) {
      if (r.path != "/v1/leaderboard" || !query_param(r, "user").empty()) continue;
      EXPECT_EQ(query_param(r, "orderBy"), "PNL");
      out.push_back(query_param(r, "category") + "/" + query_param(r, "timePeriod") + " " + query_param(r, "limit"));
    }
    return out;
  }

  std::unique_ptr<RazezozideExecutor> gateway;

 private:
  FakeResponse answer(const RecordedRequest& r) {
    std::lock_guard lock(mu_);
    const std::string user = query_param(r, "user");
    if (r.path == "/v1/leaderboard") {
      const std::string key = query_param(r, "category") + "/" + query_param(r, "timePeriod");
      auto it = boards_.find(user.empty() ? key : user + " " + key);
      return it == boards_.end() ? json("[]") : it->second;
    }
    const auto it = wallets_.find(user);
    const WalletData none;
    const WalletData& w = it == wallets_.end() ? none : it->second;
    if (r.path == "/traded") {
      EXPECT_EQ(r.query_params, (QueryParams{{"user", user}}));
      return json(w.traded.dump());
    }
    if (r.path == "/closed-positions") return json(query_param(r, "offset") == "0" ? w.closed.dump() : "[]");
    if (r.path == "/positions" && query_param(r, "redeemable") == "true") {
      EXPECT_EQ(r.query_params, (QueryParams{{"user", user}, {"limit", "100"}, {"redeemable", "true"}}));
      return json(w.redeemable.dump());
    }
    if (r.path == "/positions") {
      EXPECT_EQ(query_param(r, "limit"), "100");
      EXPECT_EQ(query_param(r, "mergeable"), "false");
      return w.open_answer ? *w.open_answer : json(w.open.dump());
    }
    return json("{}", 404);
  }

  mutable std::mutex mu_;
  std::map<std::string, FakeResponse> boards_;
  std::map<std::string, WalletData> wallets_;
};

}  // namespace quillmoor::app::strategies::copy_testing
