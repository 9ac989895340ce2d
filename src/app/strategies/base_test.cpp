// The base strategy's interruptible sleep (on the test clock) and helpers.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "app/log_capture_test_util.hpp"
#include "app/service_fakes_test_util.hpp"
#include "app/strategies/base.hpp"
#include "app/strategies/test_util.hpp"
#include "platform/loop.hpp"
#include "platform/tasks.hpp"
#include "platform/testing/env_guard.hpp"
#include "platform/testing/manual_clock.hpp"

namespace quillmoor::app::strategies {
namespace {

using platform::testing::ManualClock;

// Tests the base strategy's sleep without real waiting, then a few of its helpers. The fixture
// spawns the sleep as a task and, in the same coroutine, plays the manual clock's sleeps until the
// task has filled the shared answer. Cases change the running flag or the runtime config from a
// callback that runs in the middle of a chunk, so they show when the sleep notices. The answer,
// the chunk lengths, the time passed and the log lines are then compared.
platform::Task<void> sleep_into(BaseStrategy* strategy, double total, std::optional<std::string> key,
                                std::optional<bool>* answer) {
  // The key is moved on, and the answer is written only once the sleep is over, which is what the
  // driving side waits for.
  auto sleeping = strategy->_sleep_interruptible(total, std::move(key));
  *answer = co_await std::move(sleeping);
}

class BaseStrategyTest : public ::testing::Test {
 protected:
  struct Slept {
    bool answer = false;
    std::vector<double> chunks;
    double elapsed = 0;
  };

  // Sleeps on the loop; at_chunk(n) runs once the n-th chunk (from 1) has
  // begun, before the clock moves past it.
  Slept sleep(double total, std::optional<std::string> key = std::nullopt, std::function<void(int)> at_chunk = {}) {
    // Several cases share one clock, so the history is emptied here and elapsed is taken as a
    // difference from start.
    clock.clear_sleep_history();
    const double start = clock.monotonic();
    // Having a value is the signal that the sleep has ended, whichever bool it holds.
    std::optional<bool> answer;
    int chunk = 0;
    // A coroutine keeps its parameters in its own frame but not its lambda's captures, so
    // everything it needs is passed in.
    auto driving = [](BaseStrategy* strategy, ManualClock* clock, double total, std::optional<std::string> key,
                      std::optional<bool>* answer, int* chunk, std::function<void(int)> at_chunk) -> platform::Task<void> {
      // Lives in the coroutine's frame, so the spawned sleep has its registry for as long as the
      // clock is being played.
      platform::TaskRegistry tasks;
      tasks.spawn("sleep", sleep_into(strategy, total, std::move(key), answer));
      auto playing = platform::testing::run_sleeps_until(*clock, [answer] { return answer->has_value(); },
                                                         [chunk, at_chunk](double) {
                                                           ++*chunk;
                                                           // Calling an empty std::function throws, and most
                                                           // cases give no callback.
                                                           if (at_chunk) at_chunk(*chunk);
                                                         });
      const bool ended = co_await std::move(playing);
      EXPECT_TRUE(ended);
    };
    platform::run_until_complete(driving(&strategy, &clock, total, std::move(key), &answer, &chunk, std::move(at_chunk)));
    EXPECT_TRUE(answer.has_value());
    // The expectation above does not stop the function, so value_or keeps the result defined when
    // no answer came.
    return {answer.value_or(false), clock.sleep_history(), clock.monotonic() - start};
  }

  // Members are built in this order and destroyed in reverse: the override refers to the clock,
  // and the strategy is handed settings and service, so each must come after what it uses.
  ManualClock clock;
  platform::testing::ClockOverride use_clock{clock};
  Settings settings;
  app::testing::FakeAlertService service;
  testing::PlainStrategy strategy{settings, service};
  app::testing::NamedLogCapture logs{{"app.strategies.base"}};
};

// True means that no config change cut the sleep short, so a zero total, a strategy that is not
// running and a stop on the way all answer true. With ten seconds and a stop in the second chunk,
// that chunk still runs to its end and 2 + 2 = 4 seconds pass.
TEST_F(BaseStrategyTest, SleepRunsInChunksOfTwoSecondsWhileRunning) {
  struct Case {
    const char* name;
    bool running;
    double total;
    std::function<void(int)> at_chunk;
    std::vector<double> chunks;
  };
  const std::vector<Case> cases = {
      {"zero", true, 0, {}, {}},
      {"negative", true, -3, {}, {}},
      {"not running", false, 5, {}, {}},
      {"five seconds", true, 5, {}, {2, 2, 1}},
      {"stopped in the second chunk of ten", true, 10,
       [this](int n) {
         if (n == 2) strategy.running = false;
       },
       {2, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each case, since an earlier one may have left the strategy stopped.
    strategy.running = c.running;
    const Slept slept = sleep(c.total, std::nullopt, c.at_chunk);
    EXPECT_TRUE(slept.answer);
    EXPECT_EQ(slept.chunks, c.chunks);
    // The clock must have moved by the chunks and nothing more, for example 2 + 2 + 1 = 5.
    double sum = 0;
    for (double chunk : c.chunks) sum += chunk;
    EXPECT_DOUBLE_EQ(slept.elapsed, sum);
  }
  EXPECT_TRUE(logs.lines().empty());
}

// The watched value is compared after a chunk with the one from before the sleep. A change in the
// first chunk of five seconds leaves 5 - 2 = 3.0 in the message; one in the third leaves 0.0 and
// still answers false.
TEST_F(BaseStrategyTest, AWatchedSettingThatChangesEndsTheSleepAfterItsChunk) {
  struct Case {
    const char* name;
    Json initial;  // the config's "watched" before the sleep; null: absent
    std::function<void(Json&, int)> change;
    bool answer;
    std::vector<double> chunks;
    std::vector<std::string> debug;
  };
  const std::vector<Case> cases = {
      {"absent throughout", nullptr, [](Json&, int) {}, true, {2, 2, 1}, {}},
      {"added in the first chunk", nullptr,
       [](Json& c, int n) {
         if (n == 1) c["watched"] = 7;
       },
       false, {2}, {"Config change detected for 'watched' (None \u2192 7), interrupting sleep with 3.0s remaining"}},
      {"changed and changed back within a chunk", "a",
       [](Json& c, int n) {
         // Both writes fall inside one chunk, so the value at its end equals the first one and the
         // change goes unseen.
         if (n != 1) return;
         c["watched"] = "b";
         c["watched"] = "a";
       },
       true, {2, 2, 1}, {}},
      {"changed in the last chunk", "a",
       [](Json& c, int n) {
         if (n == 3) c["watched"] = "b";
       },
       false, {2, 2, 1}, {"Config change detected for 'watched' (a \u2192 b), interrupting sleep with 0.0s remaining"}},
      {"an equal value is no change", 1.5,
       [](Json& c, int n) {
         if (n == 2) c["watched"] = 1.5;
       },
       true, {2, 2, 1}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    service.runtime_config = Json::object();
    // A null initial leaves the key out altogether instead of storing a null.
    if (!c.initial.is_null()) service.runtime_config["watched"] = c.initial;
    strategy.running = true;
    const Slept slept = sleep(5, "watched", [&](int n) { c.change(service.runtime_config, n); });
    EXPECT_EQ(slept.answer, c.answer);
    EXPECT_EQ(slept.chunks, c.chunks);
    // The whole list is compared, so cases without a change also require that no message was
    // logged.
    EXPECT_EQ(logs.messages(10), c.debug);
  }
}

TEST_F(BaseStrategyTest, HelpersAnswerForTheStrategysOwnServiceAndSettings) {
  // The expected stamp ends in +00:00, so the zone is fixed and the host's own setting cannot
  // alter it.
  platform::testing::ZoneGuard utc("UTC0");
  const Json payload = {{"a", 1}, {"local_timestamp", "old"}};
  // An old local_timestamp is replaced in the returned object while the payload passed in keeps
  // its own. The expected time is 1700000000 seconds after the epoch.
  EXPECT_EQ(strategy._stamp_signal(payload), (Json{{"a", 1}, {"local_timestamp", "2023-11-14T22:13:20+00:00"}}));
  EXPECT_EQ(payload["local_timestamp"], "old");

  service.balance = 25.0;
  // A balance equal to the amount asked for is enough.
  auto enough = platform::run_until_complete(strategy._check_sufficient_balance(25.0));
  EXPECT_EQ(enough, (std::pair<bool, std::optional<double>>{true, 25.0}));
  // The balance of 25.0 is still set and would cover 1.0, so the false comes from the failure, and
  // no balance is reported with it.
  service.balance_failure = "balance service down";
  auto unknown = platform::run_until_complete(strategy._check_sufficient_balance(1.0));
  EXPECT_EQ(unknown, (std::pair<bool, std::optional<double>>{false, std::nullopt}));

  // Blanks around the address and mixed case check that the wallet comes back trimmed and in lower
  // case.
  settings.ziva_funder = " 0xAbCdEf0123456789abcdef0123456789ABCDEF01 ";
  // With the gateway failing, the call still returns the wallet and gives an empty set of events.
  service.gateway.failure = "positions down";
  auto [wallets, events] = platform::run_until_complete(strategy._get_account_related_context());
  EXPECT_EQ(wallets, (std::set<std::string>{"0xabcdef0123456789abcdef0123456789abcdef01"}));
  EXPECT_TRUE(events.empty());
}

TEST(MissingOrderbook, TheRejectionTextSaysTheBookIsGone) {
  // The near misses matter here: "404 Not Found" alone is not enough, nor is a failed market
  // resolution without a 404, but the two together are.
  const struct {
    // Held as Json so that null and false can be passed too; both must answer false.
    Json reason;
    bool gone;
  } cases[] = {
      {"No orderbook exists for the requested token id", true},
      {"ZivaApiException[status_code=404, error_message=orderbook not found]", true},
      {"Market resolution failed: 404 Not Found", true},
      {"404 for the requested token id", true},
      {"404 Not Found", false},
      {"market resolution failed: timeout", false},
      {"the order book is gone (404)", false},  // "order book" with a blank does not count
      {"", false},
      {nullptr, false},
      {false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason.dump());
    EXPECT_EQ(BaseStrategy::_is_missing_orderbook_failure(c.reason), c.gone);
  }
}

}  // namespace
}  // namespace quillmoor::app::strategies
