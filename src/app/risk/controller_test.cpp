// The global risk controller: counting, exposure, the position limits and the
// monitor, against the recording alert-service fake and a real state store.
#include "app/risk/controller.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/clock_driver_test_util.hpp"
#include "app/config.hpp"
#include "app/log_capture_test_util.hpp"
#include "app/service_fakes_test_util.hpp"
#include "app/state/state.hpp"
#include "app/state/test_util.hpp"
#include "platform/tasks.hpp"
#include "platform/testing/manual_clock.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app {
namespace {

using platform::value::dump_json;
using platform::value::parse_json;
using Texts = std::vector<std::string>;
constexpr int WARNING = 30;

Position position(std::string slug, std::string outcome, double size, double value) {
  return Position("0xw", size, 0.5, size * 0.5, value, 0.0, 0.0, 0.5, "T", std::move(slug), "1", "e",
                  std::move(outcome), std::nullopt);
}

class RiskControl : public state_testing::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    store = StateStore::open("data/state.json");
    service = std::make_unique<testing::FakeAlertService>(store);
    cfg.risk_monitor_interval_seconds = 0;
    controller = std::make_unique<GlobalRiskController>(cfg, *service);
  }
  void TearDown() override {
    controller.reset();
    service.reset();
    store.reset();
    StateTest::TearDown();
  }
  void pass() { platform::run_until_complete(controller->update_exposure()); }
  std::string status() const { return dump_json(controller->get_status()); }
  // Runs the loop (the monitor with it) until `done` holds.
  void run_until(std::function<bool()> done) { testing::run_clocked_until(clock, std::move(done)); }

  platform::testing::ManualClock clock;
  platform::testing::ClockOverride clock_guard{clock};
  testing::NamedLogCapture logs{{"app.risk.controller"}};
  std::shared_ptr<StateStore> store;
  std::unique_ptr<testing::FakeAlertService> service;
  Settings cfg;
  std::unique_ptr<GlobalRiskController> controller;
};

TEST_F(RiskControl, BeforeAnyPassEveryLimitedSourceIsAdmittedAndListedWithZero) {
  EXPECT_EQ(status(), R"({"total_exposure": 0.0, "position_counts": {}})");
  EXPECT_TRUE(controller->can_open_position("wallet-copy"));
  EXPECT_TRUE(controller->can_open_position("whale-trading"));
  EXPECT_TRUE(controller->can_open_position("manual"));
  EXPECT_EQ(status(), R"({"total_exposure": 0.0, "position_counts": {"wallet-copy": 0, "whale-trading": 0}})");
}

TEST_F(RiskControl, PassCountsPositionsOfSizeAndValueAtLeastACentBySource) {
  store->set_all_managed_positions(parse_json(R"({
      "a:YES": {"market_slug": "a", "source": "whale_monitor"},
      "b:YES": {"market_slug": "b", "source": ""},
      "d:No": {"market_slug": "d", "outcome": "No", "source": "wallet-copy"},
      "e:YES": "not a record",
      "tiny:YES": {"market_slug": "tiny", "source": "wallet-copy"}})"));
  service->resolved_keys["d:NO"] = "d:No";
  service->dry_run = true;
  service->paper_positions = {position("a", "Yes", 2, 1.1),       position("b", "Yes", 2, 2.2),
                              position("d", "No", 2, 3.3),        position("tiny", "Yes", 0.005, 4),
                              position("tiny", "Yes", 9, 0.009),  position("tiny", "Yes", 9, 0),
                              position("tiny", "Yes", 0, 5)};
  pass();
  EXPECT_EQ(service->open_position_requests, std::vector<bool>{true});
  ASSERT_EQ(service->refreshes.size(), 1u);
  ASSERT_TRUE(service->refreshes[0]);
  EXPECT_EQ(service->refreshes[0]->size(), 7u);  // the whole list, unfiltered
  // A fetch that succeeded: the pass may prune the records of closed positions.
  EXPECT_EQ(service->refresh_completeness, std::vector<PositionsCompleteness>{PositionsCompleteness::complete});
  EXPECT_EQ(status(),
            R"({"total_exposure": 6.6, "position_counts": {"whale-monitor": 1, "manual": 1, "wallet-copy": 1}})");

  // Live: the wallet's positions; the smallest counted position, and a
  // record that is no map or no record at all count as manual.
  service->dry_run = false;
  service->gateway.positions = {position("e", "Yes", 0.01, 0.01), position("f", "Yes", 1, 1)};
  pass();
  EXPECT_EQ(service->open_position_requests, (std::vector<bool>{true, false}));
  EXPECT_EQ(status(), R"({"total_exposure": 1.01, "position_counts": {"manual": 2}})");

  // Nothing open: the figures empty until positions are seen again.
  service->gateway.positions.clear();
  pass();
  EXPECT_EQ(status(), R"({"total_exposure": 0.0, "position_counts": {}})");
}

TEST_F(RiskControl, PositionLimits) {
  store->set_all_managed_positions(parse_json(R"({
      "c1:YES": {"source": "wallet-copy"}, "c2:YES": {"source": "wallet-copy"},
      "w1:YES": {"source": "whale-trading"}, "w2:YES": {"source": "whale-trading"},
      "w3:YES": {"source": "whale-trading"}, "w4:YES": {"source": "whale-trading"}})"));
  service->dry_run = false;
  for (const char* slug : {"c1", "c2", "w1", "w2", "w3", "w4"}) service->gateway.positions.push_back(position(slug, "Yes", 1, 1));
  pass();

  const std::string undefined = "Max open positions for strategy type '{}' not defined in settings. Allowing trade.";
  auto warning_for = [&](const std::string& s) {
    std::string w = undefined;
    return w.replace(w.find("{}"), 2, s);
  };
  struct Case {
    std::string name;
    std::int64_t copy_limit;
    std::string source;
    bool admitted;
    Texts warnings;
  } cases[] = {
      {"copy at its limit", 2, "wallet-copy", false, {}},
      {"copy below its limit", 3, "wallet-copy", true, {}},
      {"underscore spelling", 2, "wallet_copy", false, {}},
      {"limit 0 refuses", 0, "wallet-copy", false, {}},
      {"limit -1 admits with a warning", -1, "wallet-copy", true, {warning_for("wallet-copy")}},
      {"whale: 4 of 5", 2, "whale-trading", true, {}},
      {"manual always, silently", 0, "manual", true, {}},
      {"a source without a setting", 0, "webhook", true, {warning_for("webhook")}},
      {"case kept", 0, "Wallet-Copy", true, {warning_for("Wallet-Copy")}},
      {"\"copy\" names the copy setting", 0, "copy", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    cfg.max_open_copy_positions = c.copy_limit;
    EXPECT_EQ(controller->can_open_position(c.source), c.admitted);
    EXPECT_EQ(controller->can_open_position(c.source), c.admitted);  // nothing changes between passes
    EXPECT_EQ(logs.messages(WARNING), (c.warnings.empty() ? Texts{} : Texts{c.warnings[0], c.warnings[0]}));
  }
  EXPECT_EQ(status(),
            R"({"total_exposure": 6.0, "position_counts": {"wallet-copy": 2, "whale-trading": 4, "copy": 0}})");
}

TEST_F(RiskControl, BuysInFlightCountUntilAPassListsTheirPosition) {
  store->set_all_managed_positions(parse_json(R"({
      "c1:YES": {"source": "wallet-copy"}, "c2:YES": {"source": "wallet-copy"}})"));
  service->dry_run = false;
  service->gateway.positions = {position("c1", "Yes", 1, 1)};
  pass();
  cfg.max_open_copy_positions = 2;
  auto admits = [&] { return controller->can_open_position("wallet-copy"); };

  // One listed and one admitted: the limit of 2 is reached.
  const std::uint64_t first = controller->buy_admitted("wallet-copy");
  EXPECT_FALSE(admits());
  // Ended without an order: its place is free again.
  controller->buy_ended(first, std::nullopt);
  EXPECT_TRUE(admits());

  // Placed: it counts while the wallet data does not list it yet.
  controller->buy_ended(controller->buy_admitted("wallet_copy"), "c2:YES");
  EXPECT_FALSE(admits());
  pass();
  EXPECT_FALSE(admits());
  // Listed: counted by the pass alone, not twice.
  service->gateway.positions.push_back(position("c2", "Yes", 1, 1));
  pass();
  EXPECT_EQ(status(), R"({"total_exposure": 2.0, "position_counts": {"wallet-copy": 2}})");
  cfg.max_open_copy_positions = 3;
  EXPECT_TRUE(admits());

  // Placed and never listed: let go after BUY_IN_FLIGHT_SECONDS.
  controller->buy_ended(controller->buy_admitted("wallet-copy"), "c3:YES");
  EXPECT_FALSE(admits());
  clock.advance(GlobalRiskController::BUY_IN_FLIGHT_SECONDS - 1);
  pass();
  EXPECT_FALSE(admits());
  clock.advance(1);
  pass();
  EXPECT_TRUE(admits());

  // Sources without a limit keep no count.
  EXPECT_EQ(controller->buy_admitted("manual"), 0u);
  EXPECT_EQ(controller->buy_admitted("webhook"), 0u);
  cfg.max_open_copy_positions = -1;
  EXPECT_EQ(controller->buy_admitted("wallet-copy"), 0u);
}

TEST_F(RiskControl, FailedPassesLeaveTheFiguresAndTheMonitorGoesOn) {
  service->dry_run = false;
  service->gateway.positions = {position("a", "Yes", 1, 1.5)};
  controller->start();
  controller->start();  // one monitor
  EXPECT_EQ(controller->_task->size(), 1u);
  run_until([&] { return service->refreshes.size() >= 1; });
  const std::string first = R"({"total_exposure": 1.5, "position_counts": {"manual": 1}})";
  EXPECT_EQ(status(), first);

  // The positions cannot be read ("unknown"), then the refresh fails.
  service->gateway.failure = "Wallet data unavailable for 0xf: timed out";
  const int calls = service->gateway.calls;
  run_until([&] { return service->gateway.calls >= calls + 2; });
  service->gateway.failure.reset();
  service->refresh_failure = "refresh broke";
  const std::size_t refreshes = service->refreshes.size();
  run_until([&] { return service->refreshes.size() >= refreshes + 2; });
  EXPECT_EQ(status(), first);
  const Texts warnings = logs.messages(WARNING);
  ASSERT_GE(warnings.size(), 3u);
  EXPECT_EQ(warnings.front(), "Risk monitor pass failed: Wallet data unavailable for 0xf: timed out");
  EXPECT_EQ(warnings.back(), "Risk monitor pass failed: refresh broke");

  // A good pass again.
  service->refresh_failure.reset();
  service->gateway.positions.push_back(position("b", "Yes", 1, 2));
  run_until([&] { return dump_json(controller->get_status()) != first; });
  EXPECT_EQ(status(), R"({"total_exposure": 3.5, "position_counts": {"manual": 2}})");

  // stop() cancels without waiting; the monitor then ends; start() makes a new one.
  platform::run_until_complete(controller->stop());
  EXPECT_FALSE(controller->_running);
  run_until([&] { return controller->_task->size() == 0; });
  const int stopped_at = service->gateway.calls;
  controller->start();
  run_until([&] { return service->gateway.calls > stopped_at; });
  platform::run_until_complete(controller->stop());
  run_until([&] { return controller->_task->size() == 0; });
}

// Whatever the setting holds (a value set in code, one an older version
// stored), the monitor pauses at least a second between two passes: an
// interval of 0 would otherwise ask the wallet-data service without end.
TEST_F(RiskControl, TheMonitorPausesAtLeastASecondWhateverTheIntervalHolds) {
  const struct {
    double interval;
    double pause;
  } cases[] = {{0.0, 1.0}, {-1.0, 1.0}, {std::nan(""), 1.0}, {0.001, 1.0}, {2.5, 2.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    cfg.risk_monitor_interval_seconds = c.interval;
    const std::size_t before = service->refreshes.size();
    const double started = clock.monotonic();
    controller->start();
    run_until([&] { return service->refreshes.size() >= before + 3; });  // two pauses
    const double took = clock.monotonic() - started;
    EXPECT_GE(took, 2 * c.pause);
    EXPECT_LT(took, 2 * c.pause + 0.5);
    platform::run_until_complete(controller->stop());
    run_until([&] { return controller->_task->size() == 0; });
  }
}

}  // namespace
}  // namespace quillmoor::app
