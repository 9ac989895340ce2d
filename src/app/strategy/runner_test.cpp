// The strategy runner's lifecycle with fake strategies and with none, and its
// key sets.
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/strategy/test_util.hpp"
#include "platform/loop.hpp"
#include "platform/tasks.hpp"
#include "platform/testing/manual_clock.hpp"
#include "platform/testing/poll.hpp"

namespace quillmoor::app {
namespace {

using strategy_testing::FakeServiceRunnerTest;
using Names = std::vector<std::string>;

// How run() ended.
struct RunEnd {
  // These fields hold what a test may ask about run(): a cancellation sets the flag and leaves the
  // text empty, another exception fills the text, and a plain return leaves both alone.
  bool ended = false;
  bool cancelled = false;
  std::string error;
};

// The runner comes as a raw pointer and must outlive the task, which is why TearDown waits for the
// tasks. The record is shared, so the task and the test can both hold it.
platform::Task<void> run_recorded(StrategyRunner* runner, std::shared_ptr<RunEnd> end) {
  try {
    auto running = runner->run();
    co_await std::move(running);
  } catch (const std::exception& e) {
    // A cancellation arrives as an exception too. It is noted and not thrown on, so this task ends
    // normally.
    if (platform::is_cancellation(e))
      end->cancelled = true;
    else
      end->error = e.what();
  }
  // Set last, after either branch, so a test that waits for it can read the other two fields at
  // once.
  end->ended = true;
}

class RunnerLifecycle : public FakeServiceRunnerTest {
 protected:
  void TearDown() override {
    // Every task ends before the runner and its strategies go.
    if (runner) runner->stop();
    tasks.cancel_all();
    // The registry holds the task of run(), and the runner holds the strategies' tasks under their
    // own names, so both must be seen empty.
    settle([this] { return tasks.size() == 0 && runner->task_names().empty(); });
    FakeServiceRunnerTest::TearDown();
  }
  // Starts run() as the task "strategy_runner" and waits until both
  // strategies run.
  std::shared_ptr<RunEnd> start() {
    auto end = std::make_shared<RunEnd>();
    // The wait counts from here because a test may have journal entries already: with 8 before, it
    // ends at 10.
    const std::size_t before = journal->size();
    tasks.spawn("strategy_runner", run_recorded(runner.get(), end));
    settle([this, before] { return journal->size() == before + 2; });
    return end;
  }
  // Runs the loop (the test clock played) until `done` holds.
  void settle(std::function<bool()> done) {
    EXPECT_TRUE(platform::run_until_complete(platform::testing::run_sleeps_until(clock, std::move(done))));
  }

  platform::testing::ManualClock clock;
  // Declared after the clock it refers to, so it is also destroyed first.
  platform::testing::ClockOverride use_clock{clock};
  platform::TaskRegistry tasks;
};

TEST_F(RunnerLifecycle, StopCancelsTheNamedStrategyTasksAndEndsRun) {
  EXPECT_TRUE(runner->enabled());
  const auto end = start();
  EXPECT_TRUE(runner->running);
  EXPECT_EQ(runner->task_names(), (Names{"strategy_copy", "strategy_whale"}));
  EXPECT_EQ(*journal, (Names{"copy.run", "whale.run"}));

  runner->stop();
  // The flag falls within stop() itself, while run() needs the loop to turn before it ends.
  EXPECT_FALSE(runner->running);
  settle([&] { return end->ended; });
  EXPECT_TRUE(end->cancelled);
  EXPECT_TRUE(end->error.empty());
  EXPECT_TRUE(runner->task_names().empty());
  EXPECT_EQ(*journal, (Names{"copy.run", "whale.run", "copy.stop", "whale.stop"}));
  EXPECT_EQ(logs.messages(20), (Names{"Strategy Orchestrator started. Running sub-strategies..."}));
  EXPECT_EQ(logs.messages(10), (Names{"Strategy Orchestrator task was cancelled"}));
}

TEST_F(RunnerLifecycle, StopBeforeRunStopTwiceAndCloseAfterStop) {
  runner->stop();
  EXPECT_FALSE(runner->running);
  EXPECT_TRUE(runner->task_names().empty());
  runner->stop();
  // close() stops the strategies before it closes them: two stops and this close give three pairs
  // of stop entries, then one pair of close entries.
  platform::run_until_complete(runner->close());
  EXPECT_EQ(*journal, (Names{"copy.stop", "whale.stop", "copy.stop", "whale.stop", "copy.stop", "whale.stop",
                             "copy.close", "whale.close"}));
  EXPECT_TRUE(logs.lines().empty());

  // After a run has ended, a stop cancels nothing again and fails nothing.
  const auto end = start();
  runner->stop();
  settle([&] { return end->ended; });
  runner->stop();
  platform::run_until_complete(runner->close());
  EXPECT_TRUE(end->cancelled);
}

TEST_F(RunnerLifecycle, AFailingStrategyEndsRunWhileTheOtherRunsOn) {
  // Set before start(), since the strategy meets it when it runs. Its run is still journalled, so
  // start() gets its two entries.
  copy->run_failure = "copy loop broke";
  const auto end = start();
  settle([&] { return end->ended; });
  EXPECT_EQ(end->error, "copy loop broke");
  EXPECT_FALSE(end->cancelled);
  EXPECT_FALSE(runner->running);
  // The failed task has left the names; the other strategy is neither stopped nor cancelled by the
  // failure.
  EXPECT_EQ(runner->task_names(), (Names{"strategy_whale"}));
  EXPECT_TRUE(whale->running);
  EXPECT_TRUE(logs.messages(10).empty());

  // run() is over, yet stop() must still reach the task that outlived it.
  runner->stop();
  settle([this] { return runner->task_names().empty(); });
}

TEST_F(RunnerLifecycle, CancellingRunCancelsBothStrategies) {
  const auto end = start();
  tasks.cancel("strategy_runner");
  // The end of run() does not by itself say that the strategies' tasks are gone, so both are
  // waited for.
  settle([&] { return end->ended && runner->task_names().empty(); });
  EXPECT_TRUE(end->cancelled);
  EXPECT_FALSE(runner->running);
  EXPECT_EQ(*journal, (Names{"copy.run", "whale.run"}));  // cancelled, not stopped
  EXPECT_EQ(logs.messages(10), (Names{"Strategy Orchestrator task was cancelled"}));
}

TEST_F(RunnerLifecycle, WithoutStrategiesRunEndsAtOnce) {
  runner = bare_runner();
  EXPECT_TRUE(runner->strategies().empty());
  runner->set_telegram_notifier(std::make_shared<app::testing::FakeNotifier>());
  auto end = std::make_shared<RunEnd>();
  // Driven directly, since start() would wait for two journal entries that no strategy here would
  // write.
  platform::run_until_complete(run_recorded(runner.get(), end));
  EXPECT_TRUE(end->ended);
  EXPECT_FALSE(end->cancelled);
  EXPECT_TRUE(end->error.empty());
  EXPECT_FALSE(runner->running);
  runner->stop();
  platform::run_until_complete(runner->close());
  EXPECT_TRUE(journal->empty());
}

TEST(RunnerKeySets, ListAndNumericKeysAreValidAndApartAndTheStatusKeysKeepTheirOrder) {
  const auto& valid = StrategyRunner::VALID_CONFIG_KEYS();
  const auto& lists = StrategyRunner::LIST_CONFIG_KEYS();
  const auto& numeric = StrategyRunner::NUMERIC_CONFIG_KEYS();
  const auto& status = StrategyRunner::STATUS_CONFIG_KEYS();
  EXPECT_EQ(valid.size(), 99u);
  EXPECT_EQ(lists.size(), 7u);
  EXPECT_EQ(numeric.size(), 62u);
  // Asserted, because the lines below read the first three keys and the last one.
  ASSERT_EQ(status.size(), 76u);
  for (const auto& key : lists) {
    EXPECT_TRUE(valid.count(key)) << key;
    EXPECT_FALSE(numeric.count(key)) << key;
  }
  for (const auto& key : numeric) EXPECT_TRUE(valid.count(key)) << key;
  for (const auto& key : status) EXPECT_TRUE(valid.count(key)) << key;
  // A set drops repeats, so an equal size shows that no status key comes twice.
  EXPECT_EQ(std::set<std::string>(status.begin(), status.end()).size(), 76u);
  EXPECT_EQ((Names(status.begin(), status.begin() + 3)),
            (Names{"tracked_wallets", "tracked_wallets_manual", "wallet_poll_interval_seconds"}));
  EXPECT_EQ(status.back(), "fill_timeout_seconds");
  // Every valid key but the two wallet lists and whale_min_profit_pct is a setting.
  for (const auto& key : valid)
    EXPECT_EQ(Settings::find_key(key) != nullptr,
              key != "tracked_wallets" && key != "tracked_wallets_manual" && key != "whale_min_profit_pct")
        << key;
  for (const char* key : {"tracked_wallets_combined", "tracked_wallets_auto", "tracked_wallets_whale_monitor"})
    EXPECT_FALSE(valid.count(key)) << key;
  // A number setting outside the numeric set, which the sanitiser therefore recognises by the kind
  // of its setting.
  EXPECT_FALSE(numeric.count("copy_min_percent_pnl"));
}

}  // namespace
}  // namespace quillmoor::app
