// The alert pipeline's live branch: with a scripted order executor on the
// test clock, and end to end through the real gateway, order executor and
// user feed against fake peers on loopback.
#include <gtest/gtest.h>

#include <cmath>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/credentials/credentials.hpp"
#include "app/log_capture_test_util.hpp"
#include "app/main/main.hpp"
#include "app/service/pipeline_test_util.hpp"
#include "app/state/state.hpp"
#include "clob_client/exceptions.hpp"
#include "app/user_ws_manager.hpp"
#include "clob_client/endpoints.hpp"
#include "clob_client/testing/clob_fixture.hpp"
#include "clob_client/testing/fake_clob.hpp"
#include "platform/error.hpp"
#include "platform/net/errors.hpp"
#include "platform/testing/fake_ws_server.hpp"
#include "platform/testing/manual_clock.hpp"
#include "platform/testing/poll.hpp"
#include "platform/tasks.hpp"
#include "platform/value/number.hpp"

namespace quillmoor::app {
namespace {

using platform::value::dump_json;
using platform::value::parse_json;
using clob_client::testing::FakeAnswer;
using service_testing::LiveEndToEnd;
using service_testing::order_result;
using service_testing::PipelineTest;
using service_testing::ScriptedExecutor;
using LiveTexts = std::vector<std::string>;
namespace net = platform::net;

// An order call the exchange answered with `status` and `body`, as the
// order-book client raises it.
std::exception_ptr answered(int status, const std::string& body) {
  return std::make_exception_ptr(clob_client::ZivaApiException(
      clob_client::HttpAnswer{status, body},
      std::make_exception_ptr(net::HTTPStatusError("HTTP status " + std::to_string(status), status, body))));
}
// An order call whose exchange failed with the transport's `error`.
template <class E>
std::exception_ptr unanswered(E error) {
  return std::make_exception_ptr(
      clob_client::ZivaApiException("Request exception!", std::make_exception_ptr(std::move(error))));
}
const std::string MISMATCH = R"({"error": "order_version_mismatch"})";

class LiveBranch : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    settings.dry_run = false;
    auto e = std::make_shared<ScriptedExecutor>(service->executor);
    orders = e.get();
    service->order_executor = std::move(e);
  }

  // Metadata requests that resolved a market (search or path).
  std::size_t market_lookups() const {
    std::size_t n = 0;
    for (const auto& r : meta.requests()) n += r.path.rfind("/markets", 0) == 0;
    return n;
  }
  // Processes the alert while the clock moves to the end of each pause it
  // takes (`at_pause` runs inside the pause).
  ExecutionResult process_clocked(QuillmoorAlert alert, std::function<void(double)> at_pause = {}) {
    std::optional<ExecutionResult> result;
    auto processing = [&]() -> platform::Task<void> {
      auto answering = service->process_alert(std::move(alert));
      result = co_await std::move(answering);
    };
    platform::TaskRegistry tasks;
    tasks.spawn("alert", processing());
    EXPECT_TRUE(run(platform::testing::run_sleeps_until(clock, [&] { return tasks.size() == 0; }, at_pause)));
    EXPECT_TRUE(result.has_value());
    return result.value_or(ExecutionResult{false, "no answer", std::nullopt, Json::object()});
  }

  ScriptedExecutor* orders = nullptr;
};

TEST_F(LiveBranch, OrderRequestCarriesTheMarketAndTheAlert) {
  orders->outcomes = {order_result(OrderStatus::filled, "0xabc"), order_result(OrderStatus::filled, "0xdef"),
                      order_result(OrderStatus::filled, "0x123")};
  QuillmoorAlert alert = buy("webhook", "s1");
  alert.outcome_name = "Yes";
  alert.metadata["wallet"] = "0xfeed";
  const ExecutionResult bought = process(alert);
  EXPECT_EQ(dump_json(orders->requests.at(0).to_json()),
            dump_json(parse_json(R"({"market_slug": "will-it-rain", "outcome": "YES", "outcome_name": "Yes",
                "side": "BUY", "usd_size": 5.0, "share_size": null, "order_type": "FOK", "source": "webhook",
                "source_id": "s1", "metadata": {"wallet": "0xfeed"}, "wait_for_fill": true,
                "fill_timeout_seconds": 60.0, "question": "Question of will-it-rain?",
                "token_id": "will-it-rain-1", "condition_id": "0xc1"})")));
  // Without wallet key and funder the live balance is unknown: no balance gate.
  EXPECT_FALSE(bought.details.contains("available_balance_usdc"));
  EXPECT_EQ(bought.details["fill_timeout_seconds"], 60.0);

  // A sell names shares only; a fill time-out of 0 becomes 15 s.
  settings.fill_timeout_seconds = 0;
  const ExecutionResult sold = process(sell("webhook", "s2", 4.0));
  EXPECT_EQ(orders->requests.at(1).usd_size, std::nullopt);
  EXPECT_EQ(orders->requests.at(1).share_size, 4.0);
  EXPECT_EQ(orders->requests.at(1).side, TradeSide::sell);
  EXPECT_EQ(orders->requests.at(1).fill_timeout_seconds, 15.0);
  EXPECT_EQ(sold.details["fill_timeout_seconds"], 15.0);

  // A buy without a size leaves it to the executor's default.
  process(buy("webhook", "s3", "will-it-rain", std::nullopt));
  EXPECT_EQ(orders->requests.at(2).usd_size, std::nullopt);
}

TEST_F(LiveBranch, WhatEachOrderOutcomeAnswersAndLeaves) {
  struct Case {
    std::string name;
    QuillmoorAlert alert;
    ScriptedExecutor::Outcome outcome;
    bool accepted;
    std::string reason;
    std::optional<std::string> order_id;
    std::string action;        // "" when nothing is recorded
    std::string warning;       // the warning logged, "" for none
    std::string last_warning;  // the execution_error message, "" for none
  };
  const std::vector<Case> cases = {
      {"filled buy", buy("webhook", "f1"), order_result(OrderStatus::filled, "0xabc"), true, "Order filled: 0xabc",
       "0xabc", "open", "", ""},
      {"filled sell", sell("wallet-copy", "f2"), order_result(OrderStatus::filled, "0xabc"), true,
       "Order filled: 0xabc", "0xabc", "close", "", ""},
      {"partial fill", buy("webhook", "p1"), order_result(OrderStatus::partial_fill, "0xabc"), true,
       "Order partial_fill: 0xabc", "0xabc", "open", "", ""},
      {"placed without an order id", buy("webhook", "p2"), order_result(OrderStatus::placed, std::nullopt), true,
       "Order placed", "", "open", "", ""},
      {"timeout of a strategy buy", buy("whale-trading", "t1"), order_result(OrderStatus::timeout, "0xabc"), true,
       "Order timeout: 0xabc", "0xabc", "open",
       "Order 0xabc placed but fill confirmation timed out for will-it-rain YES", ""},
      {"failed with an empty error", buy("webhook", "x1"), order_result(OrderStatus::failed, "0xabc", ""), false,
       "Order failed", "0xabc", "", "Order failed for will-it-rain YES: unknown error", "Order failed"},
      {"rejected", buy("webhook", "x2"), order_result(OrderStatus::rejected, std::nullopt, "Order was canceled"),
       false, "Order was canceled", "", "", "Order rejected for will-it-rain YES: Order was canceled",
       "Order was canceled"},
      {"order call failed", buy("webhook", "x3"), std::string("not enough balance / allowance"), false,
       "Order execution failed: not enough balance / allowance", std::nullopt, "",
       "Signal detected but order execution failed for will-it-rain YES: not enough balance / allowance",
       "not enough balance / allowance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orders->outcomes = {c.outcome};
    orders->requests.clear();
    logs.clear();
    notifier->sent.clear();
    service->last_warning.reset();
    const std::size_t recorded = decisions().is_array() ? decisions().size() : 0;

    ExecutionResult result = process(c.alert);  // not const: a missing detail reads as null
    EXPECT_EQ(result.accepted, c.accepted);
    EXPECT_EQ(result.reason, c.reason);
    EXPECT_EQ(result.order_id, c.order_id);
    EXPECT_EQ(orders->requests.size(), 1u);  // nothing is retried
    EXPECT_EQ(service_warnings(), c.warning.empty() ? LiveTexts{} : LiveTexts{c.warning});
    if (c.action.empty()) {
      EXPECT_EQ(decisions().is_array() ? decisions().size() : 0, recorded);
      EXPECT_TRUE(notifier->sent.empty());
    } else {
      EXPECT_EQ(decisions()[0]["action"], c.action);
      EXPECT_EQ(decisions()[0]["order_id"], *c.order_id);
      EXPECT_EQ(decisions()[0]["details"], result.details);
      EXPECT_EQ(notifier->sent.size(), 1u);
    }
    if (c.last_warning.empty()) {
      EXPECT_EQ(service->last_warning, std::nullopt);
    } else {
      ASSERT_TRUE(service->last_warning.has_value());
      EXPECT_EQ(dump_json(*service->last_warning),
                dump_json(Json{{"type", "execution_error"}, {"market_slug", "will-it-rain"}, {"outcome", "YES"},
                               {"trade_side", "BUY"}, {"message", c.last_warning}, {"source", "webhook"},
                               {"source_id", *c.alert.source_id}}));
    }
    if (std::holds_alternative<OrderResult>(c.outcome)) {
      const OrderResult& r = std::get<OrderResult>(c.outcome);
      EXPECT_EQ(result.details["order_result"], r.to_json());
      EXPECT_EQ(result.details["order_response"], r.raw_response);
      EXPECT_FALSE(result.details.contains("user_ws_matched"));  // not confirmed on the feed
      EXPECT_EQ(result.details.contains("order_timeout"), r.status == OrderStatus::timeout);
      if (r.status == OrderStatus::timeout) {
        EXPECT_EQ(result.details["order_timeout_seconds"], 60.0);
      }
    } else {
      EXPECT_FALSE(result.details.contains("order_result"));
    }
  }
  // The timed-out whale buy is recorded as a managed position; no sell
  // counts a wallet's alpha live.
  EXPECT_EQ(store->get_all_managed_positions()["will-it-rain:YES"]["source"], "whale-trading");
  EXPECT_TRUE(store->get_meta("wallet_alpha").is_null());
}

TEST_F(LiveBranch, ALiveBuyPaysNoMoreThanItsMaxPrice) {
  // No order book answers: the entry price is the market record's (will-it-rain
  // Yes 0.4, pricey Yes 0.95).
  auto priced = [](QuillmoorAlert alert, std::optional<double> max_price) {
    alert.max_price = max_price;
    return alert;
  };
  struct Case {
    const char* name;
    QuillmoorAlert alert;
    std::string skipped;  // the reason, "" when the order goes out
  };
  const std::vector<Case> cases = {
      {"above", priced(buy("webhook", "c1"), 0.35), "Entry price 0.400 is above the alert's max_price 0.350."},
      {"at", priced(buy("webhook", "c2"), 0.4), ""},
      {"without max_price, even dear", buy("webhook", "c3", "pricey"), ""},
      {"a sell", priced(sell("webhook", "c4"), 0.1), ""},
  };
  for (const Case& c : cases) [&] {
    SCOPED_TRACE(c.name);
    orders->outcomes = {order_result(OrderStatus::filled, "0xabc")};
    orders->requests.clear();
    const ExecutionResult result = process(c.alert);
    EXPECT_EQ(orders->requests.size(), c.skipped.empty() ? 1u : 0u);
    EXPECT_EQ(result.accepted, c.skipped.empty());
    if (c.skipped.empty()) return;
    EXPECT_EQ(result.reason, c.skipped);
    Json entry = decisions()[0];
    EXPECT_EQ(entry["gate"], "price_cap");
    EXPECT_EQ(entry["reason"], c.skipped);
    EXPECT_EQ(entry["details"], result.details);
  }();

  // On paper the same buy fills at its max_price.
  settings.dry_run = true;
  const ExecutionResult paper = process(priced(buy("webhook", "c5"), 0.35));
  EXPECT_TRUE(paper.accepted);
  EXPECT_EQ(store->get_meta("paper_trading")["positions"]["will-it-rain:YES"]["avg_price"], 0.35);
}

TEST_F(LiveBranch, FeedConfirmedOrdersCarryTheFeedsView) {
  // The feed of the API credentials in the settings.
  set_api_credentials("k", "s", "p");
  auto feed = std::make_shared<UserWSManager>("ws://127.0.0.1:1/ws/market", "k", "s", "p");
  service->user_ws_manager = feed;
  feed->_handle_message({R"({"event_type": "order", "id": "0xabc", "status": "MATCHED"})", false});
  orders->outcomes = {order_result(OrderStatus::filled, "0xabc", std::nullopt, true),
                      order_result(OrderStatus::filled, std::nullopt, std::nullopt, true)};
  const ExecutionResult confirmed = process(buy("webhook", "u1"));
  EXPECT_EQ(confirmed.details["user_ws_order"]["status"], "MATCHED");
  EXPECT_EQ(confirmed.details["user_ws_matched"], true);
  EXPECT_EQ(decisions()[0]["details"]["user_ws_matched"], true);
  // Confirmed but without an order id: nothing to look up.
  EXPECT_FALSE(process(buy("webhook", "u2")).details.contains("user_ws_matched"));
}

TEST_F(LiveBranch, VersionMismatchRetriesWithAFreshMarket) {
  // Once: attempt 0 follows at once with the market looked up anew, and the
  // refreshed market is the one recorded.
  Json refreshed = service_testing::pipeline_markets()[0];
  refreshed["events"] = Json::array({{{"slug", "rain-event-2"}}});
  refreshed["clobTokenIds"] = {"rain-new-1", "rain-new-2"};
  refreshed["conditionId"] = "0xc9";
  orders->outcomes = {std::string("order_version_mismatch"), order_result(OrderStatus::filled, "0xabc")};
  orders->on_call = [&] { serve_pipeline_markets({refreshed}); };
  service->executor->_client = ScriptedExecutor::placeholder_client();
  const std::size_t lookups = market_lookups();
  const ExecutionResult result = process_clocked(buy("webhook", "m1"));
  EXPECT_TRUE(result.accepted);
  EXPECT_EQ(result.reason, "Order filled: 0xabc");
  EXPECT_EQ(orders->client_dropped, (std::vector<bool>{false, true}));
  EXPECT_GT(market_lookups(), lookups + 1);  // resolved again after the mismatch
  EXPECT_EQ(orders->requests.at(1).token_id, "rain-new-1");
  EXPECT_EQ(orders->requests.at(1).condition_id, "0xc9");
  EXPECT_EQ(decisions()[0]["event_slug"], "rain-event-2");
  EXPECT_EQ(decisions()[0]["market_slug"], "will-it-rain");
  EXPECT_TRUE(clock.sleep_history().empty());

  // Three times: the last attempt's error answers; the cache was dropped
  // and the client reset before each attempt, and the one pause, 0.2 s,
  // came before the second.
  orders->on_call = nullptr;
  orders->requests.clear();
  orders->client_dropped.clear();
  orders->outcomes = {std::string("order_version_mismatch (1)"), std::string("order_version_mismatch (2)"),
                      std::string("order_version_mismatch (3)")};
  clock.clear_sleep_history();
  service->executor->_market_cache.clear();
  const std::size_t before = market_lookups();
  const std::size_t recorded = decisions().size();
  const ExecutionResult failed = process_clocked(buy("webhook", "m2"));
  EXPECT_FALSE(failed.accepted);
  EXPECT_EQ(failed.reason, "Order execution failed: order_version_mismatch (3)");
  EXPECT_EQ(orders->client_dropped, (std::vector<bool>{false, true, true}));
  EXPECT_EQ(orders->requests.size(), 3u);
  EXPECT_EQ(clock.sleep_history(), std::vector<double>{0.2});
  EXPECT_GE(market_lookups(), before + 3);  // the alert's own resolution and one per attempt
  ASSERT_TRUE(service->last_warning.has_value());
  EXPECT_EQ((*service->last_warning)["message"], "order_version_mismatch (3)");
  EXPECT_EQ(decisions().size(), recorded);  // a refused order records nothing
}

TEST_F(LiveBranch, ASellsOrderVersionRetryIsTheSameSell) {
  // A close and a webhook sell whose first post meets a version mismatch
  // are sent again: their own first attempt is no other pending sell.
  for (const char* source : {"webhook", "risk-monitor"}) {
    SCOPED_TRACE(source);
    orders->requests.clear();
    orders->outcomes = {answered(400, MISMATCH), order_result(OrderStatus::filled, "0xsold")};
    const ExecutionResult result = process_clocked(sell(source, std::string("v-") + source, 4.0));
    EXPECT_EQ(result.reason, "Order filled: 0xsold");
    EXPECT_EQ(orders->requests.size(), 2u);
    EXPECT_TRUE(service->_watched_orders.empty());
  }
}

TEST_F(LiveBranch, AFailedRetryStepEndsOnlyItsAttempt) {
  // Attempt 0's resolution fails (the market is gone); attempt 1 finds it again.
  orders->outcomes = {std::string("order_version_mismatch"), order_result(OrderStatus::filled, "0xabc")};
  orders->on_call = [&] { serve_pipeline_markets({}); };
  const ExecutionResult result = process_clocked(
      buy("webhook", "r1"), [&](double) { serve_pipeline_markets(service_testing::pipeline_markets()); });
  EXPECT_TRUE(result.accepted);
  EXPECT_EQ(orders->requests.size(), 2u);
  EXPECT_EQ(clock.sleep_history(), std::vector<double>{0.2});
}

TEST_F(LiveBranch, ASignalIsReleasedOnlyWhenItsOrderCertainlyPlacedNothing) {
  struct Case {
    std::string name;
    std::vector<ScriptedExecutor::Outcome> outcomes;  // the first attempt's calls
    bool released;
  };
  const std::string fok = R"({"error": "order couldn't be fully filled. FOK orders are fully filled or killed."})";
  const std::vector<Case> cases = {
      {"a missing wallet key",
       {std::make_exception_ptr(std::invalid_argument("ZIVA_PRIVATE_KEY is required when DRY_RUN=false."))}, true},
      {"refused by the exchange", {answered(400, R"({"error": "not enough balance / allowance"})")}, true},
      {"the post never reached the exchange", {unanswered(net::ConnectError("connection refused"))}, true},
      {"no market in the executor",
       {order_result(OrderStatus::failed, std::nullopt, "Market resolution failed: not found")}, true},
      {"an answer without an order", {order_result(OrderStatus::failed, std::nullopt, "No order ID returned from CLOB")},
       true},
      {"killed without a fill", {order_result(OrderStatus::rejected, "0xabc", "Order was canceled", true)}, true},
      {"a version mismatch, then refused twice", {answered(400, MISMATCH), answered(400, MISMATCH), answered(400, fok)},
       true},
      {"timed out after sending", {unanswered(net::ReadTimeout("read timed out"))}, false},
      {"connection lost after sending", {unanswered(net::RemoteProtocolError("server disconnected"))}, false},
      {"a gateway's 502", {answered(502, "Bad Gateway")}, false},
      {"a fill-and-kill retry lost after a killed fill-or-kill",
       {std::make_exception_ptr(clob_client::ZivaApiException("Request exception!", answered(400, fok)))}, false},
      {"an error of ours around a time-out",
       {std::make_exception_ptr(
           platform::Error("posting failed", std::make_exception_ptr(net::ReadTimeout("read timed out"))))},
       false},
      {"a version mismatch, then a time-out: never sent a third time",
       {answered(400, MISMATCH), unanswered(net::ReadTimeout("read timed out"))}, false},
      {"a version mismatch answered by a 5xx: never sent again", {answered(502, MISMATCH)}, false},
      {"fill not confirmed in time", {order_result(OrderStatus::timeout, "0xabc")}, false},
      {"filled", {order_result(OrderStatus::filled, "0xabc")}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QuillmoorAlert alert = buy("webhook", "k" + std::to_string(++n));
    const std::string key = key_of(alert);
    orders->outcomes.assign(c.outcomes.begin(), c.outcomes.end());
    orders->outcomes.push_back(order_result(OrderStatus::filled, "0xdef"));  // for a resend
    orders->requests.clear();

    const ExecutionResult first = process_clocked(alert);
    EXPECT_EQ(orders->requests.size(), c.outcomes.size());
    if (c.released) {
      EXPECT_FALSE(first.accepted);
      EXPECT_EQ(marked_at(key), std::nullopt);
    } else {
      EXPECT_TRUE(marked_at(key).has_value());
    }
    // The same signal again: sent afresh when released, else a duplicate.
    const ExecutionResult again = process_clocked(alert);
    if (c.released) {
      EXPECT_EQ(again.reason, "Order filled: 0xdef");
      EXPECT_EQ(orders->requests.size(), c.outcomes.size() + 1);
    } else {
      EXPECT_EQ(again.reason, "Skipped duplicate signal.");
      EXPECT_EQ(orders->requests.size(), c.outcomes.size());
    }
    orders->outcomes.clear();
  }

  // A released key gets its earlier time back: a risk exit passes its
  // checks, but the earlier mark is what a webhook alert of the key meets.
  hold_paper_position();
  const QuillmoorAlert exit = sell("risk-monitor", "r1");
  store->mark(key_of(exit));
  const std::optional<double> earlier = marked_at(key_of(exit));
  clock.advance(100);
  orders->outcomes = {answered(400, R"({"error": "not enough balance / allowance"})")};
  EXPECT_FALSE(process_clocked(exit).accepted);
  EXPECT_EQ(marked_at(key_of(exit)), earlier);
}

TEST_F(LiveBranch, ADuplicateDuringTheFirstAttemptIsRefused) {
  orders->outcomes = {answered(400, R"({"error": "not enough balance / allowance"})"),
                      order_result(OrderStatus::filled, "0xdef")};
  ASSERT_TRUE(orders->hold->try_lock());  // the first order call waits in the executor
  const QuillmoorAlert alert = buy("webhook", "d1");
  std::optional<ExecutionResult> first, duplicate;
  auto sending = [&]() -> platform::Task<void> {
    auto processing = service->process_alert(alert);
    first = co_await std::move(processing);
  };
  auto resending = [&]() -> platform::Task<void> {
    auto waiting = platform::testing::poll_until([&] { return orders->requests.size() == 1; });
    EXPECT_TRUE(co_await std::move(waiting));
    auto processing = service->process_alert(alert);
    duplicate = co_await std::move(processing);
    orders->hold->unlock();
  };
  std::vector<platform::Task<void>> tasks;
  tasks.push_back(sending());
  tasks.push_back(resending());
  service_testing::run_together(std::move(tasks));
  ASSERT_TRUE(first && duplicate);
  EXPECT_EQ(duplicate->reason, "Skipped duplicate signal.");
  EXPECT_EQ(first->reason,
            "Order execution failed: ZivaApiException[status_code=400, error_message={'error': 'not enough balance / "
            "allowance'}]");
  EXPECT_EQ(orders->requests.size(), 1u);
  // The exchange refused it: the signal sent once more is executed.
  EXPECT_EQ(process(alert).reason, "Order filled: 0xdef");
}

TEST_F(LiveBranch, WhichSellAnswersLeaveTheSellPending) {
  // After each answer to a sell, another sell of the same token: refused
  // with nothing sent while the first is unresolved, sent once it is.
  const std::string unknown =
      "A sell of will-it-rain YES is pending: its outcome is unknown and no order id came back; check the exchange.";
  const std::string live = "A sell of will-it-rain YES is pending: order 0xp is not yet filled or cancelled.";
  struct Case {
    std::string name;
    ScriptedExecutor::Outcome outcome;
    std::string pending;  // the refusal of the next sell, "" when it is sent
  };
  const std::vector<Case> cases = {
      {"filled", order_result(OrderStatus::filled, "0xp"), ""},
      {"cancelled without a fill", order_result(OrderStatus::rejected, "0xp", "Order was canceled"), ""},
      {"refused in the answer", order_result(OrderStatus::failed, std::nullopt, "No order ID returned from CLOB"), ""},
      {"refused with a 400", answered(400, R"({"error": "not enough balance / allowance"})"), ""},
      {"placed, no fill awaited", order_result(OrderStatus::placed, "0xp"), live},
      {"timed out", order_result(OrderStatus::timeout, "0xp"), live},
      {"filled in part", order_result(OrderStatus::partial_fill, "0xp"), live},
      {"a 502 that may have placed it", answered(502, "Bad gateway"), unknown},
      {"its answer lost", std::make_exception_ptr(OrderOutcomeUnknown("Request exception!", nullptr, 5.0)), unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orders->requests.clear();
    orders->outcomes = {c.outcome, order_result(OrderStatus::filled, "0xnext")};
    process(sell("webhook", c.name));
    const QuillmoorAlert next = sell("webhook", c.name + " next");
    const ExecutionResult answer = process(next);
    if (c.pending.empty()) {
      EXPECT_EQ(answer.reason, "Order filled: 0xnext");
      EXPECT_EQ(orders->requests.size(), 2u);
    } else {
      EXPECT_FALSE(answer.accepted);
      EXPECT_EQ(answer.reason, c.pending);
      EXPECT_EQ(orders->requests.size(), 1u);
      EXPECT_EQ(decisions()[0]["gate"], "sell_pending");
      EXPECT_EQ(marked_at(key_of(next)), std::nullopt);  // nothing was sent: it may come again
    }
    service->_watched_orders.clear();
  }
}

TEST_F(LiveBranch, EveryOrderTheBotRecordsTellsTheOtherWatchesOfItsTokenWhatItMoved) {
  // A buy of the token is watched after its answer was lost (the book has
  // no word on it); another order of the token is answered. Then, once a
  // listing's lag has passed (or at once), the wallet lists `listed`: the
  // watched buy claims only what is surely its own.
  const auto sized = [](OrderStatus status, double filled, const std::string& id = "0xother") {
    OrderResult r = order_result(status, id);
    r.filled_size = filled;
    r.avg_fill_price = 0.4;
    return r;
  };
  struct Case {
    std::string name;
    QuillmoorAlert second;
    OrderResult answer;
    bool baseline_after;  // the lost buy's baseline came only after the other order's answer
    double listed;        // the wallet's shares of the token, the baseline being 10
    double claimed;       // what the lost buy is recorded with, 0 for nothing
    bool at_once = false;  // listed before a listing's lag has passed since the answer
  };
  const std::vector<Case> cases = {
      {"filled for its shares", buy("webhook", "a1"), sized(OrderStatus::filled, 12.5), false, 22.5, 0},
      {"placed, no feed: the shares it asked for", buy("webhook", "a2"), sized(OrderStatus::placed, 0), false, 22.5,
       0},
      {"timed out: the shares it asked for", buy("webhook", "a3"), sized(OrderStatus::timeout, 0), false, 22.5, 0},
      {"MATCHED without a size", buy("webhook", "a4"), sized(OrderStatus::filled, 0), false, 22.5, 0},
      {"known filled before the lost buy's baseline was read", buy("webhook", "a5"),
       sized(OrderStatus::filled, 12.5), true, 22.5, 0},
      {"a sell of 5 filled, then one order's worth more", sell("webhook", "a6", 5.0),
       sized(OrderStatus::filled, 5.0), false, 9.878, 4.878},
      {"filled, then both orders' worth", buy("webhook", "a7"), sized(OrderStatus::filled, 12.5), false, 27.5, 5.0},
      {"placed, then 4.878 more than it asked: what it holds may be less", buy("webhook", "a8"),
       sized(OrderStatus::placed, 0), false, 27.378, 0},
      {"a sell of 5 filled, listed at once: the listing may not show it yet", sell("webhook", "a9", 5.0),
       sized(OrderStatus::filled, 5.0), false, 9.878, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service->_watched_orders.clear();
    orders->priced_shares = 12.5;
    orders->outcomes = {std::make_exception_ptr(OrderOutcomeUnknown("Request exception!", nullptr, 12.5, "0xlost")),
                        c.answer};
    EXPECT_FALSE(process(buy("webhook", "lost " + c.name)).accepted);
    auto& watched = service->_watched_orders.at("will-it-rain-1");
    ASSERT_EQ(watched.size(), 1u);
    watched.at(0).book_silent = true;
    if (!c.baseline_after) watched.at(0).held_before = 10.0;  // as its baseline read would have set it
    process(c.second);
    if (c.baseline_after) service->_watched_orders.at("will-it-rain-1").at(0).held_before = 10.0;

    const std::size_t recorded = decisions().size();
    if (!c.at_once) clock.advance(AlertService::WALLET_LISTING_LAG_SECONDS);
    std::vector<Position> listed = {
        service_testing::held_position("will-it-rain", "Yes", "will-it-rain-1", "0xc1", c.listed, 5.0)};
    service->_check_watched_orders(listed);
    if (c.claimed == 0) {
      EXPECT_EQ(decisions().size(), recorded);  // no fill of the watched buy was recorded
      EXPECT_EQ(service->_watched_orders.at("will-it-rain-1").size(), 1u);
    } else {
      ASSERT_EQ(decisions().size(), recorded + 1);
      EXPECT_EQ(decisions()[0]["order_id"], "0xlost");
      EXPECT_EQ(decisions()[0]["details"]["share_size"], c.claimed);
      EXPECT_EQ(service->_watched_orders.count("will-it-rain-1"), 0u);
    }
  }
}

TEST_F(LiveBranch, ARiseAnotherWatchedOrderCouldHoldIsClaimedByNoneUntilTheExchangeNamesOne) {
  // Two buys of the token of unknown outcome (at most 12.5 shares each),
  // neither known to the book; held 10. The wallet lists `listed`: a rise
  // either could hold is claimed by neither. Then the exchange names the
  // second filled with `named` shares (none: it does not), and once a
  // listing's lag has passed the positions speak for the first with what
  // is surely its own.
  struct Case {
    std::string name;
    double listed;
    std::optional<double> named;
    bool by_book;      // else the user feed names it
    double claimed;    // what the positions record for the first buy at the listing
    double first;      // what the first buy is recorded with in the end
    double second;     // and the second
  };
  const std::vector<Case> cases = {
      {"the book names the other buy for the whole rise", 22.5, 12.5, true, 0.0, 0.0, 12.5},
      {"the feed names the other buy for the whole rise", 22.5, 12.5, false, 0.0, 0.0, 12.5},
      {"the other buy filled in part: the rest is the first's", 22.5, 5.0, true, 0.0, 7.5, 5.0},
      {"nobody names either: neither is recorded", 22.5, std::nullopt, true, 0.0, 0.0, 0.0},
      {"both orders' worth listed: each its whole size", 35.0, std::nullopt, true, 12.5, 12.5, 12.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service->_watched_orders.clear();
    clock.advance(AlertService::WALLET_LISTING_LAG_SECONDS);
    store->set_meta("decision_log", Json::array());
    orders->priced_shares = 12.5;
    orders->outcomes = {std::make_exception_ptr(OrderOutcomeUnknown("Request exception!", nullptr, 12.5, "0xfirst")),
                        std::make_exception_ptr(OrderOutcomeUnknown("Request exception!", nullptr, 12.5, "0xsecond"))};
    process(buy("webhook", "first " + c.name));
    process(buy("webhook", "second " + c.name));
    auto& watched = service->_watched_orders.at("will-it-rain-1");
    ASSERT_EQ(watched.size(), 2u);
    for (auto& order : watched) {
      order.held_before = 10.0;
      order.book_silent = true;
    }
    const std::uint64_t second = watched.at(1).id;
    const std::vector<Position> listed = {
        service_testing::held_position("will-it-rain", "Yes", "will-it-rain-1", "0xc1", c.listed, 0.4)};
    const auto recorded = [&] {
      std::map<std::string, double> shares;
      for (const Json& entry : decisions())
        if (entry["action"] == "open") shares[entry["order_id"]] += entry["details"]["share_size"].get<double>();
      return shares;
    };
    service->_check_watched_orders(listed);
    EXPECT_NEAR(recorded()["0xfirst"], c.claimed, 1e-9);
    if (c.named) {
      const Json match{{"id", "0xsecond"},      {"asset_id", "will-it-rain-1"}, {"side", "BUY"},
                       {"status", "MATCHED"},    {"size_matched", *c.named},    {"filled_size", *c.named},
                       {"order_id", "0xsecond"}, {"price", 0.4}};
      if (c.by_book)
        service->_book_answered("will-it-rain-1", second, "0xsecond", match);
      else
        service->_on_user_order(match);
    }
    clock.advance(AlertService::WALLET_LISTING_LAG_SECONDS);
    service->_check_watched_orders(listed);
    EXPECT_NEAR(recorded()["0xfirst"], c.first, 1e-9);
    EXPECT_NEAR(recorded()["0xsecond"], c.second, 1e-9);
  }
}

TEST_F(LiveBranch, APendingSellWhoseSharesLeftTheWalletResolvesAndTheBuyBesideItWaitsForTheExchange) {
  // Held 10; a close of all 10 whose answer was lost, and a buy of unknown
  // outcome (at most 12.5 shares). The wallet lists 4.878: the sell went
  // through, the next close is sent. Whether the buy bought 4.878 or the
  // sell sold only 5.122 the positions cannot tell: the buy waits for the
  // exchange's word, and is recorded with it.
  orders->outcomes = {std::make_exception_ptr(OrderOutcomeUnknown("Request exception!", nullptr, 10.0, "0xsell")),
                      std::make_exception_ptr(OrderOutcomeUnknown("Request exception!", nullptr, 12.5, "0xbuy"))};
  process(sell("webhook", "close", 10.0));
  process(buy("webhook", "buy"));
  auto& watched = service->_watched_orders.at("will-it-rain-1");
  ASSERT_EQ(watched.size(), 2u);
  watched.at(1).held_before = 10.0;
  watched.at(1).book_silent = true;
  const std::uint64_t buy_watch = watched.at(1).id;
  clock.advance(AlertService::WALLET_LISTING_LAG_SECONDS);
  std::vector<Position> listed = {
      service_testing::held_position("will-it-rain", "Yes", "will-it-rain-1", "0xc1", 4.878, 2.0)};
  for (int pass = 0; pass < 2; ++pass) service->_check_watched_orders(listed);
  ASSERT_EQ(service->_watched_orders.at("will-it-rain-1").size(), 1u);
  EXPECT_EQ(service->_watched_orders.at("will-it-rain-1").at(0).id, buy_watch);
  EXPECT_TRUE(decisions().empty() || decisions()[0]["action"] != "open");
  orders->outcomes = {order_result(OrderStatus::filled, "0xnext")};
  EXPECT_EQ(process(sell("webhook", "close again", 4.878)).reason, "Order filled: 0xnext");

  service->_book_answered("will-it-rain-1", buy_watch, "0xbuy",
                          Json{{"id", "0xbuy"}, {"asset_id", "will-it-rain-1"}, {"side", "BUY"},
                               {"status", "MATCHED"}, {"size_matched", 4.878}, {"price", 0.4}});
  EXPECT_EQ(service->_watched_orders.count("will-it-rain-1"), 0u);
  Json opened;
  for (const Json& entry : decisions())
    if (entry["action"] == "open") opened = entry;
  ASSERT_TRUE(opened.is_object());
  EXPECT_EQ(opened["order_id"], "0xbuy");
  EXPECT_EQ(opened["details"]["share_size"], 4.878);
}

TEST_F(LiveBranch, WhatIsWatchedIsWatchedAgainAfterARestart) {
  // A close whose answer was lost and a buy of unknown outcome, then a buy
  // of the token that filled 5; then the program starts again over the
  // same state.
  OrderResult filled = order_result(OrderStatus::filled, "0xother");
  filled.filled_size = 5.0;
  filled.avg_fill_price = 0.4;
  orders->outcomes = {std::make_exception_ptr(OrderOutcomeUnknown("Request exception!", nullptr, 4.0, "0xsell")),
                      std::make_exception_ptr(OrderOutcomeUnknown("Request exception!", nullptr, 12.5, "0xbuy")),
                      filled};
  process(sell("webhook", "close", 4.0));
  process(buy("webhook", "buy"));
  process(buy("webhook", "other"));
  ASSERT_EQ(store->get_meta("watched_orders").size(), 2u);
  logs.clear();
  auto restarted = std::make_unique<service_testing::ScriptedService>(settings, store);
  auto scripted = std::make_shared<ScriptedExecutor>(restarted->executor);
  restarted->order_executor = scripted;
  EXPECT_EQ(service_warnings(),
            (LiveTexts{"Watching again since the start: the pending sell of will-it-rain YES (order 0xsell); no other "
                       "sell of it is sent until it resolves",
                       "Watching again since the start: the order of unknown outcome for will-it-rain YES (order "
                       "0xbuy)"}));
  // The watches know what the filled buy moved.
  for (const auto& order : restarted->_watched_orders.at("will-it-rain-1")) EXPECT_EQ(order.known_since, 5.0);
  // A close is refused as before, with nothing sent.
  const ExecutionResult refused = run(restarted->process_alert(sell("webhook", "close again", 4.0)));
  EXPECT_EQ(refused.reason,
            "A sell of will-it-rain YES is pending: its outcome is unknown; check the exchange for order 0xsell.");
  EXPECT_TRUE(scripted->requests.empty());
  // The buy's fill the feed tells after the start is recorded.
  restarted->_on_user_order(Json{{"order_id", "0xbuy"}, {"status", "MATCHED"}, {"filled_size", 12.5},
                                 {"price", 0.4}});
  EXPECT_EQ(decisions()[0]["order_id"], "0xbuy");
  EXPECT_EQ(decisions()[0]["details"]["share_size"], 12.5);
  ASSERT_EQ(store->get_meta("watched_orders").size(), 1u);  // the sell still pends
  EXPECT_EQ(store->get_meta("watched_orders")[0]["order_id"], "0xsell");
}

TEST_F(LiveBranch, AWatchKeptByTheLastReleaseOrWithoutAKnownDoubtIsWatchedAgain) {
  // The last release kept no doubt: its watches come back with none. A
  // doubt kept as null is not known: the positions never speak for it.
  orders->outcomes = {std::make_exception_ptr(OrderOutcomeUnknown("Request exception!", nullptr, 12.5, "0xbuy"))};
  process(buy("webhook", "buy"));
  Json stored = store->get_meta("watched_orders");
  ASSERT_EQ(stored.size(), 1u);
  Json unknown = stored[0];
  unknown["order_id"] = "0xunknown";
  unknown["doubt"] = nullptr;
  stored[0].erase("doubt");
  stored.push_back(unknown);
  store->set_meta("watched_orders", stored);
  auto restarted = std::make_unique<service_testing::ScriptedService>(settings, store);
  const auto& watched = restarted->_watched_orders.at("will-it-rain-1");
  ASSERT_EQ(watched.size(), 2u);
  EXPECT_EQ(watched.at(0).doubt, 0.0);
  EXPECT_TRUE(std::isinf(watched.at(1).doubt));
}

TEST_F(LiveBranch, AnOrderUnderWayAtACrashIsWatchedAfterTheStart) {
  // The program stops while an order is under way: what is on disk then is
  // what the next start finds. A sell under way is a pending sell, a buy an
  // order of unknown outcome, each named at start; the signal stays marked.
  struct Case {
    std::string name;
    QuillmoorAlert alert;
    std::string named;
  };
  const std::vector<Case> cases = {
      {"a sell", sell("webhook", "crash sell", 4.0),
       "Watching again since the start: the pending sell of will-it-rain YES; no other sell of it is sent until it "
       "resolves"},
      {"a buy", buy("webhook", "crash buy"),
       "Watching again since the start: the order of unknown outcome for will-it-rain YES"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path image = dir() / ("crashed with " + c.name);  // its store stays open
    orders->on_call = [&] { std::filesystem::copy(dir() / "data", image, std::filesystem::copy_options::recursive); };
    orders->outcomes = {order_result(OrderStatus::filled, "0xdone")};
    process(c.alert);
    orders->on_call = nullptr;

    auto crashed = StateStore::open((image / "state.json").string());
    logs.clear();
    auto restarted = std::make_unique<service_testing::ScriptedService>(settings, crashed);
    EXPECT_EQ(service_warnings(), LiveTexts{c.named});
    ASSERT_EQ(restarted->_watched_orders.count("will-it-rain-1"), 1u);
    auto scripted = std::make_shared<ScriptedExecutor>(restarted->executor);
    restarted->order_executor = scripted;
    EXPECT_EQ(run(restarted->process_alert(c.alert)).reason, "Skipped duplicate signal.");
    if (c.alert.trade_side == TradeSide::sell) {
      const ExecutionResult refused = run(restarted->process_alert(sell("webhook", "close after the start", 4.0)));
      EXPECT_EQ(refused.reason.rfind("A sell of will-it-rain YES is pending", 0), 0u) << refused.reason;
    }
    EXPECT_TRUE(scripted->requests.empty());
    restarted.reset();
  }
}

TEST_F(LiveBranch, AfterAStartThePositionsSpeakForNoOrderUntilWhatTheLastRunMovedIsListed) {
  // A buy of unknown outcome (at most 12.5 shares) read 10 held before it;
  // the program starts again at once. Until a listing's lag has passed
  // since the last run's newest order, what that run moved may be missing
  // from any listing: a rise of the holding is no one's; then it is the
  // buy's.
  orders->outcomes = {std::make_exception_ptr(OrderOutcomeUnknown("Request exception!", nullptr, 12.5, "0xbuy"))};
  process(buy("webhook", "buy"));
  service->_watched_orders.at("will-it-rain-1").at(0).held_before = 10.0;
  service->_store_watched_orders();
  auto restarted = std::make_unique<service_testing::ScriptedService>(settings, store);
  auto& watched = restarted->_watched_orders.at("will-it-rain-1");
  ASSERT_EQ(watched.size(), 1u);
  EXPECT_EQ(watched.at(0).held_before, 10.0);
  watched.at(0).book_silent = true;
  const std::vector<Position> listed = {
      service_testing::held_position("will-it-rain", "Yes", "will-it-rain-1", "0xc1", 22.5, 0.4)};
  clock.advance(AlertService::WALLET_LISTING_LAG_SECONDS - 10);
  restarted->_check_watched_orders(listed);
  EXPECT_EQ(restarted->_watched_orders.count("will-it-rain-1"), 1u);
  clock.advance(10);
  restarted->_check_watched_orders(listed);
  EXPECT_EQ(restarted->_watched_orders.count("will-it-rain-1"), 0u);
  EXPECT_EQ(decisions()[0]["order_id"], "0xbuy");
  EXPECT_EQ(decisions()[0]["details"]["share_size"], 12.5);
}

// A disk for the state files whose writes the test can hold, and which can be full.
class HeldDisk : public StateFileSystem {
 public:
  HeldDisk() { set_state_file_system(this); }
  ~HeldDisk() override {
    release();
    set_state_file_system(nullptr);
  }
  std::atomic<bool> full{false};

  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  int held_writes() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

  int open_new(const std::filesystem::path& path) override {
    if (full) throw std::runtime_error("No space left on device");
    return StateFileSystem::open_new(path);
  }
  void write_and_close(int fd, std::string_view data) override {
    {
      std::unique_lock lock(mu_);
      ++waiting_;
      cv_.wait(lock, [&] { return !held_; });
      --waiting_;
    }
    StateFileSystem::write_and_close(fd, data);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int waiting_ = 0;
};

// The disk outlives the test's stores: they are closed before it goes.
class LiveBranchOnDisk : public LiveBranch {
 protected:
  HeldDisk disk;
};

TEST_F(LiveBranchOnDisk, TheOrderLeavesOnlyOnceItsMarkIsOnDisk) {
  const QuillmoorAlert alert = buy("webhook", "disk1");
  std::vector<bool> on_disk_at_order;
  orders->on_call = [&] {
    on_disk_at_order.push_back(service_testing::section_on_disk(*store, "timestamps").contains(key_of(alert)));
  };
  orders->outcomes = {order_result(OrderStatus::filled, "0xabc")};

  // The writes are held: the background save holds the store's file lock,
  // and the alert's own save waits for it; no order leaves meanwhile.
  disk.hold();
  std::optional<ExecutionResult> result;
  auto sending = [&]() -> platform::Task<void> {
    auto processing = service->process_alert(alert);
    result = co_await std::move(processing);
  };
  auto releasing = [&]() -> platform::Task<void> {
    auto waiting = platform::testing::poll_until(
        [&] { return !orders->requests.empty() || (disk.held_writes() == 1 && store->_get_lock()->waiting() == 1); });
    EXPECT_TRUE(co_await std::move(waiting));
    EXPECT_TRUE(orders->requests.empty());
    disk.release();
  };
  std::vector<platform::Task<void>> tasks;
  tasks.push_back(sending());
  tasks.push_back(releasing());
  service_testing::run_together(std::move(tasks));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->reason, "Order filled: 0xabc");
  EXPECT_EQ(on_disk_at_order, std::vector<bool>{true});

  // A save that fails refuses the order, says why and releases the signal.
  // (The first alert's saves land first: one that failed would refuse the
  // next buy at its gate, before its mark.)
  run(store->close());
  disk.full = true;
  orders->requests.clear();
  const QuillmoorAlert refused = buy("webhook", "disk2");
  const std::string why = "the signal's mark could not be saved, so no order was sent (No space left on device)";
  const ExecutionResult failed = process_clocked(refused);
  EXPECT_EQ(failed.reason, "Order execution failed: " + why);
  EXPECT_TRUE(orders->requests.empty());
  ASSERT_TRUE(service->last_warning.has_value());
  EXPECT_EQ((*service->last_warning)["message"], why);
  EXPECT_EQ(marked_at(key_of(refused)), std::nullopt);
  disk.full = false;
  // No buy until a write succeeds again: the writer's next try, a second on.
  run([&]() -> platform::Task<void> {
    co_await state_testing::wait_until([&] {
      if (clock.pending_sleeps() > 0) clock.advance(1);
      return StateStore::save_failures().empty();
    });
  }());
  orders->outcomes = {order_result(OrderStatus::filled, "0xdef")};
  EXPECT_EQ(process_clocked(refused).reason, "Order filled: 0xdef");
  EXPECT_EQ(on_disk_at_order, (std::vector<bool>{true, true}));
}

// ---- through the real gateway, order executor and user feed ----------------------------

TEST_F(LiveEndToEnd, CopyBuyPlacedAfterAMismatchAndConfirmedOnTheUserFeed) {
  namespace endpoints = clob_client::endpoints;
  ASSERT_NE(service->user_ws_manager, nullptr);
  // The exchange refuses the first post for its order version.
  clob.script("POST", endpoints::POST_ORDER,
              {clob_client::testing::FakeAnswer::json({{"error", "order_version_mismatch"}}, 400)});

  auto feed = service->user_ws_manager;
  platform::run_until_complete(feed->start());
  ASSERT_TRUE(platform::run_until_complete(platform::testing::poll_until([&] { return feed->is_healthy(); })));

  // The order event follows the accepted post, as the exchange sends it.
  std::optional<ExecutionResult> result;
  bool sent = false;
  bool done = false;
  auto watching = [&]() -> platform::Task<void> {
    while (!sent && !done) {
      if (const std::optional<std::string> id = accepted_order_id()) {
        channel.send_all(platform::testing::WsAction::text(R"({"event_type": "order", "id": ")" + *id +
                                                           R"(", "status": "MATCHED", "price": "0.5", )"
                                                           R"("matched_size": "4"})"));
        sent = true;
      }
      co_await platform::real_sleep_for(std::chrono::milliseconds(5));
    }
  };
  QuillmoorAlert alert = QuillmoorAlert::build({.source = "wallet-copy", .source_id = "0xfeed:t1",
                                                .market_slug = "rain-tomorrow", .outcome = OutcomeSide("YES"),
                                                .trade_side = TradeSide::buy, .usd_size = 2.0});
  auto ordering = [&](QuillmoorAlert a) -> platform::Task<void> {
    auto processing = service->process_alert(std::move(a));
    result = co_await std::move(processing);
    done = true;
  };
  std::vector<platform::Task<void>> tasks;
  tasks.push_back(ordering(std::move(alert)));
  tasks.push_back(watching());
  service_testing::run_together(std::move(tasks));
  platform::run_until_complete(feed->stop());

  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->accepted) << result->reason;
  ASSERT_TRUE(result->order_id.has_value());
  const std::string id = *result->order_id;
  EXPECT_EQ(result->reason, "Order filled: " + id);
  // One post per attempt; the retry looked the market up anew.
  const auto posts = clob.requests_to("POST", endpoints::POST_ORDER);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].status, 400);
  EXPECT_EQ(clob.accepted_orders().size(), 1u);
  EXPECT_GE(lookups_of("rain-tomorrow"), 2u);
  // The cap of a copy buy read the token's book.
  const auto books = clob.requests_to("GET", endpoints::GET_ORDER_BOOK);
  ASSERT_FALSE(books.empty());
  EXPECT_EQ(books[0].query_value("token_id"), clob_client::testing::YES);
  // The feed's view of the order is in the answer and the decision entry.
  EXPECT_EQ(result->details["user_ws_order"]["order_id"], id);
  EXPECT_EQ(result->details["user_ws_matched"], true);
  EXPECT_EQ(result->details["order_result"]["status"], "filled");
  Json entry = store->get_meta("decision_log")[0];  // not const: a missing member reads as null
  EXPECT_EQ(entry["action"], "open");
  EXPECT_EQ(entry["order_id"], id);
  EXPECT_EQ(store->get_all_managed_positions()["rain-tomorrow:YES"]["source"], "wallet-copy");
}

// A wallet-copy buy of 2 dollars of rain-tomorrow YES.
QuillmoorAlert copy_buy(const std::string& source_id) {
  return QuillmoorAlert::build({.source = "wallet-copy", .source_id = source_id, .market_slug = "rain-tomorrow",
                                .outcome = OutcomeSide("YES"), .trade_side = TradeSide::buy, .usd_size = 2.0});
}

const std::string LOST_ANSWER = "Order outcome unknown: ZivaApiException[status_code=None, error_message=Request "
                                "exception!]; check the exchange before sending it again.";

// How a log line shows an order's id: its first and last eight digits.
std::string shown_id(const std::string& id) { return id.substr(0, 10) + "..." + id.substr(id.size() - 8); }

TEST_F(LiveEndToEnd, BuyWhoseAnswerIsLostIsWatchedByItsOwnIdAndItsFillOnTheFeedIsRecordedAndProtected) {
  namespace endpoints = clob_client::endpoints;
  testing::NamedLogCapture logs{{"app.service"}};
  ASSERT_NE(service->user_ws_manager, nullptr);
  auto feed = service->user_ws_manager;
  platform::run_until_complete(feed->start());
  ASSERT_TRUE(platform::run_until_complete(platform::testing::poll_until([&] { return feed->is_healthy(); })));

  // The exchange fills the buy; its answer never arrives.
  clob.script("POST", endpoints::POST_ORDER, {clob_client::testing::FakeAnswer::handled_then_dropped()});
  const ExecutionResult lost = platform::run_until_complete(service->process_alert(copy_buy("0xfeed:t2")));
  EXPECT_FALSE(lost.accepted);
  EXPECT_EQ(lost.reason, LOST_ANSWER);
  EXPECT_EQ(lost.details["order_outcome_unknown"], true);
  EXPECT_EQ(clob.count("POST", endpoints::POST_ORDER), 1u);  // never sent again
  EXPECT_EQ(clob.accepted_orders().size(), 1u);
  // The order is known by its own id, the hash the book named it by.
  ASSERT_TRUE(lost.order_id.has_value());
  const std::string id = *lost.order_id;
  EXPECT_EQ(id.size(), 66u);
  const Json unknown_entry = store->get_meta("decision_log")[0];
  EXPECT_EQ(unknown_entry["action"], "order_unknown");
  EXPECT_EQ(unknown_entry["reason"], LOST_ANSWER);
  EXPECT_EQ(unknown_entry["order_id"], id);
  // The log names it in a form its masking leaves readable (the whole id
  // it would mask as an address).
  std::vector<std::string> warnings;
  for (const auto& l : logs.lines())
    if (l.level == 30) warnings.push_back(l.message);
  EXPECT_EQ(warnings, (LiveTexts{
                          "Order outcome unknown for rain-tomorrow YES: ZivaApiException[status_code=None, "
                          "error_message=Request exception!]; check the exchange for order " + shown_id(id),
                          "Watching for the fill of the order of unknown outcome for rain-tomorrow YES for 600s "
                          "(order " + shown_id(id) + ")"}));
  for (const std::string& warning : warnings) EXPECT_EQ(_redact_text(warning), warning);
  EXPECT_NE(_redact_text(id), id);
  EXPECT_TRUE(store->was_recent("rain-tomorrow:YES::0xfeed:t2", 3600));  // still marked
  EXPECT_TRUE(store->get_all_managed_positions().empty());

  // A trade of the token naming another order is not its fill; its own
  // trade, for the order's 4 shares, is: the managed position is recorded
  // with that fill's price as its entry.
  const std::string token(clob_client::testing::YES);
  channel.send_all(platform::testing::WsAction::text(
      R"({"event_type": "trade", "id": "tr-0", "taker_order_id": "0xother", "asset_id": ")" + token +
      R"(", "side": "BUY", "price": "0.6", "size": "4"})"));
  channel.send_all(platform::testing::WsAction::text(
      R"({"event_type": "trade", "id": "tr-1", "taker_order_id": ")" + id + R"(", "asset_id": ")" + token +
      R"(", "side": "BUY", "price": "0.5", "size": "4"})"));
  ASSERT_TRUE(platform::run_until_complete(platform::testing::poll_until(
      [&] { return store->get_all_managed_positions().contains("rain-tomorrow:YES"); })));
  const Json record = store->get_all_managed_positions()["rain-tomorrow:YES"];
  EXPECT_EQ(record["source"], "wallet-copy");
  EXPECT_EQ(record["entry_price"], 0.5);
  EXPECT_EQ(record["share_size"], 4.0);
  const Json open_entry = store->get_meta("decision_log")[0];
  EXPECT_EQ(open_entry["action"], "open");
  EXPECT_EQ(open_entry["order_id"], id);
  EXPECT_EQ(open_entry["reason"], "Order filled after its outcome was unknown (seen on the user feed).");

  // A later pass finds the bid (0.45) 10% below the entry: the hard stop of
  // 5% sells the 4 shares, and the feed's confirmation removes the record.
  settings.hard_stop_loss_enabled = true;
  settings.hard_stop_loss_pct = 5.0;
  std::vector<Position> held = {Position("0xw", 4.0, 0.5, 2.0, 1.8, 0.0, 0.0, 0.45, "Rain", "rain-tomorrow", "1", "e",
                                         "Yes", std::string(clob_client::testing::YES),
                                         clob_client::testing::CONDITION)};
  bool done = false;
  auto passing = [&]() -> platform::Task<void> {
    auto refreshing = service->refresh_managed_positions_pnl(&held, PositionsCompleteness::complete);
    co_await std::move(refreshing);
    done = true;
  };
  auto confirming = [&]() -> platform::Task<void> {
    while (!done) {
      if (const std::optional<std::string> id = accepted_order_id())
        channel.send_all(platform::testing::WsAction::text(R"({"event_type": "order", "id": ")" + *id +
                                                           R"(", "status": "MATCHED", "price": "0.45", )"
                                                           R"("matched_size": "4"})"));
      co_await platform::real_sleep_for(std::chrono::milliseconds(5));
    }
  };
  std::vector<platform::Task<void>> tasks;
  tasks.push_back(passing());
  tasks.push_back(confirming());
  service_testing::run_together(std::move(tasks));
  platform::run_until_complete(service->user_ws_manager->stop());

  const std::vector<Json> orders = clob.accepted_orders();
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(orders[1]["side"], "SELL");
  EXPECT_EQ(orders[1]["makerAmount"], "4000000");
  EXPECT_FALSE(store->get_all_managed_positions().contains("rain-tomorrow:YES"));
}

TEST_F(LiveEndToEnd, AWalletClearedWhileABuyWaitsForItsFillLeavesTheOrderRecorded) {
  auto feed = service->user_ws_manager;
  ASSERT_NE(feed, nullptr);
  platform::run_until_complete(feed->start());
  ASSERT_TRUE(platform::run_until_complete(platform::testing::poll_until([&] { return feed->is_healthy(); })));
  settings.fill_timeout_seconds = 1.0;  // no word of the fill comes

  // From here the test moves time: the wait's pauses end when it says so.
  platform::testing::ManualClock clock;
  platform::testing::ClockOverride on_test_clock{clock};
  std::optional<ExecutionResult> result;
  auto ordering = [&]() -> platform::Task<void> {
    auto processing = service->process_alert(copy_buy("0xfeed:w1"));
    result = co_await std::move(processing);
  };
  // While the accepted order waits for its fill, the wallet is cleared as the
  // credentials route clears it: the user feed goes, stopped.
  auto clearing = [&]() -> platform::Task<void> {
    save_wallet_credentials(*store, settings, "", "");
    auto renewing = service->_renew_user_ws_manager(/*start_new=*/false);
    co_await std::move(renewing);
  };
  platform::TaskRegistry tasks;
  tasks.spawn("alert", ordering());
  bool cleared = false;
  const bool ended = platform::run_until_complete(platform::testing::run_sleeps_until(
      clock, [&] { return result.has_value(); },
      [&](double) {
        if (cleared || !accepted_order_id()) return;
        cleared = true;
        tasks.spawn("wallet", clearing());
      },
      std::chrono::seconds(10), /*longest: the wait's polls*/ 0.25));
  EXPECT_TRUE(ended);
  EXPECT_TRUE(platform::run_until_complete(tasks.wait_all(std::chrono::seconds(10))));

  EXPECT_TRUE(cleared);
  EXPECT_EQ(service->user_ws_manager, nullptr);
  EXPECT_FALSE(feed->running());
  // The order stood at the exchange: it is recorded and protected.
  ASSERT_TRUE(result.has_value());
  const std::optional<std::string> id = accepted_order_id();
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(result->accepted) << result->reason;
  EXPECT_EQ(result->reason, "Order timeout: " + *id);
  EXPECT_EQ(result->details["order_timeout"], true);
  Json entry = store->get_meta("decision_log")[0];  // not const: a missing member reads as null
  EXPECT_EQ(entry["action"], "open");
  EXPECT_EQ(entry["order_id"], *id);
  EXPECT_EQ(store->get_all_managed_positions()["rain-tomorrow:YES"]["source"], "wallet-copy");
}

TEST_F(LiveEndToEnd, ASignalThatPlacedNothingIsSentAgainAndOneThatMayHaveIsNot) {
  namespace endpoints = clob_client::endpoints;
  service->order_executor->_user_ws = nullptr;  // the order answers "placed": no fill to wait for
  auto signal = [](const char* id) {
    return QuillmoorAlert::build({.source = "webhook", .source_id = id, .market_slug = "rain-tomorrow",
                                  .outcome = OutcomeSide("YES"), .trade_side = TradeSide::buy, .usd_size = 2.0});
  };
  auto send = [&](const QuillmoorAlert& alert) { return platform::run_until_complete(service->process_alert(alert)); };

  // Without a wallet key the order is refused before it is sent; with the
  // key set, the same signal is executed, and only then is it a duplicate.
  const QuillmoorAlert first = signal("sig-1");
  settings.ziva_private_key.reset();
  EXPECT_EQ(send(first).reason, "Order execution failed: ZIVA_PRIVATE_KEY is required when DRY_RUN=false.");
  EXPECT_EQ(clob.count("POST", endpoints::POST_ORDER), 0u);
  settings.ziva_private_key = clob_client::testing::KEY;
  const ExecutionResult placed = send(first);
  EXPECT_TRUE(placed.accepted) << placed.reason;
  EXPECT_EQ(clob.accepted_orders().size(), 1u);
  EXPECT_EQ(send(first).reason, "Skipped duplicate signal.");

  // Refused by the exchange for want of balance: sent again once it is there.
  const QuillmoorAlert second = signal("sig-2");
  clob.set_balance(0);
  EXPECT_EQ(send(second).reason,
            "Order execution failed: ZivaApiException[status_code=400, error_message={'error': 'not enough balance / "
            "allowance', 'success': False}]");
  clob.set_balance(1000);
  EXPECT_TRUE(send(second).accepted);
  EXPECT_EQ(clob.accepted_orders().size(), 2u);

  // The connection dropped once the order was sent: it may stand on the
  // book, so the signal stays marked and is never sent twice.
  const QuillmoorAlert third = signal("sig-3");
  const std::size_t posts = clob.count("POST", endpoints::POST_ORDER);
  clob.script("POST", endpoints::POST_ORDER, {clob_client::testing::FakeAnswer::dropped()});
  EXPECT_FALSE(send(third).accepted);
  EXPECT_EQ(send(third).reason, "Skipped duplicate signal.");
  EXPECT_EQ(clob.count("POST", endpoints::POST_ORDER), posts + 1);
}


// ---- answers that cannot be read, pending sells and fills no larger than their order ----

// A webhook signal of rain-tomorrow YES: a buy of 2 dollars, or a sell of `shares`.
QuillmoorAlert signal_buy(const std::string& source_id) {
  return QuillmoorAlert::build({.source = "webhook", .source_id = source_id, .market_slug = "rain-tomorrow",
                                .outcome = OutcomeSide("YES"), .trade_side = TradeSide::buy, .usd_size = 2.0});
}
QuillmoorAlert signal_sell(const std::string& source_id, double shares) {
  return QuillmoorAlert::build({.source = "webhook", .source_id = source_id, .market_slug = "rain-tomorrow",
                                .outcome = OutcomeSide("YES"), .trade_side = TradeSide::sell, .share_size = shares});
}
std::string unknown_outcome_reason(const std::string& error) {
  return "Order outcome unknown: " + error + "; check the exchange before sending it again.";
}
std::string signal_key(const QuillmoorAlert& alert) { return "rain-tomorrow:YES::" + alert.source_id.value_or(""); }

class LiveOrderFaults : public LiveEndToEnd {
 protected:
  ExecutionResult send(const QuillmoorAlert& alert) {
    return platform::run_until_complete(service->process_alert(alert));
  }
  // Sends a buy whose baseline is surely read before its post: the order's
  // first read of the book answers late, the wallet-data service at once. (A
  // strategy's buy reads the book once before, for its price cap.)
  ExecutionResult send_after_its_baseline(const QuillmoorAlert& alert) {
    std::vector<FakeAnswer> reads;
    if (alert.source != "webhook") reads.push_back(FakeAnswer::handled_after(0));
    reads.push_back(FakeAnswer::handled_after(0.2));
    clob.script("GET", clob_client::endpoints::GET_ORDER_BOOK, reads);
    return send(alert);
  }
  // A risk-monitor pass over a complete list of the wallet's positions,
  // then the book's lookups it started, which run beside it, and the
  // positions' word on what the book had none on.
  void pass(std::vector<Position> positions) {
    platform::run_until_complete(service->refresh_managed_positions_pnl(&positions, PositionsCompleteness::complete));
    drain_lookups();
    service->_check_watched_orders(positions);
  }
  void drain_lookups() {
    ASSERT_TRUE(platform::run_until_complete(
        platform::testing::poll_until([&] { return service->_order_lookups_in_flight() == 0; })));
  }
  std::size_t posts() const { return clob.count("POST", clob_client::endpoints::POST_ORDER); }
  void lose_next_answer() {
    clob.script("POST", clob_client::endpoints::POST_ORDER, {FakeAnswer::handled_then_dropped()});
  }
  // The book cannot be asked about an order from now on.
  void book_has_no_word() { clob.answer_order_lookups(FakeAnswer::json({{"error", "down"}}, 500)); }
  Json last_decision() const { return store->get_meta("decision_log")[0]; }
  std::size_t decisions() const { return store->get_meta("decision_log").size(); }
  void start_feed() {
    auto feed = service->user_ws_manager;
    ASSERT_NE(feed, nullptr);
    platform::run_until_complete(feed->start());
    ASSERT_TRUE(platform::run_until_complete(platform::testing::poll_until([&] { return feed->is_healthy(); })));
  }
  void send_on_feed(const std::string& event) {
    channel.send_all(platform::testing::WsAction::text(event));
  }
  // A trade event of the order `order_id` for rain-tomorrow's Yes token.
  static std::string trade_of(const std::string& order_id, const std::string& trade_id, const std::string& side,
                              const std::string& size, const std::string& extra = "") {
    return R"({"event_type": "trade", "id": ")" + trade_id + R"(", "taker_order_id": ")" + order_id +
           R"(", "asset_id": ")" + std::string(clob_client::testing::YES) + R"(", "side": ")" + side +
           R"(", "price": "0.5", "size": ")" + size + "\"" + extra + "}";
  }
  // The watched orders of rain-tomorrow's Yes token.
  std::vector<AlertService::WatchedOrder>* watched() {
    auto it = service->_watched_orders.find(clob_client::testing::YES);
    return it == service->_watched_orders.end() ? nullptr : &it->second;
  }
  LiveTexts service_warnings() const {
    LiveTexts out;
    for (const auto& l : logs.lines())
      if (l.logger == "app.service" && l.level == 30) out.push_back(l.message);
    return out;
  }
  // The service's warnings that hold `part`.
  std::size_t warnings_with(const std::string& part) const {
    std::size_t n = 0;
    for (const std::string& w : service_warnings()) n += w.find(part) != std::string::npos;
    return n;
  }
  void TearDown() override {
    if (service && service->user_ws_manager) platform::run_until_complete(service->user_ws_manager->stop());
    LiveEndToEnd::TearDown();
  }

  testing::NamedLogCapture logs{{"app.service"}};
};

TEST_F(LiveOrderFaults, AnAnswerThatCannotBeReadKeepsTheSignalAndIsWatchedAsALostOne) {
  service->order_executor->_user_ws = nullptr;  // an order placed answers at once
  hold(0.0);  // the baseline of each buy: none of the token held
  struct Case {
    std::string name;
    FakeAnswer answer;
    std::string reason;
    bool unknown;  // else an explicit refusal, which placed nothing
  };
  const std::vector<Case> cases = {
      {"a 200 whose body is no JSON", FakeAnswer{200, "<html>Bad gateway</html>", false, "text/html"},
       unknown_outcome_reason("the order's answer is no JSON object"), true},
      {"a 200 with neither an order id nor a refusal", FakeAnswer::json({{"success", true}}),
       unknown_outcome_reason("the order's answer carries neither an order id nor a refusal"), true},
      {"a 204 without a body", FakeAnswer{204, "", false, "application/json"},
       unknown_outcome_reason("ZivaApiException[status_code=204, error_message=]"), true},
      {"an explicit refusal", FakeAnswer::json({{"success", false}, {"errorMsg", "not enough balance / allowance"}}),
       "No order ID returned from CLOB", false},
      {"an explicit refusal that names an order",
       FakeAnswer::json({{"success", false}, {"errorMsg", "not enough balance / allowance"}, {"orderID", "0xabc"}}),
       "Order refused by CLOB: not enough balance / allowance", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service->_recent_moves.clear();  // the rows share a token: what earlier rows moved is no doubt of this one's
    const QuillmoorAlert alert = signal_buy(c.name);
    const std::size_t before = posts();
    const std::size_t accepted = clob.accepted_orders().size();
    clob.script("POST", clob_client::endpoints::POST_ORDER, {c.answer});
    ExecutionResult first = send_after_its_baseline(alert);  // not const: a missing detail reads as null
    EXPECT_FALSE(first.accepted);
    EXPECT_EQ(first.reason, c.reason);
    EXPECT_EQ(posts(), before + 1);
    EXPECT_EQ(store->was_recent(signal_key(alert), 3600), c.unknown);
    if (c.unknown) {
      EXPECT_EQ(first.details["order_outcome_unknown"], true);
      EXPECT_EQ(last_decision()["action"], "order_unknown");
      EXPECT_EQ(last_decision()["reason"], c.reason);
    }

    // The same signal again: refused as a duplicate while the first may
    // stand; sent, and placed, after a refusal.
    const ExecutionResult again = send(alert);
    if (c.unknown) {
      EXPECT_EQ(again.reason, "Skipped duplicate signal.");
      EXPECT_EQ(posts(), before + 1);
    } else {
      EXPECT_TRUE(again.accepted) << again.reason;
      EXPECT_EQ(posts(), before + 2);
      EXPECT_EQ(clob.accepted_orders().size(), accepted + 1);
    }

    // Watched as a lost answer is: the book knows no such order (its answer
    // stood in for the placing), and the next pass lists the token, none of
    // which was held before: the buy is recorded as filled.
    const Json latest = last_decision();
    pass({wallet_position(4.0)});
    if (c.unknown) {
      Json entry = last_decision();  // not const: a missing member reads as null
      EXPECT_EQ(entry["action"], "open");
      EXPECT_EQ(entry["reason"], "Order filled after its outcome was unknown (seen on the positions).");
      EXPECT_EQ(entry["details"]["share_size"], 4.0);
    } else {
      EXPECT_EQ(last_decision(), latest);
    }
  }
}

TEST_F(LiveOrderFaults, AFailureBeforeThePostIsSentIsARefusal) {
  // The book read that prices the order, inside the order's job, fails (the
  // executor's own read of the book, for the tick size, comes first and is
  // answered): nothing was posted. The buy and the sell fail as a refusal
  // does: the mark released, nothing watched, no sell pending; the same
  // signal again is sent and placed. A 5xx of that read is no unknown
  // outcome: only a post can have one.
  service->order_executor->_user_ws = nullptr;  // an order placed answers at once
  hold(10.0);
  struct Case {
    std::string name;
    QuillmoorAlert alert;
    FakeAnswer read;
    std::string reason;
  };
  const std::string answered_500 =
      "Order execution failed: ZivaApiException[status_code=500, error_message={'error': 'book down'}]";
  const std::vector<Case> cases = {
      {"a buy whose book read answers 500", signal_buy("unpriced buy"), FakeAnswer::json({{"error", "book down"}}, 500),
       answered_500},
      {"a sell whose book read answers 500", signal_sell("unpriced sell", 10.0),
       FakeAnswer::json({{"error", "book down"}}, 500), answered_500},
      {"a buy whose book read hangs past the client's time-out", signal_buy("hung buy"),
       [] {
         FakeAnswer late = FakeAnswer::handled_after(6.0);
         return late;
       }(),
       "Order execution failed: ZivaApiException[status_code=None, error_message=Request exception!]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = posts();
    clob.script("GET", clob_client::endpoints::GET_ORDER_BOOK, {FakeAnswer::handled_after(0), c.read});
    const ExecutionResult first = send(c.alert);
    EXPECT_FALSE(first.accepted);
    EXPECT_EQ(first.reason, c.reason);
    EXPECT_EQ(posts(), before);
    EXPECT_FALSE(store->was_recent(signal_key(c.alert), 3600));
    EXPECT_EQ(watched(), nullptr);
    EXPECT_NE(last_decision()["action"], "order_unknown");

    const ExecutionResult again = send(c.alert);
    EXPECT_TRUE(again.accepted) << again.reason;
    EXPECT_EQ(posts(), before + 1);
    service->_watched_orders.clear();  // a placed sell pends until its fill is seen
  }
}

TEST_F(LiveOrderFaults, ABuyAnswered5xxThatTheBookPlacedIsWatchedAndItsFillFoundByItsId) {
  // The exchange places the buy and answers 500: the mark stays, the buy
  // is watched, and the book's record of the order, asked for by the
  // order's own id at the next pass, is its fill.
  service->order_executor->_user_ws = nullptr;
  clob.script("POST", clob_client::endpoints::POST_ORDER,
              {FakeAnswer::handled_then_answered({{"error", "upstream"}}, 500)});
  const QuillmoorAlert alert = signal_buy("answered 500");
  const ExecutionResult first = send(alert);
  EXPECT_FALSE(first.accepted);
  EXPECT_EQ(first.reason,
            unknown_outcome_reason("ZivaApiException[status_code=500, error_message={'error': 'upstream'}]"));
  ASSERT_TRUE(first.order_id.has_value());
  EXPECT_EQ(last_decision()["order_id"], *first.order_id);
  EXPECT_EQ(clob.accepted_orders().size(), 1u);
  EXPECT_EQ(send(alert).reason, "Skipped duplicate signal.");
  EXPECT_EQ(posts(), 1u);

  logs.clear();
  pass({});
  EXPECT_EQ(service_warnings(), LiveTexts{"The order of unknown outcome for rain-tomorrow YES filled: 4.0 shares at "
                                          "0.5 (seen on the book)"});
  const auto lookups = clob.requests_to("GET", clob_client::endpoints::GET_ORDER + *first.order_id);
  EXPECT_EQ(lookups.size(), 1u);
  Json entry = last_decision();  // not const: a missing member reads as null
  EXPECT_EQ(entry["action"], "open");
  EXPECT_EQ(entry["order_id"], *first.order_id);
  EXPECT_EQ(entry["reason"], "Order filled after its outcome was unknown (seen on the book).");
  EXPECT_EQ(entry["details"]["share_size"], 4.0);
  EXPECT_EQ(watched(), nullptr);
}

TEST_F(LiveOrderFaults, TheBookIsAskedAtEachWatchPassAndOnlyWithoutItsWordDoThePositionsCount) {
  // A buy of $2 whose answer is lost, its baseline none of the token held.
  // At the next pass the book is asked about the order by its own id.
  service->order_executor->_user_ws = nullptr;
  hold(0.0);
  // A cancelled order of the book's, with nothing matched.
  const auto cancelled = [](const std::string& id) {
    return FakeAnswer::json({{"id", id}, {"status", "CANCELED"}, {"size_matched", "0"}, {"price", "0.5"},
                             {"asset_id", clob_client::testing::YES}, {"side", "BUY"}});
  };
  // A matched record of 4 shares that is not the order's own.
  const auto matched_of = [](const std::string& id, const char* token, const char* side) {
    return FakeAnswer::json({{"id", id}, {"status", "MATCHED"}, {"size_matched", "4"}, {"price", "0.3"},
                             {"asset_id", token}, {"side", side}});
  };
  struct Case {
    std::string name;
    std::function<void(const std::string& id)> book;  // how the book answers about the order
    std::vector<Position> listed;
    std::optional<double> recorded_entry;  // none: no fill recorded
    std::string seen_on;
  };
  const std::vector<Case> cases = {
      {"matched: the book's record is the fill", [](const std::string&) {}, {}, 0.5, "the book"},
      {"cancelled with nothing matched: the watch ends, no fill",
       [&](const std::string& id) { clob.answer_order_lookups(cancelled(id)); }, {wallet_position(4.0)},
       std::nullopt, ""},
      {"the book cannot be asked: the rise of the holding",
       [&](const std::string&) { book_has_no_word(); }, {LiveEndToEnd::wallet_position(4.0)}, 0.5, "the positions"},
      {"the book answers with another order's record: the rise of the holding",
       [&](const std::string&) { clob.answer_order_lookups(matched_of("0x99", clob_client::testing::YES, "BUY")); },
       {wallet_position(4.0)}, 0.5, "the positions"},
      {"the book answers with the record of the market's other token",
       [&](const std::string& id) { clob.answer_order_lookups(matched_of(id, clob_client::testing::NO, "BUY")); },
       {wallet_position(4.0)}, 0.5, "the positions"},
      {"the book answers with the record of a sell",
       [&](const std::string& id) { clob.answer_order_lookups(matched_of(id, clob_client::testing::YES, "SELL")); },
       {wallet_position(4.0)}, 0.5, "the positions"},
      {"the book knows no such order: the rise of the holding",
       [&](const std::string&) { clob.answer_order_lookups(FakeAnswer::json(nullptr)); },
       {Position(FUNDER, 4.0, 0.48, 1.92, 1.8, 0.0, 0.0, 0.45, "Rain", "rain-tomorrow", "1", "e", "Yes",
                 std::string(clob_client::testing::YES), clob_client::testing::CONDITION)},
       0.48, "the positions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service->_recent_moves.clear();  // the rows share a token: what earlier rows moved is no doubt of this one's
    store->clear_managed_positions();
    clob.answer_order_lookups(std::nullopt);
    lose_next_answer();
    const ExecutionResult lost = send_after_its_baseline(copy_buy(c.name));
    ASSERT_TRUE(lost.order_id.has_value());
    ASSERT_NE(watched(), nullptr);
    EXPECT_EQ(watched()->at(0).held_before, 0.0);
    c.book(*lost.order_id);
    const std::size_t entries = decisions();
    pass(c.listed);
    EXPECT_EQ(watched(), nullptr);
    if (c.recorded_entry) {
      const Json record = store->get_all_managed_positions()["rain-tomorrow:YES"];
      ASSERT_TRUE(record.is_object());
      EXPECT_EQ(record["entry_price"], *c.recorded_entry);
      EXPECT_EQ(record["share_size"], 4.0);
      Json entry = last_decision();  // not const: a missing member reads as null
      EXPECT_EQ(entry["reason"], "Order filled after its outcome was unknown (seen on " + c.seen_on + ").");
      EXPECT_EQ(entry["order_id"], *lost.order_id);
    } else {
      EXPECT_TRUE(store->get_all_managed_positions().empty());
      EXPECT_EQ(decisions(), entries);
    }
  }

  // Neither the book nor the positions have word of it for ten minutes:
  // the watch ends, asking the user to check the exchange for the order.
  store->clear_managed_positions();
  book_has_no_word();
  lose_next_answer();
  const ExecutionResult lost = send_after_its_baseline(copy_buy("never seen"));
  ASSERT_TRUE(lost.order_id.has_value());
  pass({});
  ASSERT_NE(watched(), nullptr);
  *watched()->at(0).unknown_since -= AlertService::UNKNOWN_ORDER_WATCH_SECONDS;
  logs.clear();
  pass({});
  EXPECT_EQ(watched(), nullptr);
  EXPECT_EQ(service_warnings(), LiveTexts{"No fill seen within 600s for the order of unknown outcome for "
                                          "rain-tomorrow YES; check the exchange for order " +
                                          shown_id(*lost.order_id)});
}

TEST_F(LiveOrderFaults, AFillFoundOnThePositionsIsTheRiseOfTheHoldingAndNoMoreThanTheOrderCouldBuy) {
  // $2 at the book's 0.50 buys at most 4 shares. The wallet lists 10 once
  // the order's answer is lost; the book cannot be asked.
  book_has_no_word();
  struct Case {
    std::string name;
    std::string source;
    std::optional<double> held_before;  // none: the holding could not be read
    std::optional<double> claimed;      // none: no fill is taken from the positions
  };
  const std::vector<Case> cases = {
      {"nothing held before: the order's 4 shares, not the 10 listed", "wallet-copy", 0.0, 4.0},
      {"8 held before: the rise of 2", "webhook", 8.0, 2.0},
      {"10 held before: no rise, no fill", "webhook", 10.0, std::nullopt},
      {"the holding before unknown: no fill from the positions", "webhook", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service->_recent_moves.clear();  // the rows share a token: what earlier rows moved is no doubt of this one's
    hold(c.held_before);
    QuillmoorAlert alert = c.source == "webhook" ? signal_buy(c.name) : copy_buy(c.name);
    lose_next_answer();
    EXPECT_EQ(send_after_its_baseline(alert).reason, LOST_ANSWER);
    const std::size_t before = posts();

    logs.clear();
    pass({wallet_position(10.0)});
    Json entry = last_decision();  // not const: a missing member reads as null
    if (c.claimed) {
      const std::string shares = platform::value::format_number(*c.claimed);
      EXPECT_EQ(service_warnings(),
                LiveTexts{"The order of unknown outcome for rain-tomorrow YES filled: " + shares +
                          " shares at 0.5 (seen on the positions)"});
      EXPECT_EQ(entry["action"], "open");
      EXPECT_EQ(entry["details"]["share_size"], *c.claimed);
      if (c.source == "wallet-copy") {
        EXPECT_EQ(store->get_all_managed_positions()["rain-tomorrow:YES"]["share_size"], *c.claimed);
      }
    } else {
      EXPECT_EQ(entry["action"], "order_unknown");
      EXPECT_TRUE(store->get_all_managed_positions().empty());
    }
    // The same signal again is a duplicate: nothing more is posted.
    EXPECT_EQ(send(alert).reason, "Skipped duplicate signal.");
    EXPECT_EQ(posts(), before);

    service->_watched_orders.clear();
    store->remove_copied_position("rain-tomorrow:YES");
  }
}

TEST_F(LiveOrderFaults, NoPassWaitsForTheBookWhichIsAskedWhateverTheWalletDataSays) {
  // Three buys whose answers are lost (each placed and filled on the book);
  // then the wallet-data service is down and the book's lookups answer
  // only after 3 s.
  hold(0.0);
  for (int i = 0; i < 3; ++i) {
    clob.script("POST", clob_client::endpoints::POST_ORDER, {FakeAnswer::handled_then_dropped()});
    EXPECT_EQ(send_after_its_baseline(signal_buy("hanging " + std::to_string(i))).reason, LOST_ANSWER);
  }
  ASSERT_NE(watched(), nullptr);
  ASSERT_EQ(watched()->size(), 3u);
  hold(std::nullopt);
  clob.answer_order_lookups(FakeAnswer::handled_after(3.0));
  // A pass that reads the positions itself, and cannot: it ends at once,
  // its lookups of the three orders under way beside it.
  platform::run_until_complete(service->refresh_managed_positions_pnl(nullptr, PositionsCompleteness::complete));
  EXPECT_EQ(service->_order_lookups_in_flight(), 3u);
  // A second pass asks nothing more while they run.
  platform::run_until_complete(service->refresh_managed_positions_pnl(nullptr, PositionsCompleteness::complete));
  drain_lookups();
  std::size_t lookups = 0;
  for (const auto& r : clob.requests()) lookups += r.path.rfind(clob_client::endpoints::GET_ORDER, 0) == 0;
  EXPECT_EQ(lookups, 3u);
  EXPECT_EQ(warnings_with("(seen on the book)"), 3u);
  EXPECT_EQ(watched(), nullptr);
}

TEST_F(LiveOrderFaults, OneRiseOfAHoldingIsClaimedByOneOrderAcrossPasses) {
  // Six webhook buys of the token end "outcome unknown", each with the
  // baseline of none held; the book cannot be asked. The wallet then lists
  // one order's worth (4 shares), which any of them could hold: no fill, at
  // no pass. When it lists all six orders' worth, each is filled, once.
  book_has_no_word();
  hold(0.0);
  for (int i = 0; i < 6; ++i) {
    lose_next_answer();
    EXPECT_EQ(send_after_its_baseline(signal_buy("unknown " + std::to_string(i))).reason, LOST_ANSWER);
  }
  ASSERT_NE(watched(), nullptr);
  ASSERT_EQ(watched()->size(), 6u);
  const std::string filled = "The order of unknown outcome for rain-tomorrow YES filled: 4.0 shares at 0.5";
  for (int round = 0; round < 3; ++round) pass({wallet_position(4.0)});
  EXPECT_EQ(warnings_with(filled), 0u);
  ASSERT_EQ(watched()->size(), 6u);
  for (const auto& order : *watched()) EXPECT_TRUE(order.book_silent);

  for (int round = 0; round < 3; ++round) pass({wallet_position(24.0)});
  EXPECT_EQ(warnings_with(filled), 6u);
  EXPECT_EQ(watched(), nullptr);
  std::size_t opened = 0;
  for (const Json& entry : store->get_meta("decision_log")) opened += entry["action"] == "open";
  EXPECT_EQ(opened, 6u);
}

TEST_F(LiveOrderFaults, ABuyNeverWaitsForItsBaseline) {
  // The wallet-data service does not answer: the buy is posted and answered
  // all the same, the read of its baseline ends with the order's call, and
  // without a baseline the positions show the lost buy no fill.
  service->order_executor->_user_ws = nullptr;
  book_has_no_word();
  hold(0.0);
  wallet.route("GET", "/positions", platform::testing::FakeResponse::hold());
  lose_next_answer();
  EXPECT_EQ(send(signal_buy("wallet hangs")).reason, LOST_ANSWER);
  EXPECT_EQ(posts(), 1u);
  std::vector<std::size_t> reads;  // of the positions, by their place among the service's requests
  const auto requests = wallet.requests();
  for (std::size_t i = 0; i < requests.size(); ++i)
    if (requests[i].path == "/positions") reads.push_back(i);
  ASSERT_EQ(reads.size(), 1u);
  // One read, of the token's market.
  EXPECT_EQ(requests[reads[0]].query_params,
            (platform::testing::QueryParams{{"user", FUNDER}, {"market", clob_client::testing::CONDITION}}));
  EXPECT_TRUE(wallet.wait_for_client_left(reads[0]));  // it ended with the order's call
  ASSERT_NE(watched(), nullptr);
  EXPECT_EQ(watched()->at(0).held_before, std::nullopt);
  pass({wallet_position(4.0)});
  EXPECT_EQ(last_decision()["action"], "order_unknown");

  // A baseline that comes after the post left is no baseline.
  service->_watched_orders.clear();
  hold(0.0);
  wallet.route("GET", "/positions", platform::testing::FakeResponse::json("[]"));
  lose_next_answer();
  EXPECT_EQ(send(signal_buy("baseline in time")).reason, LOST_ANSWER);
  ASSERT_NE(watched(), nullptr);
  const std::uint64_t id = watched()->at(0).id;
  service->_take_order_baseline(clob_client::testing::YES, id, 1.0);
  EXPECT_NE(watched()->at(0).held_before, 1.0);
}

TEST_F(LiveOrderFaults, ASellIsNotSentAgainWhileOnePendsWhicheverRoadItComesBy) {
  start_feed();
  book_has_no_word();
  hold(10.0);
  settings.fill_timeout_seconds = 1.0;  // the feed confirms no fill: a placed sell answers "timeout"
  settings.hard_stop_loss_enabled = true;
  settings.hard_stop_loss_pct = 5.0;  // the bid of 0.45 is 10% below the entry of 0.5: a risk exit
  store->set_copied_position(
      "rain-tomorrow:YES",
      Json{{"market_slug", "rain-tomorrow"}, {"outcome", "YES"}, {"outcome_name", "Yes"}, {"source", "wallet-copy"},
           {"bot_opened", true}, {"share_size", 10.0}, {"entry_price", 0.5}, {"price", 0.5},
           {"token_id", clob_client::testing::YES}});
  auto close = [&] {
    return platform::run_until_complete(service->close_position("rain-tomorrow", "Yes", 0, "manual-close"));
  };

  // The first close's answer is lost.
  lose_next_answer();
  const ExecutionResult lost = close();
  EXPECT_EQ(lost.reason, LOST_ANSWER);
  ASSERT_TRUE(lost.order_id.has_value());
  EXPECT_EQ(posts(), 1u);

  struct Road {
    std::string name;
    std::function<std::optional<ExecutionResult>()> send;  // none: the road answers nobody
  };
  const std::vector<Road> roads = {
      {"the close route", [&] { return std::optional(close()); }},
      {"a sell alert on the webhook",
       [&] {
         return std::optional(platform::run_until_complete(
             service->process(AlertEnvelope{.alert = signal_sell("sell-again", 10.0)})));
       }},
      {"a risk exit",
       [&]() -> std::optional<ExecutionResult> {
         pass({wallet_position(10.0)});
         return std::nullopt;
       }},
  };
  auto refused_on_every_road = [&](const std::string& reason) {
    for (const Road& road : roads) {
      SCOPED_TRACE(road.name);
      const std::size_t before = posts();
      const std::optional<ExecutionResult> answer = road.send();
      EXPECT_EQ(posts(), before);  // nothing is posted
      if (answer) {
        EXPECT_FALSE(answer->accepted);
        EXPECT_EQ(answer->reason, reason);
      }
      Json entry = last_decision();  // not const: a missing member reads as null
      EXPECT_EQ(entry["action"], "skip");
      EXPECT_EQ(entry["gate"], "sell_pending");
      EXPECT_EQ(entry["reason"], reason);
    }
    // A risk exit comes back at every pass: its refusal is recorded once
    // per pending sell.
    const std::size_t entries = decisions();
    const std::size_t sent = posts();
    for (int round = 0; round < 3; ++round) pass({wallet_position(10.0)});
    EXPECT_EQ(decisions(), entries);
    EXPECT_EQ(posts(), sent);
    EXPECT_TRUE(store->get_all_managed_positions().contains("rain-tomorrow:YES"));
  };
  refused_on_every_road(
      "A sell of rain-tomorrow YES is pending: its outcome is unknown; check the exchange for order " + *lost.order_id +
      ".");

  // The feed reports a sell trade of the token naming another order: the
  // sell still pends. Its own trade for its shares resolves it, and the
  // next close goes. No word of its fill comes: it pends by its id.
  send_on_feed(trade_of("0xother", "tr-s0", "SELL", "10"));
  ASSERT_TRUE(platform::run_until_complete(platform::testing::poll_until(
      [&] { return !service->user_ws_manager->get_trade_summaries_for_order("0xother").empty(); })));
  EXPECT_NE(watched(), nullptr);
  send_on_feed(trade_of(*lost.order_id, "tr-s1", "SELL", "10"));
  ASSERT_TRUE(platform::run_until_complete(platform::testing::poll_until([&] { return watched() == nullptr; })));
  EXPECT_EQ(warnings_with("The sell of rain-tomorrow YES is pending"), 1u);
  const ExecutionResult second = close();
  EXPECT_TRUE(second.accepted) << second.reason;
  ASSERT_TRUE(second.order_id.has_value());
  const std::string id = *second.order_id;
  EXPECT_EQ(second.reason, "Order timeout: " + id);
  EXPECT_EQ(posts(), 2u);
  refused_on_every_road("A sell of rain-tomorrow YES is pending: order " + id + " is not yet filled or cancelled.");

  // One trade of 5 of its 10 shares, reported matched, mined and confirmed,
  // is 5 shares, once kept by the watch and once held by the feed: the sell
  // still pends. The feed reports its order cancelled: a close goes again.
  for (const char* status : {"MATCHED", "MINED", "CONFIRMED"})
    send_on_feed(trade_of(id, "tr-s2", "SELL", "5", std::string(R"(, "status": ")") + status + "\""));
  send_on_feed(R"({"event_type": "order", "id": "unrelated", "status": "LIVE"})");
  ASSERT_TRUE(platform::run_until_complete(platform::testing::poll_until(
      [&] { return service->user_ws_manager->get_order_summary("unrelated").has_value(); })));
  ASSERT_NE(watched(), nullptr);
  EXPECT_EQ(close().reason, "A sell of rain-tomorrow YES is pending: order " + id + " is not yet filled or cancelled.");
  send_on_feed(R"({"event_type": "order", "id": ")" + id + R"(", "status": "CANCELED"})");
  ASSERT_TRUE(platform::run_until_complete(platform::testing::poll_until([&] { return watched() == nullptr; })));
  const ExecutionResult third = close();
  EXPECT_TRUE(third.accepted) << third.reason;
  EXPECT_EQ(posts(), 3u);
}

TEST_F(LiveOrderFaults, APendingSellEndsWhenThePositionsNoLongerHoldItsTokenOrTenMinutesAfterItsSend) {
  service->order_executor->_user_ws = nullptr;  // an order placed answers at once
  book_has_no_word();
  struct Case {
    std::string name;
    std::vector<Position> listed;
    double sent_ago;  // seconds since the sell was sent; its outcome became unknown just now
    bool resolved;
    LiveTexts warnings;  // of the pass
  };
  const std::vector<Case> cases = {
      {"the token is gone from the positions", {}, 0.0, true, {}},
      {"held a minute after its send: still pending", {wallet_position(10.0)}, 60.0, false, {}},
      {"held ten minutes after its send, though unknown only now", {wallet_position(10.0)},
       AlertService::UNKNOWN_ORDER_WATCH_SECONDS, true,
       {"No fill seen within 600s for the pending sell of rain-tomorrow YES; it holds no close back any more: check "
        "the exchange for order "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lose_next_answer();
    const ExecutionResult lost = send(signal_sell(c.name, 10.0));
    EXPECT_EQ(lost.reason, LOST_ANSWER);
    ASSERT_TRUE(lost.order_id.has_value());
    for (auto& order : *watched()) order.sent_at -= c.sent_ago;
    logs.clear();
    pass(c.listed);
    LiveTexts expected = c.warnings;
    for (std::string& w : expected) w += shown_id(*lost.order_id);
    EXPECT_EQ(service_warnings(), expected);

    const std::size_t before = posts();
    const ExecutionResult next = send(signal_sell(c.name + " again", 10.0));
    EXPECT_EQ(next.accepted, c.resolved) << next.reason;
    EXPECT_EQ(posts(), before + (c.resolved ? 1 : 0));
    service->_watched_orders.clear();
  }
}

TEST_F(LiveOrderFaults, TradeEventsOfALiveOrderAreItsFillWithoutAnOrderEvent) {
  start_feed();
  settings.fill_timeout_seconds = 1.0;
  // A wallet-copy buy of $2 of which only 2 shares trade: the exchange
  // reports the one trade three times (matched, mined, confirmed) on the
  // feed, and no order event.
  std::optional<ExecutionResult> result;
  auto ordering = [&]() -> platform::Task<void> {
    auto processing = service->process_alert(copy_buy("0xfeed:traded"));
    result = co_await std::move(processing);
  };
  auto trading = [&]() -> platform::Task<void> {
    while (!result) {
      if (const std::optional<std::string> id = accepted_order_id()) {
        for (const char* status : {"MATCHED", "MINED", "CONFIRMED"})
          send_on_feed(trade_of(*id, "tr-9", "BUY", "2", std::string(R"(, "status": ")") + status + "\""));
        co_return;
      }
      co_await platform::real_sleep_for(std::chrono::milliseconds(5));
    }
  };
  std::vector<platform::Task<void>> tasks;
  tasks.push_back(ordering());
  tasks.push_back(trading());
  service_testing::run_together(std::move(tasks));

  ASSERT_TRUE(result.has_value());
  const std::optional<std::string> id = accepted_order_id();
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(result->accepted) << result->reason;
  EXPECT_EQ(result->reason, "Order partial_fill: " + *id);
  // The answer, the decision and the managed record hold the 2 shares
  // filled and their cost, not the $2 asked for.
  Json details = result->details;  // not const: a missing member reads as null
  EXPECT_EQ(details["order_result"]["status"], "partial_fill");
  EXPECT_EQ(details["order_result"]["filled_size"], 2.0);
  EXPECT_EQ(details["order_result"]["avg_fill_price"], 0.5);
  EXPECT_EQ(details["share_size"], 2.0);
  EXPECT_EQ(details["usd_size"], 1.0);
  EXPECT_EQ(details["user_ws_matched"], true);
  EXPECT_EQ(details["user_ws_trades"].size(), 1u);
  EXPECT_FALSE(details.contains("order_timeout"));
  Json entry = last_decision();
  EXPECT_EQ(entry["action"], "open");
  EXPECT_EQ(entry["order_id"], *id);
  EXPECT_EQ(entry["details"]["share_size"], 2.0);
  EXPECT_EQ(entry["details"]["usd_size"], 1.0);
  const Json record = store->get_all_managed_positions()["rain-tomorrow:YES"];
  EXPECT_EQ(record["share_size"], 2.0);
  EXPECT_EQ(record["usd_size"], 1.0);
  EXPECT_EQ(record["price"], 0.5);

  EXPECT_EQ(send(copy_buy("0xfeed:traded")).reason, "Skipped duplicate signal.");
  EXPECT_EQ(posts(), 1u);
}

}  // namespace
}  // namespace quillmoor::app
