// The strategies' trade notice (golden texts in two zones, each line's rules)
// and the signal notice.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "app/log_capture_test_util.hpp"
#include "app/service_fakes_test_util.hpp"
#include "app/strategies/base.hpp"
#include "app/strategies/test_util.hpp"
#include "platform/loop.hpp"
#include "platform/testing/env_guard.hpp"
#include "platform/testing/manual_clock.hpp"

namespace quillmoor::app::strategies {
namespace {

using TradeEvent = BaseStrategy::TradeEvent;

// Runs the notice coroutines of a plain strategy to their end against a fake service and notifier,
// then compares the texts the notifier collected. The trade tests go through notice(), which gives
// the whole text, or through lines(), which splits that text and drops the time line. The signal
// test calls the strategy directly. Clock, settings, service and notifier are the fixture's own,
// so a test changes them between calls and the next notice must show the change.
class StrategyNotice : public ::testing::Test {
 protected:
  void SetUp() override { service.notifier = &notifier; }

  // The text sent for the event, or none.
  std::optional<std::string> notice(const TradeEvent& event) {
    // Several calls share one test, so older texts are dropped first; otherwise sent[0] would be
    // the text of an earlier event.
    notifier.sent.clear();
    platform::run_until_complete(strategy._notify_trade_event(event));
    if (notifier.sent.empty()) return std::nullopt;
    // An EXPECT, since the ASSERT form returns without a value and cannot be used in a function
    // that answers one.
    EXPECT_EQ(notifier.sent.size(), 1u);
    return notifier.sent[0];
  }
  // The notice's lines without the last ("Time: ").
  std::vector<std::string> lines(const TradeEvent& event) {
    std::vector<std::string> out;
    // When nothing was sent, the empty text still yields one empty line, which then fails the
    // "Time: " check below instead of passing unnoticed.
    const std::string text = notice(event).value_or("");
    // The bound includes text.size(), so a text ending in a newline gives a last empty piece:
    // "a\n" splits into "a" and "".
    for (std::size_t at = 0; at <= text.size();) {
      // Capping at the text's size ends the loop after the last piece. Uncapped, npos + 1 would
      // wrap to 0 and the split would start over.
      const std::size_t end = std::min(text.find('\n', at), text.size());
      out.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    // The time line depends on clock and zone, so here only its prefix is checked; the golden test
    // compares its value.
    EXPECT_TRUE(!out.empty() && out.back().starts_with("Time: ")) << text;
    if (!out.empty()) out.pop_back();
    return out;
  }
  // The base event of most cases. It leaves the USD size and the order id unset, which is why both
  // show as "N/A" until a case sets them.
  static TradeEvent mirror_close() {
    return {.action = "CLOSE",
            .source = "wallet-copy",
            .market_slug = "will-it-rain",
            .outcome = "YES",
            .share_size = 12.5,
            .pnl = 3.456,
            .reason = "mirror-active-portfolio-exit"};
  }

  // The clock stands before its override, and settings and service before the strategy: members
  // are built in this order and destroyed in reverse, so each outlives what was built from it.
  platform::testing::ManualClock clock;
  platform::testing::ClockOverride use_clock{clock};
  Settings settings;
  app::testing::FakeAlertService service;
  app::testing::FakeNotifier notifier;
  testing::PlainStrategy strategy{settings, service};
  app::testing::NamedLogCapture logs{{"app.strategies.base"}};
};

TEST_F(StrategyNotice, GoldenTextsInTheLocalZone) {
  const std::string close_lines =
      "Position CLOSE(PAPER)\n"
      "Source: wallet-copy\n"
      "Close by: mirror-active-portfolio-exit\n"
      "Event: https://razezozide.com/event/will-it-rain\n"
      "USD Size: N/A\n"
      "Share Size: 12.5\n"
      "PnL: $+3.46\n"
      "Order ID: N/A\n";
  // The first two rows are one instant in two zones, 22:13:20 in UTC and 23:13:20 in Berlin; the
  // third is a summer date, where Berlin's offset is +02:00 instead of +01:00.
  const struct {
    const char* zone;
    double at;
    const char* time;
  } cases[] = {
      {"UTC0", 1'700'000'000, "2023-11-14T22:13:20+00:00"},
      {"Europe/Berlin", 1'700'000'000, "2023-11-14T23:13:20+01:00"},
      {"Europe/Berlin", 1'688'212'800, "2023-07-01T14:00:00+02:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.time);
    // Set before any notice is formatted, and held for one pass, so each row has its own zone.
    platform::testing::ZoneGuard zone(c.zone);
    clock.set_time(c.at);
    service.dry_run = true;
    EXPECT_EQ(notice(mirror_close()), close_lines + "Time: " + c.time);

    service.dry_run = false;
    // The PnL and the reason are given on purpose: an opening shows neither a "PnL" nor a "Close
    // by" line. The switch of dry_run after the first notice also shows that the mode is read at
    // each call.
    EXPECT_EQ(notice({.action = "OPEN",
                      .source = "whale-trading",
                      .market_slug = "will-it-rain",
                      .outcome = "NO",
                      .usd_size = 25,
                      .pnl = 1.0,
                      .reason = "unused",
                      .order_id = "0xabc"}),
              std::string("Position OPEN (LIVE)\n"
                          "Source: whale-trading\n"
                          "Event: https://razezozide.com/event/will-it-rain\n"
                          "USD Size: 25.0\n"
                          "Share Size: N/A\n"
                          "Order ID: 0xabc\n"
                          "Time: ") +
                  c.time);
  }
  // A send that fails leaves a warning under this logger, so no lines means that all six sends
  // went through.
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(StrategyNotice, EachLineFollowsItsRule) {
  struct Case {
    const char* name;
    // Edits a fresh copy of the base close, so a row states only what differs from it.
    std::function<void(TradeEvent&)> change;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"a lower-case action with blanks", [](TradeEvent& e) { e.action = "  close "; },
       {"Position CLOSE(PAPER)", "Source: wallet-copy", "Close by: mirror-active-portfolio-exit",
        "Event: https://razezozide.com/event/will-it-rain", "USD Size: N/A", "Share Size: 12.5", "PnL: $+3.46",
        "Order ID: N/A"}},
      {"an empty action opens", [](TradeEvent& e) { e.action = ""; },
       {"Position OPEN (PAPER)", "Source: wallet-copy", "Event: https://razezozide.com/event/will-it-rain",
        "USD Size: N/A", "Share Size: 12.5", "Order ID: N/A"}},
      {"another action", [](TradeEvent& e) { e.action = " reduce"; },
       {"Position REDUCE (PAPER)", "Source: wallet-copy", "Event: https://razezozide.com/event/will-it-rain",
        "USD Size: N/A", "Share Size: 12.5", "Order ID: N/A"}},
      {"a size of 0 and one of many decimals",
       [](TradeEvent& e) {
         // A size of 0 shows as "N/A", not "0.0", while 12.3456789 is rounded to six decimals,
         // 12.345679.
         e.usd_size = 0;
         e.share_size = 12.3456789;
       },
       {"Position CLOSE(PAPER)", "Source: wallet-copy", "Close by: mirror-active-portfolio-exit",
        "Event: https://razezozide.com/event/will-it-rain", "USD Size: N/A", "Share Size: 12.345679", "PnL: $+3.46",
        "Order ID: N/A"}},
      {"a negative size and a tiny one",
       [](TradeEvent& e) {
         // A negative size is treated like 0. The tiny one keeps its value and is written with an
         // exponent, 5e-05.
         e.usd_size = -2;
         e.share_size = 0.00005;
       },
       {"Position CLOSE(PAPER)", "Source: wallet-copy", "Close by: mirror-active-portfolio-exit",
        "Event: https://razezozide.com/event/will-it-rain", "USD Size: N/A", "Share Size: 5e-05", "PnL: $+3.46",
        "Order ID: N/A"}},
      {"PnL 0 and texts left empty",
       [](TradeEvent& e) {
         // Unlike a size, a PnL of 0 is a real figure and shows as "$+0.00"; only a missing one
         // shows as "N/A".
         e.pnl = 0.0;
         e.source = "";
         e.reason = "";
         e.order_id = "";
       },
       {"Position CLOSE(PAPER)", "Source: N/A", "Close by: N/A", "Event: https://razezozide.com/event/will-it-rain",
        "USD Size: N/A", "Share Size: 12.5", "PnL: $+0.00", "Order ID: N/A"}},
      {"no PnL, no slug",
       [](TradeEvent& e) {
         // A missing reason reads the same as an empty one, and an empty slug gives no link at all
         // rather than a link with nothing after "/event/".
         e.pnl.reset();
         e.reason.reset();
         e.market_slug = "";
       },
       {"Position CLOSE(PAPER)", "Source: wallet-copy", "Close by: N/A", "Event: N/A", "USD Size: N/A",
        "Share Size: 12.5", "PnL: N/A", "Order ID: N/A"}},
      {"a slug is one path segment", [](TradeEvent& e) { e.market_slug = "a b/c?d"; },
       {"Position CLOSE(PAPER)", "Source: wallet-copy", "Close by: mirror-active-portfolio-exit",
        "Event: https://razezozide.com/event/a%20b%2Fc%3Fd", "USD Size: N/A", "Share Size: 12.5", "PnL: $+3.46",
        "Order ID: N/A"}},
      {"a negative PnL", [](TradeEvent& e) { e.pnl = -0.5; },
       {"Position CLOSE(PAPER)", "Source: wallet-copy", "Close by: mirror-active-portfolio-exit",
        "Event: https://razezozide.com/event/will-it-rain", "USD Size: N/A", "Share Size: 12.5", "PnL: $-0.50",
        "Order ID: N/A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TradeEvent event = mirror_close();
    c.change(event);
    EXPECT_EQ(lines(event), c.lines);
  }
}

TEST_F(StrategyNotice, NoNotifierSendsNothingAndAFailedSendIsOneWarning) {
  // Without a notifier the coroutine returns before it builds a text, so there is neither a
  // message nor a warning.
  service.notifier = nullptr;
  EXPECT_EQ(notice(mirror_close()), std::nullopt);
  EXPECT_TRUE(logs.lines().empty());

  service.notifier = &notifier;
  notifier.failure = "chat unreachable";
  // That this call returns at all shows that the send's error stays inside the coroutine; it would
  // otherwise come out of run_until_complete.
  EXPECT_EQ(notice(mirror_close()), std::nullopt);
  EXPECT_EQ(logs.messages(30), (std::vector<std::string>{"Telegram trade notification failed: chat unreachable"}));
}

TEST_F(StrategyNotice, SignalNoticesFollowTheRuntimeSwitch) {
  const Json payload = {{"accepted", true}, {"market_slug", "will-it-rain"}, {"outcome", "YES"}};
  // The same strategy and payload are used with the switch off and then on, so the switch has to
  // be read at each call, not kept from construction.
  service.runtime_config = {{"telegram_notify_signals", false}};
  platform::run_until_complete(strategy._notify_signal_if_enabled("copy", payload));
  EXPECT_TRUE(notifier.sent.empty());

  service.runtime_config = {{"telegram_notify_signals", true}};
  platform::run_until_complete(strategy._notify_signal_if_enabled("copy", payload));
  EXPECT_EQ(notifier.sent, (std::vector<std::string>{"Copy Signal (ACCEPTED)\nMarket: will-it-rain\nOutcome: YES"}));
}

}  // namespace
}  // namespace quillmoor::app::strategies
