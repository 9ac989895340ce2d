// The runner's status record: its 112 keys in order, their sources and
// fallbacks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/strategy/test_util.hpp"

namespace quillmoor::app {
namespace {

using strategy_testing::FakeServiceRunnerTest;
using strategy_testing::key_list;
using strategy_testing::ServiceRunnerTest;
using Names = std::vector<std::string>;

// The 34 keys before the configuration's, then those (discovery_enabled
// keeps its place), then the three wallet and whale-monitor keys.
Names expected_status_keys() {
  // These follow the order of assignment in status(). A key added, moved or removed there has to
  // change here too, or both whole-record comparisons fail.
  Names keys = {"enabled",
                "dry_run",
                "paper_trading_initial_balance",
                "copy_enabled",
                "hard_stop_loss_enabled",
                "hard_stop_loss_pct",
                "trailing_stop_enabled",
                "trailing_stop_trigger_pct",
                "trailing_stop_close_pct",
                "hard_take_profit_enabled",
                "hard_take_profit_price",
                "mirror_copy_closes",
                "telegram_notify_signals",
                "whale_enabled",
                "last_whale_signal",
                "whale_trades",
                "whale_positions",
                "open_whale_positions",
                "whale_side_flip_stats",
                "last_wallet_scan_at",
                "last_copy_signal",
                "last_copy_scan_result",
                "last_close_signal",
                "open_copy_positions",
                "decision_log",
                "copy_decision_log",
                "whale_decision_log",
                "auto_close_dust",
                "last_dust_cleanup_at",
                "dust_cleanup_count",
                "discovery_enabled",
                "last_discovery_wallet_scan_at",
                "effective_discovery_wallet_interval_hours",
                "suggested_wallets"};
  // status() assigns discovery_enabled twice, and the second assignment does not move it. It is
  // therefore skipped here, which leaves 75 of the 76 configuration keys: 34 + 75 + 3 = 112.
  for (const auto& key : StrategyRunner::STATUS_CONFIG_KEYS())
    if (key != "discovery_enabled") keys.push_back(key);
  // These come last because status() assigns them after its loop over the configuration keys.
  for (const char* key : {"tracked_wallets_combined", "tracked_wallets_whale_monitor", "whale_monitor"})
    keys.push_back(key);
  return keys;
}

using RunnerStatus = FakeServiceRunnerTest;

// The strategies have no answers set and the store holds no logs, so nearly every value checked
// here is a fallback. The few inputs that are set differ from the fallback they replace, which
// shows where each value came from.
TEST_F(RunnerStatus, KeysInOrderWithTheFallbacksOfAnEmptySystem) {
  // The runtime configuration below has no auto_close_dust, so the true expected in the record can
  // only come from the settings.
  settings.auto_close_dust = true;
  // dry_run is false against a fallback of true, and the interval is 4.0 against 6. The combined
  // wallets are given only here, so they show the step from the copy strategy to the
  // configuration.
  service->runtime_config = {{"dry_run", false}, {"discovery_wallet_interval_hours", 4.0},
                             {"tracked_wallets_combined", Json::array({"0xc"})}, {"copy_order_usd_size", 2.5}};
  service->service_status = {{"dust_cleanup_count", 3}};
  const Json status = runner->status();
  const Names keys = expected_status_keys();
  // Checks the expected list itself first. A change in the number of configuration keys stops the
  // test here, before a long comparison of names.
  ASSERT_EQ(keys.size(), 112u);
  EXPECT_EQ(key_list(status), keys);
  // Index 30 is the 31st key, among the runner's own and ahead of the configuration block,
  // although its value is set by the later loop.
  EXPECT_EQ(key_list(status).at(30), "discovery_enabled");

  // A sample of the record, not all of it: the names and their order are covered above, and these
  // entries cover the values of each kind of source.
  const Json expected = {
      {"enabled", true},
      {"dry_run", false},
      {"paper_trading_initial_balance", 1000.0},
      {"copy_enabled", false},
      {"hard_stop_loss_pct", 50.0},
      {"trailing_stop_trigger_pct", 15.0},
      {"trailing_stop_close_pct", 10.0},
      {"hard_take_profit_price", 0.99},
      {"last_whale_signal", nullptr},
      {"whale_trades", Json::array()},
      {"whale_positions", Json::object()},
      {"open_whale_positions", 0},
      {"whale_side_flip_stats", {{"total_flips", 0}}},
      {"open_copy_positions", 0},
      {"decision_log", Json::array()},
      {"copy_decision_log", Json::array()},
      {"whale_decision_log", Json::array()},
      {"auto_close_dust", true},
      {"last_dust_cleanup_at", nullptr},
      {"dust_cleanup_count", 3},
      {"discovery_enabled", nullptr},  // the configuration's, not the fallback true
      {"effective_discovery_wallet_interval_hours", 4.0},
      {"suggested_wallets", Json::array()},
      {"tracked_wallets", nullptr},
      {"copy_order_usd_size", 2.5},
      {"tracked_wallets_combined", Json::array({"0xc"})},
      {"tracked_wallets_whale_monitor", Json::array()},
      {"whale_monitor", Json::object()},
  };
  for (const auto& [key, v] : expected.items()) EXPECT_EQ(status[key], v) << key;
  // The fake service's call list shows that one status() asks for the side-flip statistics once.
  // This has to stand before the second status() below, which would add another entry.
  EXPECT_EQ(service->calls, (Names{"get_whale_side_flip_stats"}));

  // Without the interval either, the fallback is 6.
  service->runtime_config = Json::object();
  // The copy strategy still reports no interval and the configuration is now empty, so the
  // innermost fallback is reached.
  EXPECT_EQ(runner->status()["effective_discovery_wallet_interval_hours"], 6);
}

// Gives the strategies, the store and the configuration distinct values, and checks which one wins
// and that the values arrive unchanged.
TEST_F(RunnerStatus, StrategiesAndStoredDecisionLogsArePassedOnAsTheyAre) {
  // The wallet list here competes with the copy strategy's below. The explicit false shows that
  // discovery_enabled follows the configuration when it is set.
  service->runtime_config = {{"discovery_enabled", false}, {"tracked_wallets_combined", Json::array({"0xconfig"})}};
  copy->status_answer = {{"last_wallet_scan_at", 1700000000},
                         {"last_copy_signal", {{"market_slug", "m"}}},
                         {"open_copy_positions", 2},
                         {"effective_discovery_wallet_interval_hours", 1.0},
                         {"tracked_wallets_combined", Json::array({"0xcopy"})},
                         {"whale_monitor", {{"monitoring_count", 1}}}};
  whale->status_answer = {{"enabled", true}, {"whale_trades", Json::array({{{"tx", "0x1"}}})}, {"open_whale_positions", 1}};
  // The plain log and the whale log below are both given an object where a list is usual. The same
  // kind of input must pass through for the one and become [] for the other.
  store->set_meta("decision_log", {{"not", "a list"}});
  store->set_meta("decision_log:wallet-copy", Json::array({{{"action", "open"}}}));
  store->set_meta("decision_log:whale-trading", {{"a", 1}});
  store->set_meta("last_dust_cleanup_at", 1699999999);

  const Json status = runner->status();
  EXPECT_EQ(key_list(status), expected_status_keys());
  EXPECT_EQ(status["last_wallet_scan_at"], 1700000000);
  EXPECT_EQ(status["last_copy_signal"], (Json{{"market_slug", "m"}}));
  EXPECT_EQ(status["open_copy_positions"], 2);
  // The strategy's own figure is used before the configuration or the 6 is considered.
  EXPECT_EQ(status["effective_discovery_wallet_interval_hours"], 1.0);
  // "0xcopy" replaces "0xconfig"; the two lists are not merged.
  EXPECT_EQ(status["tracked_wallets_combined"], Json::array({"0xcopy"}));
  EXPECT_EQ(status["whale_monitor"], (Json{{"monitoring_count", 1}}));
  EXPECT_EQ(status["whale_trades"], Json::array({{{"tx", "0x1"}}}));
  EXPECT_EQ(status["open_whale_positions"], 1);
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["discovery_enabled"], false);
  EXPECT_EQ(status["decision_log"], (Json{{"not", "a list"}}));  // only the whale log is held to a list
  EXPECT_EQ(status["copy_decision_log"], Json::array({{{"action", "open"}}}));
  // The stored {"a": 1} is not empty, so it is the list requirement alone that turns it into [].
  EXPECT_EQ(status["whale_decision_log"], Json::array());
  EXPECT_EQ(status["last_dust_cleanup_at"], 1699999999);
}

using RunnerStatusOfTheService = ServiceRunnerTest;

// Uses the real alert service, so the configuration values are the effective ones and the store is
// really written.
TEST_F(RunnerStatusOfTheService, ReportsTheEffectiveConfigurationAndStoresTheSideFlipsOnEveryCall) {
  // Replaces the fixture's runner with one that holds no strategy, so the strategies' part of the
  // record is made of fallbacks while the service's part is real.
  runner = std::make_unique<StrategyRunner>(settings, *service);
  // Starts from an empty object, so the equality at the end can hold only if status() has written
  // the statistics.
  store->set_meta("whale_side_flip_stats", Json::object());
  const Json status = runner->status();
  EXPECT_EQ(key_list(status), expected_status_keys());
  EXPECT_EQ(status["dry_run"], true);
  // 100.0 is the service's configured value; the runner's own fallback would have been 1000.0.
  EXPECT_EQ(status["paper_trading_initial_balance"], 100.0);
  // False, not null, shows that the real configuration carries this key.
  EXPECT_EQ(status["discovery_enabled"], false);
  EXPECT_EQ(status["tracked_wallets"], nullptr);
  EXPECT_EQ(status["tracked_wallets_manual"], Json::array());
  EXPECT_EQ(status["dust_cleanup_count"], 0);
  EXPECT_EQ(status["whale_side_flip_stats"]["total_flips"], 0);
  // The stored statistics and the reported ones must be the same, so a reader of the store sees
  // what the record said.
  EXPECT_EQ(store->get_meta("whale_side_flip_stats"), status["whale_side_flip_stats"]);
}

}  // namespace
}  // namespace quillmoor::app
