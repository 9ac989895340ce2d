// The trade notice: golden texts, and the rules of each line as tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "app/service/pipeline_test_util.hpp"
#include "platform/testing/env_guard.hpp"

namespace quillmoor::app {
namespace {

using service_testing::PipelineTest;
using NoticeLines = std::vector<std::string>;

using NoticeZone = platform::testing::ZoneGuard;

// Drives `_notify_trade_event` through the fixture's service and checks the text that reaches the
// recording notifier. `notice` sends one trade and hands back its whole text, and `line` cuts a
// single labelled line out of that text, so a table row can check one rule without repeating the
// full message. `accepted` and `closing` build the two inputs, the result and the closing alert,
// with defaults that a test replaces only where its rule depends on them.
class TradeNotice : public PipelineTest {
 protected:
  // The text sent for the trade, or none.
  std::optional<std::string> notice(const QuillmoorAlert& alert, const ExecutionResult& result, bool dry_run = true) {
    // One test sends several notices through the same notifier, so earlier texts must go before
    // the count below means anything.
    notifier->sent.clear();
    run(service->_notify_trade_event(alert, result, dry_run));
    if (notifier->sent.empty()) return std::nullopt;
    EXPECT_EQ(notifier->sent.size(), 1u);
    return notifier->sent[0];
  }
  // The line of the notice that begins with `label`.
  std::string line(const QuillmoorAlert& alert, const ExecutionResult& result, const std::string& label) {
    const std::string text = notice(alert, result).value_or("");
    // The leading newline ties the label to the start of a line. The title line has none before it
    // and so cannot be found this way.
    std::size_t at = text.find("\n" + label);
    if (at == std::string::npos) return "(no line)";
    at += 1 + label.size();
    // On the last line no newline follows: `find` gives npos, the count becomes huge, and `substr`
    // stops at the end of the text.
    return text.substr(at, text.find('\n', at) - at);
  }
  static ExecutionResult accepted(Json details = Json::object(), std::optional<std::string> order_id = "o-1",
                                  std::string reason = "Order filled: o-1") {
    return ExecutionResult{true, std::move(reason), std::move(order_id), std::move(details)};
  }
  // The 4.0 shares are the alert's own size, which wins over a share size in the details or
  // metadata.
  static QuillmoorAlert closing(std::string source = "webhook", Json metadata = Json::object()) {
    QuillmoorAlert a = sell(std::move(source), "s1", 4.0);
    a.metadata = std::move(metadata);
    return a;
  }

  // The Time line carries the local offset, so the zone is pinned for each test; otherwise the
  // golden texts would depend on the machine.
  NoticeZone utc{"UTC0"};
};

TEST_F(TradeNotice, GoldenTexts) {
  const ExecutionResult paper = accepted(
      Json{{"event_slug", "rain-event"}, {"market_slug", "will-it-rain"}, {"usd_size", 5.0}, {"share_size", 12.5}},
      "paper-1700000000000", "Paper trade recorded. No real order was placed.");
  QuillmoorAlert paper_buy = buy("webhook", "s1");
  // Without this reset the alert's own share size, if it has one, would hide the 12.5 from the
  // details.
  paper_buy.share_size.reset();
  EXPECT_EQ(notice(paper_buy, paper),
            "Position OPEN (PAPER)\n"
            "Source: webhook\n"
            "Event: https://razezozide.com/event/rain-event\n"
            "USD Size: 5.0\n"
            "Share Size: 12.5\n"
            "Order ID: paper-1700000000000\n"
            "Time: 2023-11-14T22:13:20+00:00");

  // Same instant as above, shown five and a half hours ahead: 22:13:20 becomes 03:43:20 on the
  // next day. This guard is destroyed before the fixture's, so the zones unwind in reverse order.
  NoticeZone kolkata("Asia/Kolkata");
  // A null `pnl` counts as absent, so `realized_pnl` is used and -3.456 is shown as -3.46. With no
  // event slug the link falls back to the market.
  const ExecutionResult live =
      accepted(Json{{"market_slug", "will-it-rain"}, {"pnl", nullptr}, {"realized_pnl", -3.456}}, "0xabc");
  EXPECT_EQ(notice(closing("wallet-copy", {{"mirrored_close", true}}), live, false),
            "Position CLOSE(LIVE)\n"
            "Source: wallet-copy\n"
            "Close by: mirror-exit\n"
            "Event: https://razezozide.com/market/will-it-rain\n"
            "USD Size: N/A\n"
            "Share Size: 4.0\n"
            "PnL: $-3.46\n"
            "Order ID: 0xabc\n"
            "Time: 2023-11-15T03:43:20+05:30");
}

TEST_F(TradeNotice, Sizes) {
  // A null in `details` or `metadata` means the key is left out. The source is chosen before it is
  // parsed: "abc" is given, so it wins over the metadata's 3.0 and then shows N/A as no number.
  struct Case {
    std::optional<double> own;
    Json details, metadata;
    std::string shown;
  } cases[] = {
      {25, nullptr, nullptr, "25.0"},
      {12.3456789, nullptr, nullptr, "12.345679"},
      {0.5, nullptr, nullptr, "0.5"},
      {0.00005, nullptr, nullptr, "5e-05"},
      {1e16, nullptr, nullptr, "1e+16"},
      {0, 5.0, nullptr, "N/A"},  // the alert's own 0 wins
      {-2, nullptr, nullptr, "N/A"},
      {std::nullopt, "12.5", nullptr, "12.5"},
      {std::nullopt, "abc", 3.0, "N/A"},
      {std::nullopt, nullptr, 7, "7.0"},
      {std::nullopt, 0, "2", "2.0"},  // a zero is not given
      {std::nullopt, nullptr, nullptr, "N/A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown + " from " + c.details.dump() + " / " + c.metadata.dump());
    QuillmoorAlert alert = buy("webhook", "s1", "will-it-rain", c.own);
    if (!c.metadata.is_null()) alert.metadata["usd_size"] = c.metadata;
    Json details = Json::object();
    if (!c.details.is_null()) details["usd_size"] = c.details;
    EXPECT_EQ(line(alert, accepted(details), "USD Size: "), c.shown);
  }
  // The share size follows the same rules from its own keys.
  QuillmoorAlert sold = closing();
  // `closing` sets 4.0 shares, which would win over the "3.25" text expected here.
  sold.share_size.reset();
  EXPECT_EQ(line(sold, accepted({{"share_size", "3.25"}}), "Share Size: "), "3.25");
}

TEST_F(TradeNotice, ProfitAndLoss) {
  // Profit is chosen by presence, not truthiness as sizes are: a 0 in `pnl` is shown as +0.00 and
  // hides the realized loss, while null passes on to the next source. The sign survives rounding,
  // so -0.001 gives -0.00.
  struct Case {
    Json details;
    Json estimated;  // metadata "estimated_pnl"
    std::string shown;
  } cases[] = {
      {{{"pnl", 0}, {"realized_pnl", -3.456}}, nullptr, "$+0.00"},
      {{{"pnl", nullptr}, {"realized_pnl", -3.456}}, nullptr, "$-3.46"},
      {{{"pnl", 12.345}}, nullptr, "$+12.35"},
      {{{"pnl", -0.5}}, nullptr, "$-0.50"},
      {{{"pnl", -0.001}}, nullptr, "$-0.00"},
      {{{"pnl", " 2.5 "}}, nullptr, "$+2.50"},
      {{{"pnl", "abc"}}, 1.0, "N/A"},
      {{{"pnl", ""}}, 1.0, "N/A"},  // an empty text is used, and is no number
      {Json::object(), 1.5, "$+1.50"},
      {Json::object(), nullptr, "N/A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.details.dump() + " / " + c.estimated.dump());
    Json metadata = Json::object();
    if (!c.estimated.is_null()) metadata["estimated_pnl"] = c.estimated;
    EXPECT_EQ(line(closing("webhook", metadata), accepted(c.details), "PnL: "), c.shown);
  }
  // An open never shows a profit line.
  const std::string open = notice(buy(), accepted({{"pnl", 5}})).value_or("");
  EXPECT_EQ(open.find("PnL"), std::string::npos);
  // Six newlines make seven lines: title, source, event, two sizes, order id and time. A close
  // adds its "Close by" and "PnL" lines.
  EXPECT_EQ(std::count(open.begin(), open.end(), '\n'), 6);
}

TEST_F(TradeNotice, CloseByLinkAndOrderId) {
  const ExecutionResult paper = accepted(Json::object(), "p-1", "Paper trade recorded. No real order was placed.");
  // The rows walk down the precedence: the metadata's reason, `close_trigger`, `trigger`, a word
  // derived from the flags or source, then the result's reason. When both flags are set,
  // `risk_monitor` is tested first and wins.
  struct CloseBy {
    std::string source;
    Json metadata;
    std::string shown;
  } close_by[] = {
      {"risk-monitor", {{"reason", " stop hit "}, {"close_trigger", "tp"}, {"risk_monitor", true}}, "stop hit"},
      {"webhook", {{"close_trigger", " tp "}, {"trigger", "x"}}, "tp"},
      {"webhook", {{"close_trigger", ""}, {"trigger", "x"}}, "x"},
      {"risk-monitor", {{"risk_monitor", true}, {"mirrored_close", true}}, "risk-monitor"},
      {"wallet-copy", {{"mirrored_close", true}}, "mirror-exit"},
      {"whale-trading", {{"mirrored_close", 1}}, "whale-exit-mirror"},
      {"manual-close", Json::object(), "manual"},
      {"webhook", {{"mirrored_close", false}}, "Paper trade recorded. No real order was placed."},
  };
  for (const auto& c : close_by) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(line(closing(c.source, c.metadata), paper, "Close by: "), c.shown);
  }
  // Metadata, result reason and source are all empty here, so no candidate is left.
  EXPECT_EQ(line(closing(""), accepted(Json::object(), "o", ""), "Close by: "), "N/A");

  // A slug of blanks trims to empty, so the link moves on to the market. Reserved characters are
  // escaped, so "rain event/2?x" stays one path segment instead of opening a subpath or a query.
  struct Link {
    std::string name;
    Json details;
    Json metadata_event;
    std::optional<std::string> alert_slug;
    std::string shown;
  } links[] = {
      {"metadata event only", Json::object(), "rain-event", "will-it-rain",
       "https://razezozide.com/event/rain-event"},
      {"blank event slug", {{"event_slug", "   "}}, nullptr, "will-it-rain",
       "https://razezozide.com/market/will-it-rain"},
      {"details' market first", {{"market_slug", "from-details"}}, nullptr, "will-it-rain",
       "https://razezozide.com/market/from-details"},
      {"neither", Json::object(), nullptr, std::nullopt, "N/A"},
      {"one path segment", {{"event_slug", "rain event/2?x"}}, nullptr, std::nullopt,
       "https://razezozide.com/event/rain%20event%2F2%3Fx"},
  };
  for (const auto& c : links) {
    SCOPED_TRACE(c.name);
    QuillmoorAlert alert = buy();
    // Assigned even when empty, to remove the slug `buy` may have set; the "neither" row needs an
    // alert without one.
    alert.market_slug = c.alert_slug;
    if (!c.metadata_event.is_null()) alert.metadata["event_slug"] = c.metadata_event;
    EXPECT_EQ(line(alert, accepted(c.details), "Event: "), c.shown);
  }

  EXPECT_EQ(line(buy(), accepted(Json::object(), ""), "Order ID: "), "N/A");
  // The result's id must be absent, or the default "o-1" would win. The empty `order_id` is
  // skipped, and the spaces stay because ids, unlike slugs, are not trimmed.
  EXPECT_EQ(line(buy(), accepted({{"order_id", ""}, {"orderID", " x-9 "}}, std::nullopt), "Order ID: "), " x-9 ");
  EXPECT_EQ(line(buy(""), accepted({}, std::nullopt), "Source: "), "N/A");
}

TEST_F(TradeNotice, SentOnlyForAcceptedResultsAndNeverRaised) {
  EXPECT_EQ(notice(buy(), ExecutionResult{false, "no", std::nullopt, Json::object()}), std::nullopt);
  service->set_telegram_notifier(nullptr);
  EXPECT_EQ(notice(buy(), accepted()), std::nullopt);
  // Having no notifier is a normal setup, so skipping the notice must not log anything.
  EXPECT_TRUE(service_warnings().empty());
  // A notifier with nowhere to send is not handed a text.
  service->set_telegram_notifier(notifier);
  notifier->receiving = false;
  EXPECT_EQ(notice(buy(), accepted()), std::nullopt);
  notifier->receiving = true;

  // A failing send: one warning, and the pipeline still answers its result.
  service->set_telegram_notifier(notifier);
  notifier->failure = "no connection";
  // Goes through the whole pipeline rather than the notice alone, to show that the exception from
  // the send ends inside `_notify_trade_event` and leaves the accepted result unchanged.
  const ExecutionResult result = process(buy("webhook", "n1"));
  EXPECT_TRUE(result.accepted);
  EXPECT_EQ(service_warnings(),
            NoticeLines{"Telegram trade notification failed: no connection"});
}

}  // namespace
}  // namespace quillmoor::app
