// Signal messages and their Telegram notices with de-duplication.
#include <gtest/gtest.h>

#include "app/config.hpp"
#include "app/log_capture_test_util.hpp"
#include "app/service_fakes_test_util.hpp"
#include "app/state/state.hpp"
#include "app/state/test_util.hpp"
#include "app/utils/utils.hpp"
#include "platform/loop.hpp"
#include "platform/testing/manual_clock.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app {
namespace {

using platform::run_until_complete;
using platform::value::parse_json;

TEST(FormatSignalMessage, Layouts) {
  // Each row holds signal type, payload and expected text. The rows cover the truthiness of
  // "accepted" (0 is false, "yes" and [1] are true), the dropped lines for null and "", an ignored
  // extra field, a number printed as text, and the case-sensitive type.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"copy", R"({"accepted": true, "market_slug": "will-it-rain", "outcome": "YES", "reason": "tracked wallet"})",
       "Copy Signal (ACCEPTED)\nMarket: will-it-rain\nOutcome: YES\nReason: tracked wallet"},
      {"whale", "{}", "Unknown Signal (SKIPPED)"},
      {"copy", R"({"accepted": true, "reason": ""})", "Copy Signal (ACCEPTED)"},
      {"copy", R"({"market_slug": "m", "reason": null, "extra": 1})", "Copy Signal (SKIPPED)\nMarket: m"},
      {"copy", R"({"accepted": 0, "outcome": "NO"})", "Copy Signal (SKIPPED)\nOutcome: NO"},
      {"copy", R"({"accepted": "yes", "reason": 2.5})", "Copy Signal (ACCEPTED)\nReason: 2.5"},
      {"Copy", R"({"accepted": [1]})", "Unknown Signal (ACCEPTED)"},
  };
  for (const auto& [type, payload, expected] : cases) {
    // Adds the payload to a failure's output, since all rows share one assertion.
    SCOPED_TRACE(payload);
    EXPECT_EQ(_format_signal_message(type, parse_json(payload)), expected);
  }
}

class SignalNotices : public state_testing::StateTest {
 protected:
  // The base fixture is set up before the store is opened, and the store exists before the service
  // that receives it. The notifier is a plain pointer to a fixture member, which a test may set to
  // null.
  void SetUp() override {
    StateTest::SetUp();
    store = StateStore::open("data/state.json");
    service = std::make_unique<testing::FakeAlertService>(store);
    service->notifier = &notifier;
    s.cooldown_seconds = 60;
  }
  // Releases in the reverse order of set-up: the service first, then the store it was given, and
  // the base fixture last.
  void TearDown() override {
    service.reset();
    store.reset();
    StateTest::TearDown();
  }

  // Runs the coroutine to its end, so assertions after the call see the finished send and mark.
  // The payload is fixed; tests vary only the configuration and the key.
  void notify(const Json& config, std::optional<std::string> key) {
    run_until_complete(_notify_signal_if_enabled(s, *service, config, "copy",
                                                 parse_json(R"({"accepted": true, "market_slug": "m"})"), key));
  }
  bool marked(const std::string& key) const { return store->_read()["timestamps"].contains(key); }

  // The clock must be declared before the override built on it: members are constructed in this
  // order and destroyed in reverse, so the override never outlives its clock.
  platform::testing::ManualClock clock{1'700'000'000.0};
  platform::testing::ClockOverride installed{clock};
  std::shared_ptr<StateStore> store;
  std::unique_ptr<testing::FakeAlertService> service;
  testing::FakeNotifier notifier;
  Settings s;
  const Json on = parse_json(R"({"telegram_notify_signals": true})");
};

TEST_F(SignalNotices, SwitchOffOrNoNotifierSendsNothing) {
  app::testing::NamedLogCapture logs({"app.utils"});
  // Three ways to be off: the switch is false, the switch is missing, and the configuration is an
  // array, not an object.
  for (const char* config : {R"({"telegram_notify_signals": false})", "{}", "[]"}) {
    notify(parse_json(config), "k");
  }
  EXPECT_TRUE(notifier.sent.empty());
  EXPECT_FALSE(marked("k"));

  // With the switch on, a missing notifier ends the call before the state store is touched, so no
  // key is marked and nothing is logged.
  service->notifier = nullptr;
  notify(on, "k");
  EXPECT_FALSE(marked("k"));
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(SignalNotices, WindowSuppressesRepeatsOfOneKey) {
  notify(on, "copy:m:YES");
  ASSERT_EQ(notifier.sent, (std::vector<std::string>{"Copy Signal (ACCEPTED)\nMarket: m"}));
  EXPECT_TRUE(marked("copy:m:YES"));

  // 59 seconds after the mark is still inside the 60-second window, so the count stays at 1.
  clock.set_time(1'700'000'059.0);
  notify(on, "copy:m:YES");
  EXPECT_EQ(notifier.sent.size(), 1u);
  notify(on, "other-key");  // another key is not held back
  EXPECT_EQ(notifier.sent.size(), 2u);

  // 61 seconds after the first send the key is free again. This also shows that the suppressed
  // attempt at 59 seconds did not renew the mark; otherwise only 2 seconds would have passed and
  // the notice would be held back.
  clock.set_time(1'700'000'061.0);
  notify(on, "copy:m:YES");
  EXPECT_EQ(notifier.sent.size(), 3u);
}

TEST_F(SignalNotices, NoKeyOrNoWindow) {
  notify(on, std::nullopt);
  notify(on, std::nullopt);
  // An empty key counts as no key: it is neither looked up nor marked, so the timestamps stay an
  // empty object.
  notify(on, "");
  EXPECT_EQ(notifier.sent.size(), 3u);
  EXPECT_EQ(store->_read()["timestamps"], Json::object());

  // With a zero window both sends go through at the same clock time, taking the count from 3 to 5,
  // and the key is marked all the same.
  s.cooldown_seconds = 0;
  notify(on, "k");
  notify(on, "k");
  EXPECT_EQ(notifier.sent.size(), 5u);
  EXPECT_TRUE(marked("k"));
}

TEST_F(SignalNotices, BlankMessageIsNotSent) {
  run_until_complete(_notify_telegram(*service, " \n\t", std::string("k"), 60));
  EXPECT_TRUE(notifier.sent.empty());
  EXPECT_FALSE(marked("k"));
  // A message is sent as it is, not trimmed.
  run_until_complete(_notify_telegram(*service, "  hi \n", std::nullopt, 0));
  EXPECT_EQ(notifier.sent, (std::vector<std::string>{"  hi \n"}));
}

TEST_F(SignalNotices, FailedSendIsLoggedAndLeavesKeyUnmarked) {
  app::testing::NamedLogCapture logs({"app.utils"});
  notifier.failure = "chat not found";
  // The send error must end inside the coroutine as a log line, so a failed notice never
  // interrupts its caller.
  EXPECT_NO_THROW(notify(on, "k"));
  EXPECT_FALSE(marked("k"));
  EXPECT_EQ(logs.messages(30), (std::vector<std::string>{"Telegram notification failed: chat not found"}));

  // The clock has not moved since the failure, so this retry succeeds only because the failed send
  // left the key unmarked.
  notifier.failure.reset();
  notify(on, "k");
  EXPECT_EQ(notifier.sent.size(), 1u);
  EXPECT_TRUE(marked("k"));
}

}  // namespace
}  // namespace quillmoor::app
