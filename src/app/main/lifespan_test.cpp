// The lifespan with fake services: the order of the start-up, the task set,
// the user feed after the derivation, the portfolio check, the catalog
// refresh on the test clock, and a shutdown that reaches the closes whatever
// fails or hangs before them.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "app/log_capture_test_util.hpp"
#include "app/main/main.hpp"
#include "platform/loop.hpp"
#include "platform/testing/manual_clock.hpp"

namespace quillmoor::app {
namespace {

using Texts = std::vector<std::string>;
// Drives a real Lifespan over fakes that write their calls into one shared journal, so the order
// across services can be compared with a plain list. The fixture wires the fakes into the parts; a
// test sets their flags, builds its own Lifespan from them and runs startup() and then shutdown()
// on the loop. The fake loops hang until a cancel or a release, which gives the shutdown something
// to end. What the lifespan logs is captured and compared by level.
constexpr int INFO = 20, WARNING = 30, ERROR = 40;

// What the fakes did, in order.
struct Journal {
  Texts events;
  void add(std::string e) { events.push_back(std::move(e)); }
};

// Waits (on real time) until cancelled; with `stubborn`, a cancel is caught
// and the wait goes on until release().
platform::Task<void> wait_for_cancel(bool stubborn, const std::shared_ptr<std::atomic<bool>>& released) {
  for (;;) {
    bool cancelled = false;
    try {
      // Real time keeps this wait out of a manual clock, so the catalog test sees only the refresh
      // loop's sleep as pending.
      auto waiting = platform::real_sleep_for(std::chrono::milliseconds(5));
      co_await std::move(waiting);
    } catch (...) {
      if (!stubborn) throw;
      cancelled = true;
    }
    // A co_await is not allowed inside a handler, hence the flag. Without the reset the coroutine
    // stays marked as cancelled and its next wait would throw at once.
    if (cancelled) co_await boost::asio::this_coro::reset_cancellation_state();
    if (released->load()) co_return;
  }
}

// A loop whose run() lasts until it is cancelled or released; stop() only records the call and
// does not end it. It serves directly as the dust cleanup and, held as a member, inside the runner
// and the poller.
class FakeLoop : public BackgroundLoop {
 public:
  FakeLoop(Journal& j, std::string name) : j_(j), name_(std::move(name)) {}
  platform::Task<void> run() override {
    j_.add(name_ + ".run");
    auto waiting = wait_for_cancel(stubborn, released);
    co_await std::move(waiting);
  }
  void stop() override {
    j_.add(name_ + ".stop");
    if (stop_error) throw std::runtime_error(*stop_error);
  }
  // Read once when run() begins, so it must be set before the start-up.
  bool stubborn = false;
  std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::string> stop_error;

 protected:
  Journal& j_;
  std::string name_;
};

// Hands run() and stop() to its FakeLoop, so the tests steer it through loop_, and records close()
// itself.
class FakeRunner : public StrategyRunnerService {
 public:
  explicit FakeRunner(Journal& j) : loop_(j, "runner"), j_(j) {}
  platform::Task<void> run() override { return loop_.run(); }
  void stop() override { loop_.stop(); }
  platform::Task<void> close() override {
    j_.add("runner.close");
    co_return;
  }
  void set_telegram_notifier(std::shared_ptr<TelegramNotifier>) override {}
  FakeLoop loop_;

 private:
  Journal& j_;
};

class FakePoller : public TelegramPollerService {
 public:
  explicit FakePoller(Journal& j) : loop_(j, "poller") {}
  platform::Task<void> run() override { return loop_.run(); }
  void stop() override { loop_.stop(); }
  platform::Task<void> send_message(std::string) override { co_return; }
  FakeLoop loop_;
};

// Its stop() fails every time, so each shutdown here also shows that errors of the parallel closes
// are dropped and the other closes still run.
class FakeRisk : public RiskMonitorSwitch {
 public:
  explicit FakeRisk(Journal& j) : j_(j) {}
  void start() override {
    j_.add("risk.start");
    if (at_start) at_start();
  }
  platform::Task<void> stop() override {
    j_.add("risk.stop");
    throw std::runtime_error("risk stop failed");
    // Never reached, but it makes the function a coroutine, so the error comes out when the task
    // is awaited and not at the call.
    co_return;
  }
  std::function<void()> at_start;

 private:
  Journal& j_;
};

// The alert service: it can build a user feed once the settings hold the
// order-book API credentials.
class FakeService : public ServiceLifecycle {
 public:
  // Shares the fixture's Settings with the lifespan, so credentials written by the derivation are
  // seen here without being passed.
  FakeService(Journal& j, Settings& s) : j_(j), s_(s) {}
  bool _ensure_user_ws_manager() override {
    j_.add("service.ensure_user_feed");
    if (user_feed || !s_.ziva_api_key || !s_.ziva_api_secret || !s_.ziva_api_passphrase) return false;
    user_feed = true;
    return true;
  }
  platform::Task<void> start_market_feed() override {
    j_.add("market_feed.start");
    co_return;
  }
  platform::Task<bool> start_user_feed() override {
    // Without a feed nothing is recorded, so the missing event is what a test checks.
    if (user_feed) j_.add("user_feed.start");
    co_return user_feed;
  }
  bool is_dry_run() const override { return dry_run; }
  platform::Task<Json> portfolio_status() override {
    j_.add("service.portfolio_status");
    if (!snapshot) throw std::runtime_error("snapshot unavailable");
    co_return *snapshot;
  }
  platform::Task<void> close() override {
    j_.add("service.close");
    co_return;
  }
  bool user_feed = false;
  // A dry run by default, which keeps the portfolio check out of the tests that do not ask for it.
  bool dry_run = true;
  std::optional<Json> snapshot;

 private:
  Journal& j_;
  Settings& s_;
};

// Holds one set of fakes for a whole test, so a test that loops over cases must reset what the
// case before left. The catalog refresh stays unset here, and no refresh task runs unless a test
// sets it.
class LifespanTest : public ::testing::Test {
 protected:
  LifespanTest() {
    parts.settings = &settings;
    parts.service = service;
    parts.risk_controller = risk;
    parts.strategy_runner = runner;
    parts.telegram_poller = poller;
    parts.dust_cleanup_task = dust;
    // Plays the derivation and writes into the same Settings the service reads. The journal text
    // carries the force flag, so a start without a forced derivation would fail the order check.
    parts.ensure_clob_api_credentials = [this](Settings& s, bool force) -> platform::Task<bool> {
      journal.add(force ? "derive(force)" : "derive");
      if (!derivable) co_return false;
      s.ziva_api_key = "k";
      s.ziva_api_secret = "s";
      s.ziva_api_passphrase = "p";
      co_return true;
    };
  }
  ~LifespanTest() override {
    // Whatever a test left hanging ends here.
    for (auto* loop : {&runner->loop_, &poller->loop_, dust.get()}) loop->released->store(true);
  }

  void run_startup_and_shutdown(Lifespan& lifespan) {
    platform::run_until_complete([](Lifespan& l) -> platform::Task<void> {
      auto starting = l.startup();
      co_await std::move(starting);
      // The tasks start once the start-up gives the loop back.
      auto pause = platform::real_sleep_for(std::chrono::milliseconds(5));
      co_await std::move(pause);
      auto stopping = l.shutdown();
      co_await std::move(stopping);
    }(lifespan));
  }

  testing::NamedLogCapture logs{{"app.main"}};
  Settings settings;
  // Declared before the fakes, which keep references to it and to the settings, so both outlive
  // them at teardown.
  Journal journal;
  bool derivable = false;
  std::shared_ptr<FakeService> service = std::make_shared<FakeService>(journal, settings);
  std::shared_ptr<FakeRisk> risk = std::make_shared<FakeRisk>(journal);
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>(journal);
  std::shared_ptr<FakePoller> poller = std::make_shared<FakePoller>(journal);
  std::shared_ptr<FakeLoop> dust = std::make_shared<FakeLoop>(journal, "dust");
  LifespanParts parts;
};

TEST_F(LifespanTest, StartsInOrderWithThePollerOnlyWhenABotTokenIsSet) {
  struct Case {
    const char* name;
    std::optional<std::string> token;
    Texts tasks;
  };
  const Case cases[] = {
      {"no token", std::nullopt, {"strategy_runner", "dust_cleanup"}},
      {"empty token", std::string(), {"strategy_runner", "dust_cleanup"}},
      {"token", std::string("123:abc"), {"telegram_poller", "strategy_runner", "dust_cleanup"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    journal.events.clear();
    logs.clear();
    settings.telegram_bot_token = c.token;
    Lifespan lifespan(parts);
    // Optional, so a start hook that never ran differs from one that saw an empty list.
    std::optional<Texts> tasks_at_risk_start;
    std::optional<Texts> log_at_risk_start;
    risk->at_start = [&] {
      tasks_at_risk_start = lifespan.task_names();
      log_at_risk_start = logs.messages(INFO);
    };
    run_startup_and_shutdown(lifespan);

    // The tasks exist and the line is logged before the risk monitor starts.
    EXPECT_EQ(tasks_at_risk_start, c.tasks);
    EXPECT_EQ(log_at_risk_start, (Texts{"Starting background services..."}));
    const bool with_poller = c.tasks.size() == 3;
    Texts expected = {"derive(force)", "service.ensure_user_feed"};
    // Each task runs as it is started, up to its first wait.
    if (with_poller) expected.push_back("poller.run");
    for (const char* e : {"runner.run", "dust.run", "risk.start", "market_feed.start"}) expected.push_back(e);
    // The poller is stopped whether or not it ran.
    expected.push_back("poller.stop");
    for (const char* e : {"runner.stop", "dust.stop"}) expected.push_back(e);
    // The journal is cut after the part with a fixed order: 10 events with a token, 9 without. The
    // three closes after it are sorted before they are compared.
    EXPECT_EQ(Texts(journal.events.begin(), journal.events.begin() + static_cast<long>(expected.size())), expected);
    // The three closes run at once, in no fixed order.
    Texts closes(journal.events.begin() + static_cast<long>(expected.size()), journal.events.end());
    std::sort(closes.begin(), closes.end());
    EXPECT_EQ(closes, (Texts{"risk.stop", "runner.close", "service.close"}));
    EXPECT_TRUE(lifespan.task_names().empty());
    EXPECT_EQ(logs.messages(INFO), (Texts{"Starting background services...", "Shutdown complete."}));
    // The risk monitor's failing stop is dropped, not logged.
    EXPECT_TRUE(logs.messages(ERROR).empty());
  }
}

TEST_F(LifespanTest, UserFeedIsBuiltAndStartedForCredentialsDerivedAtStartUp) {
  for (bool derivable_now : {true, false}) {
    SCOPED_TRACE(derivable_now);
    journal.events.clear();
    // The first case leaves a feed behind, and with it the second would start one without
    // credentials.
    service->user_feed = false;
    derivable = derivable_now;
    // One missing credential is enough to refuse a feed, so the other two may stay from the case
    // before.
    settings.ziva_api_key.reset();
    Lifespan lifespan(parts);
    platform::run_until_complete(lifespan.startup());
    const Texts events = journal.events;
    platform::run_until_complete(lifespan.shutdown());
    Texts expected = {"derive(force)", "service.ensure_user_feed", "runner.run", "dust.run", "risk.start",
                      "market_feed.start"};
    if (derivable_now) expected.push_back("user_feed.start");
    EXPECT_EQ(events, expected);
  }
}

TEST_F(LifespanTest, PortfolioCheckOnlyLiveWithWalletAndNeverStopsTheStartUp) {
  // 12.5 + 7.25 = 19.75: the sum is expected both for a net worth of 0 and for none at all.
  const std::string line = "Startup portfolio check: net_worth=19.750000 USDC, available=12.500000 USDC, "
                           "positions=7.250000 USDC";
  struct Case {
    const char* name;
    bool dry_run;
    bool funder;
    std::optional<Json> snapshot;
    Texts info;
    Texts warnings;
  };
  const Case cases[] = {
      {"net worth zero", false, true,
       Json{{"available_balance_usdc", 12.5}, {"total_position_size", 7.25}, {"net_worth", 0}}, {line}, {}},
      {"net worth missing", false, true, Json{{"available_balance_usdc", 12.5}, {"total_position_size", 7.25}},
       {line}, {}},
      {"net worth given, figures as text", false, true,
       Json{{"available_balance_usdc", "1.5"}, {"total_position_size", nullptr}, {"net_worth", 3}},
       {"Startup portfolio check: net_worth=3.000000 USDC, available=1.500000 USDC, positions=0.000000 USDC"}, {}},
      {"snapshot fails", false, true, std::nullopt, {}, {"Startup portfolio check failed: snapshot unavailable"}},
      {"a figure that is no number", false, true, Json{{"available_balance_usdc", Json::array({1})}}, {},
       {"Startup portfolio check failed: available_balance_usdc is not a number: [1]"}},
      {"dry run", true, true, Json{{"net_worth", 1}}, {}, {}},
      {"no funder", false, false, Json{{"net_worth", 1}}, {}, {}},
  };
  settings.ziva_private_key = "0x" + std::string(64, '1');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    service->dry_run = c.dry_run;
    service->snapshot = c.snapshot;
    settings.ziva_funder = c.funder ? std::optional<std::string>("0xfunder") : std::nullopt;
    Lifespan lifespan(parts);
    platform::run_until_complete(lifespan.startup());
    Texts info = logs.messages(INFO);
    EXPECT_EQ(info.front(), "Starting background services...");
    // The dry run and no funder cases hold a usable net worth, so a check that ran in them would
    // leave a line here.
    EXPECT_EQ(Texts(info.begin() + 1, info.end()), c.info);
    EXPECT_EQ(logs.messages(WARNING), c.warnings);
    platform::run_until_complete(lifespan.shutdown());
  }
}

TEST_F(LifespanTest, FailingStopStillReachesTheClosesAndEndsWithShutdownComplete) {
  // With a token the poller's loop really runs, so the empty task list at the end shows that its
  // cancel worked although its stop() threw.
  settings.telegram_bot_token = "123:abc";
  poller->loop_.stop_error = "poller stop failed";
  Lifespan lifespan(parts);
  run_startup_and_shutdown(lifespan);
  // One line only: the risk monitor's stop fails as well, but among the closes, where errors are
  // dropped.
  EXPECT_EQ(logs.messages(ERROR), (Texts{"Unexpected error during shutdown: poller stop failed"}));
  for (const char* e : {"runner.stop", "dust.stop", "runner.close", "risk.stop", "service.close"})
    EXPECT_NE(std::find(journal.events.begin(), journal.events.end(), e), journal.events.end()) << e;
  EXPECT_EQ(logs.messages(INFO).back(), "Shutdown complete.");
  EXPECT_TRUE(lifespan.task_names().empty());
}

TEST_F(LifespanTest, TaskIgnoringItsCancelIsLeftRunningAfterTheBound) {
  runner->loop_.stubborn = true;
  Lifespan lifespan(parts);
  lifespan.task_wait_seconds = 0.05;
  platform::run_until_complete([](Lifespan& l, FakeRunner& r, Journal& j) -> platform::Task<void> {
    auto starting = l.startup();
    co_await std::move(starting);
    auto stopping = l.shutdown();
    co_await std::move(stopping);
    // The shutdown went on without it: the closes ran, the task still runs.
    EXPECT_EQ(l.task_names(), (Texts{"strategy_runner"}));
    EXPECT_NE(std::find(j.events.begin(), j.events.end(), "service.close"), j.events.end());
    // The loop sees this at its next wake, and the wait below lasts until the registry has dropped
    // the task, so it does not outlive the lifespan.
    r.loop_.released->store(true);
    while (!l.task_names().empty()) {
      auto pause = platform::real_sleep_for(std::chrono::milliseconds(1));
      co_await std::move(pause);
    }
  }(lifespan, *runner, journal));
  EXPECT_EQ(logs.messages(INFO).back(), "Shutdown complete.");
}

TEST_F(LifespanTest, CatalogRefreshRunsHourlyAfterEachAttemptAndEndsOnCancel) {
  platform::testing::ManualClock clock;
  platform::testing::ClockOverride use_clock(clock);
  int attempts = 0;
  std::vector<double> attempted_at;
  parts.refresh_model_catalog = [&](std::shared_ptr<StateStore>) -> platform::Task<void> {
    attempted_at.push_back(clock.monotonic());
    // Only the first attempt fails, which gives one warning and two refreshed lines for three
    // attempts.
    if (++attempts == 1) throw std::runtime_error("catalog unreachable");
    co_return;
  };
  Lifespan lifespan(parts);
  // The captures live in the lambda object, a temporary that lasts until the end of the full
  // statement, so they are there for the whole run.
  platform::run_until_complete([&]() -> platform::Task<void> {
    auto starting = lifespan.startup();
    co_await std::move(starting);
    // The pending sleep is part of the condition, as the shutdown must come while the loop sleeps
    // after attempt 3 and not before that sleep begins.
    auto three = platform::testing::run_sleeps_until(clock, [&] { return attempts == 3 && clock.pending_sleeps() == 1; });
    EXPECT_TRUE(co_await std::move(three));
    EXPECT_TRUE(lifespan.refresh_running());
    // Shut down during the sleep: the refresh ends at its cancel.
    auto stopping = lifespan.shutdown();
    co_await std::move(stopping);
  }());
  EXPECT_FALSE(lifespan.refresh_running());
  EXPECT_EQ(clock.pending_sleeps(), 0u);
  EXPECT_EQ(attempted_at, (std::vector<double>{attempted_at[0], attempted_at[0] + 3600, attempted_at[0] + 7200}));
  // Three entries for two full sleeps: the third was begun and then cut short by the cancel.
  EXPECT_EQ(clock.sleep_history(), (std::vector<double>{3600, 3600, 3600}));
  EXPECT_EQ(logs.messages(WARNING), (Texts{"OpenRouter model catalog refresh failed: catalog unreachable"}));
  Texts refreshed;
  for (const auto& m : logs.messages(INFO))
    if (m == "Refreshed OpenRouter model catalog cache.") refreshed.push_back(m);
  EXPECT_EQ(refreshed.size(), 2u);
}

}  // namespace
}  // namespace quillmoor::app
