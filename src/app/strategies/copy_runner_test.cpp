// The copy strategy's discovery, manual statistics and whale monitor driven
// through the strategy runner, as the dashboard's routes call it, against the
// fake wallet-data peer: the answers, the runner's status and the stores.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "app/state/state.hpp"
#include "app/strategies/copy_scan_test_util.hpp"
#include "app/strategy/strategy.hpp"
#include "platform/loop.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::strategies {
namespace {

using namespace copy_testing;

class CopyThroughRunner : public CopyScanTest {
 protected:
  void SetUp() override {
    CopyScanTest::SetUp();
    store = StateStore::open("data/state.json");
    routed = std::make_unique<app::testing::FakeAlertService>(store);
    routed->other_gateway = gateway.get();
    Json config = base_config();
    config["discovery_leaderboard_category"] = "SPORTS";
    routed->runtime_config = config;
    copy = std::make_shared<TestCopyStrategy>(settings, *routed);
    runner = std::make_unique<StrategyRunner>(settings, *routed, copy);
  }
  void TearDown() override {
    runner.reset();
    copy.reset();
    routed.reset();
    store.reset();
    CopyScanTest::TearDown();
  }

  std::shared_ptr<StateStore> store;
  std::unique_ptr<app::testing::FakeAlertService> routed;
  std::shared_ptr<TestCopyStrategy> copy;
  std::unique_ptr<StrategyRunner> runner;
};

TEST_F(CopyThroughRunner, DiscoveryAndTheWhaleMonitorAnswerThroughTheRunner) {
  const std::string found = wallet_n(1), whale = wallet_n(2);
  passing(found);
  board("SPORTS/MONTH", Json::array({board_row(found, 2e6, 2e7)}));
  EXPECT_EQ(run(runner->trigger_wallet_discovery_scan()),
            (Json{{"ok", true}, {"last_discovery_wallet_scan_at", 1700000000}}));
  Json status = runner->status();
  ASSERT_TRUE(status.contains("tracked_wallets_combined"));
  ASSERT_EQ(status["tracked_wallets_combined"].size(), 1u);
  EXPECT_EQ(status["tracked_wallets_combined"][0]["proxy_wallet"], found);
  EXPECT_EQ(status["tracked_wallets_combined"][0]["tracking_source"], "discovery");
  EXPECT_EQ(copy->_state->get_meta("tracked_wallets_auto").size(), 1u);

  // Every board failing: the error reaches the runner's caller, the list stays.
  board("SPORTS/MONTH", json("{}", 500));
  clock.advance(60);
  EXPECT_EQ(gateway_testing::text_of(error_of(runner->trigger_wallet_discovery_scan())),
            "Leaderboard unavailable for every category.");
  EXPECT_EQ(copy->_state->get_meta("tracked_wallets_auto").size(), 1u);

  // Adding a wallet by hand refreshes its statistics (the fake service's
  // configuration stands for the one the real service reads from the store).
  passing(whale);
  routed->runtime_config["tracked_wallets_manual"] = Json::array({whale});
  runner->add_manual_wallet(whale);
  run([&]() -> platform::Task<Json> {
    auto refreshing = runner->refresh_manual_wallet_stats();
    co_await std::move(refreshing);
    co_return Json();
  }());
  EXPECT_TRUE(copy->_state->get_meta("tracked_wallets_manual_stats").contains(whale));

  // The whale monitor, with the monitor switched off: the scan still runs.
  copy->_monitor_state->set_meta("records", Json{{whale, Json{{"status", "monitoring"}}}});
  EXPECT_EQ(run(runner->trigger_whale_monitor_scan(std::nullopt)),
            (Json{{"ok", true}, {"last_scan_at", 1700000060}}));
  status = runner->status();
  ASSERT_TRUE(status.contains("whale_monitor"));
  EXPECT_EQ(status["whale_monitor"]["last_scan_at"], 1700000060);
  EXPECT_EQ(status["whale_monitor"]["monitoring_count"], 1);
  status = run(runner->delete_whale_monitor_wallet(whale));
  EXPECT_EQ(status["whale_monitor"]["records"], Json::array());
  status = run(runner->clear_whale_monitor());
  EXPECT_TRUE(status["whale_monitor"]["last_scan_at"].is_null());
}

}  // namespace
}  // namespace quillmoor::app::strategies
