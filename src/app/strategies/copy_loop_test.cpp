// The copy strategy's loop: which steps a pass runs for the three switches,
// an error in a step, the pauses, a stop during the pause, and the bounded
// pause that lets other tasks run.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/strategies/copy_entry_test_util.hpp"
#include "platform/loop.hpp"

namespace quillmoor::app::strategies {
namespace {

using namespace copy_testing;
using boost::asio::experimental::awaitable_operators::operator&&;

// Drives the strategy's real run() against scripted services and checks which steps leave a mark
// and how far apart the configuration reads fall. The times of those reads stand for the starts of
// the passes, so their differences are the pauses. A test ends the loop either through the hook on
// the configuration read, which run_passes sets, or through a second task that calls stop() beside
// it.
class CopyLoop : public CopyEntryTest {
 protected:
  // Runs the loop until the configuration has been read `passes` times (the
  // pass of that read still runs to its end); the times of the reads.
  std::vector<double> run_passes(std::size_t passes) {
    // The stop comes in the middle of the last pass, after its read and before its steps. As
    // stop() just clears the flag, that pass still runs and pauses, and the while condition then
    // ends the loop: 3 passes give 3 reads.
    scripted->on_config = [this, passes](std::size_t reads) {
      if (reads >= passes) copy->stop();
    };
    run_void(copy->run());
    return scripted->config_reads;
  }
  std::size_t count_lines(const std::string& line) const {
    const Texts all = lines();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
  }
};

TEST_F(CopyLoop, TheSwitchesChooseTheStepsOfAPass) {
  struct Case {
    std::string name;
    bool copy_enabled, mirror, monitor;
    bool scanned, discovered, monitored;
    std::size_t mirror_runs;
  } cases[] = {
      {"all off: nothing", false, false, false, false, false, false, 0},
      {"copying: the scan (whose mirror step returns at once) and discovery", true, false, false, true, true, false, 0},
      {"mirroring only", false, true, false, false, false, false, 1},
      {"the whale monitor only", false, false, true, false, false, true, 0},
      {"copying and mirroring: mirror exits twice", true, true, false, true, true, false, 2},
      {"all on", true, true, true, true, true, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    copy = std::make_unique<CopyTradingStrategy>(settings, *scripted);
    copy->reset_state_on_mode_switch();
    // Without a stamp before the pass, a stamp after it proves that the whale monitor ran.
    copy->_last_whale_monitor_scan_at.reset();
    scripted->balance.reset();  // the scan stops at the balance
    Json config = entry_config();
    config["copy_enabled"] = c.copy_enabled;
    config["mirror_copy_closes"] = c.mirror;
    config["whale_monitor_enabled"] = c.monitor;
    config["discovery_enabled"] = true;
    scripted->runtime_config = config;
    logs.clear();

    run_passes(1);
    EXPECT_EQ(!copy->_last_scan_result.is_null(), c.scanned);
    EXPECT_EQ(copy->_last_discovery_wallet_scan_at.has_value(), c.discovered);
    EXPECT_EQ(copy->_last_whale_monitor_scan_at.has_value(), c.monitored);
    // Both the scan and the loop itself run the mirror exits, which gives 2 when copying and
    // mirroring are on; with mirroring alone just the loop does, which gives 1.
    EXPECT_EQ(count_lines("INFO Checking copy positions for mirror exit"), c.mirror_runs);
    EXPECT_EQ(count_lines("INFO CopyTradingStrategy started."), 1u);
  }
}

TEST_F(CopyLoop, APassPausesTheIntervalAndAnIdlePassFiveSeconds) {
  struct Case {
    std::string name;
    bool mirror;
    Json interval;  // null: the key is absent
    double pause;
  } cases[] = {
      {"idle", false, 10.0, 5.0},
      {"the interval", true, 7.5, 7.5},
      {"absent: 20", true, nullptr, 20.0},
      {"negative: 1", true, -3, 1.0},
      {"a fraction of a second: 1", true, 0.001, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // run_passes hands back every read since the last clear, so the reads of an earlier case would
    // shift the indexes below.
    scripted->config_reads.clear();
    Json config = entry_config();
    config["copy_enabled"] = false;
    config["mirror_copy_closes"] = c.mirror;
    if (c.interval.is_null()) {
      config.erase("wallet_poll_interval_seconds");
    } else {
      config["wallet_poll_interval_seconds"] = c.interval;
    }
    scripted->runtime_config = config;
    const std::vector<double> reads = run_passes(3);
    ASSERT_EQ(reads.size(), 3u);
    // The idle case has an interval of 10 and still expects 5: a turn with no switch on does not
    // look at the interval.
    EXPECT_EQ(reads[1] - reads[0], c.pause);
    EXPECT_EQ(reads[2] - reads[1], c.pause);
  }
}

TEST_F(CopyLoop, AnErrorEndsThePassStepsAndThePauseFollows) {
  Json config = entry_config();
  config["mirror_copy_closes"] = true;
  config["whale_monitor_enabled"] = true;
  scripted->runtime_config = config;
  scripted->bot_position_counts_failure = "counts unavailable";
  const std::vector<double> reads = run_passes(2);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[1] - reads[0], 10.0);
  EXPECT_EQ(count_lines("ERROR Wallet watcher failed: counts unavailable"), 2u);
  // The failure comes in the scan before its own mirror step, and it also keeps the loop from
  // reaching its mirror and monitor steps, hence no line and no stamp.
  EXPECT_EQ(count_lines("INFO Checking copy positions for mirror exit"), 0u);
  EXPECT_FALSE(copy->_last_whale_monitor_scan_at);
  ASSERT_TRUE(copy->_last_scan_result.is_object());
  EXPECT_EQ(copy->_last_scan_result["gate"], "started");  // state written before the error stays
}

TEST_F(CopyLoop, AStopDuringThePauseEndsTheLoopWithoutAnotherPass) {
  Json config = entry_config();
  config["copy_enabled"] = false;
  config["mirror_copy_closes"] = true;
  config["wallet_poll_interval_seconds"] = 30.0;
  scripted->runtime_config = config;
  const double start = platform::now();
  double stopped_at = 0, ended_at = 0;
  auto stopper = [&]() -> platform::Task<void> {
    auto waiting = platform::sleep_seconds(3.0);
    co_await std::move(waiting);
    copy->stop();
    stopped_at = platform::now();
  };
  auto both = [&]() -> platform::Task<void> {
    // The && waits for both tasks, so ended_at is the time when the loop has really returned, not
    // when the stop was asked for.
    auto running = copy->run() && stopper();
    co_await std::move(running);
    ended_at = platform::now();
  };
  run_void(both());
  EXPECT_EQ(scripted->config_reads.size(), 1u);
  EXPECT_EQ(stopped_at - start, 3.0);
  // The pause is 30 seconds and the stop comes after 3, so the sleep has to notice the cleared
  // flag within 2 seconds instead of running out.
  EXPECT_LE(ended_at - stopped_at, 2.0);
}

TEST_F(CopyLoop, AZeroIntervalStillPausesAndOtherTasksRun) {
  Json config = entry_config();
  config["copy_enabled"] = false;
  config["mirror_copy_closes"] = true;  // a pass that never waits on its own
  config["wallet_poll_interval_seconds"] = 0;
  scripted->runtime_config = config;
  int ticks = 0;
  auto other = [&]() -> platform::Task<void> {
    // This task alone ends the loop: if a zero interval did not yield, these sleeps would not
    // finish and the test would hang.
    for (; ticks < 3; ++ticks) {
      auto waiting = platform::sleep_seconds(1.0);
      co_await std::move(waiting);
    }
    copy->stop();
  };
  auto both = [&]() -> platform::Task<void> {
    auto running = copy->run() && other();
    co_await std::move(running);
  };
  run_void(both());
  EXPECT_EQ(ticks, 3);
  const std::vector<double>& reads = scripted->config_reads;
  // Reads fall at 0, 1 and 2 seconds; whether another comes at second 3 depends on which task
  // wakes first.
  ASSERT_GE(reads.size(), 3u);
  for (std::size_t i = 1; i < reads.size(); ++i) EXPECT_EQ(reads[i] - reads[i - 1], 1.0);
}

TEST_F(CopyLoop, ClearingTheMirrorExitTrackingForgetsOnlyTheCloseSignal) {
  copy->_last_close_signal = Json{{"accepted", true}};
  copy->_last_copy_signal = Json{{"accepted", true}};
  store->set_copied_position("m:YES", Json{{"source", "wallet-copy"}});
  copy->clear_mirror_exit_tracking();
  EXPECT_TRUE(copy->get_status()["last_close_signal"].is_null());
  EXPECT_EQ(copy->get_status()["last_copy_signal"], (Json{{"accepted", true}}));
  EXPECT_TRUE(store->get_copied_position("m:YES"));
}

}  // namespace
}  // namespace quillmoor::app::strategies
