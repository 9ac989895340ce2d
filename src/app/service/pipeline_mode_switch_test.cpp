// An alert in flight across a switch between paper and live trading: the
// runner's runtime-configuration update switches the mode while the
// metadata service holds the market's answer, or while the order waits at
// the exchange.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/razezozide/razezozide.hpp"
#include "app/service/pipeline_test_util.hpp"
#include "app/state/state.hpp"
#include "app/strategy/strategy.hpp"
#include "platform/testing/poll.hpp"

namespace quillmoor::app {
namespace {

using platform::testing::FakeResponse;
using platform::value::dump_json;
using service_testing::order_result;
using service_testing::ScriptedExecutor;
using Actions = std::vector<std::string>;

class ModeSwitchInFlight : public service_testing::PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    auto e = std::make_shared<ScriptedExecutor>(service->executor);
    orders = e.get();
    service->order_executor = std::move(e);
    scripted->open_positions = std::vector<Position>{};
    runner = std::make_unique<StrategyRunner>(settings, *service);
    // The markets' answer; the first request once hold_next is set is held.
    markets_text = dump_json(Json(service_testing::pipeline_markets()));
    meta.set_handler([this, markets = markets_text](const platform::testing::RecordedRequest& r) {
      if (r.path != "/markets") return FakeResponse::json("{}", 404);
      if (hold_next.exchange(false)) return FakeResponse::hold();
      return FakeResponse::json(markets);
    });
  }
  void TearDown() override {
    runner.reset();
    PipelineTest::TearDown();
  }

  // The switch as the dashboard makes it.
  void switch_to(bool paper) { runner->update_runtime_config(Json{{"dry_run", paper}}); }

  // Where the alert is when the mode switches: its market held at the
  // metadata service, inside the model vote, or the paper fill's price look-up
  // held at the metadata service.
  enum class Moment { market, vote, paper_price };

  // Sends the alert; at `moment` the mode switches to `paper`.
  ExecutionResult send_across_switch(const QuillmoorAlert& alert, bool paper, Moment moment) {
    const std::string slug = alert.market_slug.value_or("");
    if (moment == Moment::market) {
      service->executor->invalidate_market_cache(slug);
      hold_next = true;
    }
    scripted->vote = [&](const QuillmoorAlert&, const Json&) -> std::optional<Json> {
      if (moment == Moment::vote) switch_to(paper);
      if (moment == Moment::paper_price) {
        service->executor->invalidate_market_cache(slug);
        hold_next = true;
      }
      return std::nullopt;
    };
    std::optional<ExecutionResult> result;
    auto sending = [&]() -> platform::Task<void> {
      auto processing = service->process_alert(alert);
      result = co_await std::move(processing);
    };
    auto switching = [&]() -> platform::Task<void> {
      if (moment == Moment::vote) co_return;
      auto holding = platform::testing::poll_until([&] { return meta.held().size() == 1; });
      EXPECT_TRUE(co_await std::move(holding));
      switch_to(paper);
      meta.release(meta.held().at(0), FakeResponse::json(markets_text));
    };
    std::vector<platform::Task<void>> tasks;
    tasks.push_back(sending());
    tasks.push_back(switching());
    service_testing::run_together(std::move(tasks));
    scripted->vote = nullptr;
    EXPECT_TRUE(result.has_value());
    return result.value_or(ExecutionResult{false, "no answer", std::nullopt, Json::object()});
  }

  Json paper_positions() const { return store->get_meta("paper_trading")["positions"]; }
  Json parked_live_records() const { return store->get_meta("managed_positions_live"); }
  // "action:gate" of each decision entry, newest first.
  Actions decision_actions() const {
    Actions out;
    for (const Json& entry : decisions())
      out.push_back(entry["action"].get<std::string>() + ":" + entry.value("gate", std::string()));
    return out;
  }

  ScriptedExecutor* orders = nullptr;
  std::unique_ptr<StrategyRunner> runner;
  std::atomic<bool> hold_next{false};
  std::string markets_text;
};

QuillmoorAlert copy_buy_of(const std::string& source_id) {
  return QuillmoorAlert::build({.source = "wallet-copy", .source_id = source_id, .market_slug = "will-it-rain",
                                .outcome = OutcomeSide("YES"), .trade_side = TradeSide::buy, .usd_size = 5.0});
}

TEST_F(ModeSwitchInFlight, AnAlertInFlightNeverCrossesTheSwitch) {
  const std::string to_live =
      "Skipped because the trading mode switched from paper trading while the signal was in flight (now live "
      "trading); nothing was placed.";
  const std::string to_paper =
      "Skipped because the trading mode switched from live trading while the signal was in flight (now paper "
      "trading); nothing was placed.";
  struct Case {
    const char* name;
    bool from_paper;
    Moment moment;
  };
  const Case cases[] = {
      {"paper to live, market held", true, Moment::market},
      {"live to paper, market held", false, Moment::market},
      {"paper to live during the vote", true, Moment::vote},
      {"live to paper during the vote", false, Moment::vote},
      {"paper to live, the paper fill's price held", true, Moment::paper_price},
  };
  int sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (service->is_dry_run() != c.from_paper) switch_to(c.from_paper);
    store->clear_managed_positions();
    store->set_meta("managed_positions_live", Json::object());
    store->set_meta("paper_trading", Json::object());
    orders->requests.clear();
    orders->outcomes = {order_result(OrderStatus::filled, "0xabc")};
    const QuillmoorAlert alert = copy_buy_of("0xfeed:" + std::to_string(++sent));

    const ExecutionResult crossed = send_across_switch(alert, !c.from_paper, c.moment);
    EXPECT_FALSE(crossed.accepted);
    EXPECT_EQ(crossed.reason, c.from_paper ? to_live : to_paper);
    // Nothing of either mode: no order, no paper fill, no managed record
    // (none kept aside either); only the refusal's entry.
    EXPECT_TRUE(orders->requests.empty());
    EXPECT_TRUE(paper_positions().empty());
    EXPECT_TRUE(store->get_all_managed_positions().empty());
    EXPECT_TRUE(parked_live_records().empty());
    EXPECT_EQ(decision_actions(), Actions{"skip:mode_switch"});
    EXPECT_EQ(marked_at(key_of(alert)), std::nullopt);

    // Its mark released, the signal sent again runs in the new mode.
    const ExecutionResult again = process(alert);
    EXPECT_TRUE(again.accepted) << again.reason;
    EXPECT_EQ(again.reason,
              c.from_paper ? "Order filled: 0xabc" : "Paper trade recorded. No real order was placed.");
    EXPECT_EQ(orders->requests.size(), c.from_paper ? 1u : 0u);
    EXPECT_EQ(paper_positions().size(), c.from_paper ? 0u : 1u);
    EXPECT_EQ(store->get_all_managed_positions()["will-it-rain:YES"]["source"], "wallet-copy");
  }
}

// A copy buy in live mode whose order is at the exchange when the mode
// switches to paper: its fill is live all the same.
TEST_F(ModeSwitchInFlight, ALiveFillConfirmedAfterASwitchToPaperJoinsTheLiveRecordsKeptAside) {
  struct Case {
    const char* name;
    service_testing::ScriptedExecutor::Outcome outcome;
    bool fill_on_the_feed;  // the answer was lost; the user feed reports the trade after the switch
  };
  const Case cases[] = {
      {"answered filled", order_result(OrderStatus::filled, "0xabc"), false},
      {"answer lost, fill seen on the user feed",
       std::make_exception_ptr(OrderOutcomeUnknown("server disconnected", nullptr, 12.5, "0xlost")), true},
  };
  settings.dry_run = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (service->is_dry_run()) switch_to(false);
    store->clear_managed_positions();
    store->set_meta("managed_positions_live", Json::object());
    orders->outcomes = {c.outcome};
    ASSERT_TRUE(orders->hold->try_lock());  // the order waits at the exchange

    std::optional<ExecutionResult> result;
    auto sending = [&]() -> platform::Task<void> {
      auto processing = service->process_alert(copy_buy_of(std::string("0xfeed:") + c.name));
      result = co_await std::move(processing);
    };
    auto switching = [&]() -> platform::Task<void> {
      auto ordering = platform::testing::poll_until([&] { return orders->requests.size() == 1; });
      EXPECT_TRUE(co_await std::move(ordering));
      switch_to(true);
      orders->hold->unlock();
    };
    orders->requests.clear();
    std::vector<platform::Task<void>> tasks;
    tasks.push_back(sending());
    tasks.push_back(switching());
    service_testing::run_together(std::move(tasks));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->accepted, !c.fill_on_the_feed) << result->reason;
    if (c.fill_on_the_feed)
      service->_on_user_trade(Json{{"asset_id", "will-it-rain-1"}, {"side", "BUY"}, {"price", 0.4}, {"size", 12.5},
                                   {"order_id", "0xlost"}});

    // Recorded with the live records, kept aside while paper trading runs;
    // the paper records and the paper account stay empty.
    EXPECT_TRUE(store->get_all_managed_positions().empty());
    EXPECT_TRUE(paper_positions().empty());
    const Json parked = parked_live_records();
    ASSERT_TRUE(parked.contains("will-it-rain:YES"));
    EXPECT_EQ(parked["will-it-rain:YES"]["source"], "wallet-copy");
    EXPECT_EQ(parked["will-it-rain:YES"]["bot_opened"], true);

    // Back in live mode, the position is protected again.
    switch_to(false);
    EXPECT_EQ(store->get_all_managed_positions()["will-it-rain:YES"]["source"], "wallet-copy");
  }
}

}  // namespace
}  // namespace quillmoor::app
