// Exits on the paper account through the real pipeline: the price a paper
// close fills at, the managed record a close that empties the position
// takes with it, and one close at a time per position. The market's listed
// price (metadata service) is 0.6 throughout; the order book on loopback
// answers the bid the test sets, or holds its answers.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/log_capture_test_util.hpp"
#include "app/service/paper_test_util.hpp"
#include "app/service/pipeline_test_util.hpp"
#include "app/state/test_util.hpp"
#include "platform/testing/fake_http_server.hpp"
#include "platform/value/number.hpp"

namespace quillmoor::app {
namespace {

using platform::testing::FakeResponse;
using service_testing::meta_market;

constexpr int INFO_LEVEL = 20, WARNING_LEVEL = 30;

class PaperExits : public service_testing::PaperTest {
 protected:
  void SetUp() override {
    PaperTest::SetUp();
    serve_markets({meta_market("rain", {"Yes", "No"}, {"0.6", "0.4"}), meta_market("snow", {"Yes", "No"}, {"0.6", "0.4"})});
    book.set_handler([this](const platform::testing::RecordedRequest&) {
      std::lock_guard lock(book_mu_);
      if (hold_books_) return FakeResponse::hold();
      return FakeResponse::json(book_answer(bid_));
    });
    settings.ziva_host = book.url("");
  }

  // The order book's answer: the bid set (none: no bids), asked at 0.61.
  static std::string book_answer(std::optional<double> bid) {
    Json bids = Json::array();
    if (bid) bids.push_back(Json{{"price", platform::value::format_number(*bid)}, {"size", "100"}});
    return platform::value::dump_json(Json{{"bids", bids}, {"asks", Json::array({{{"price", "0.61"}, {"size", "100"}}})}});
  }
  void set_bid(std::optional<double> bid) {
    std::lock_guard lock(book_mu_);
    bid_ = bid;
  }
  void hold_books(bool hold) {
    std::lock_guard lock(book_mu_);
    hold_books_ = hold;
  }

  // A whale-trading buy of $6 of `slug` Yes at `price`: a paper position and
  // its managed record.
  ExecutionResult whale_buy(const std::string& id, double price, const std::string& slug = "rain") {
    return run(service->process_alert(QuillmoorAlert::build({.source = "whale-trading", .source_id = id,
                                                             .market_slug = slug, .outcome = OutcomeSide("YES"),
                                                             .trade_side = TradeSide::buy, .usd_size = 6.0,
                                                             .max_price = price})));
  }
  platform::Task<void> risk_pass() {
    auto passing = service->refresh_managed_positions_pnl(nullptr, PositionsCompleteness::complete);
    co_await std::move(passing);
  }
  double balance() const { return service->_get_paper_account()["balance"].get<double>(); }
  Json account() const { return store->get_meta("paper_trading"); }
  std::vector<Json> risk_decisions() const {
    std::vector<Json> out;
    for (const Json& entry : store->get_meta("decision_log"))
      if (entry.value("source", "") == "risk-monitor") out.push_back(entry);
    return out;
  }
  std::vector<std::string> messages(int level) const {
    std::vector<std::string> out;
    for (const auto& line : logs.lines())
      if (line.logger == "app.service" && line.level == level) out.push_back(line.message);
    return out;
  }

  platform::testing::FakeHttpServer book;
  testing::NamedLogCapture logs{{"app.service", "app.razezozide"}};

 private:
  std::mutex book_mu_;  // the book answers on its own thread
  std::optional<double> bid_ = 0.6;
  bool hold_books_ = false;
};

TEST_F(PaperExits, AnExitFillsAtThePriceThatTriggeredItNeverAtTheListedPrice) {
  settings.hard_stop_loss_pct = 25;  // bought at 0.6: the stop is at 0.45
  struct Road {
    const char* name;
    std::optional<double> bid;  // when the position falls
    std::function<void()> close;
    std::optional<std::string> refusal;  // the close's reason when nothing fills
  };
  const std::vector<Road> roads = {
      {"the risk monitor's hard stop", 0.25,
       [&] {
         settings.hard_stop_loss_enabled = true;
         run(risk_pass());
         settings.hard_stop_loss_enabled = false;
       },
       std::nullopt},
      {"the dashboard's close", 0.25,
       [&] { EXPECT_TRUE(run(service->close_position("rain", "Yes", 0, "manual-close")).accepted); },
       std::nullopt},
      {"the dashboard's close with no bid in the book", std::nullopt,
       [&] {
         const ExecutionResult closed = run(service->close_position("rain", "Yes", 0, "manual-close"));
         EXPECT_FALSE(closed.accepted);
         EXPECT_EQ(closed.reason, "No price available for paper fill.");
       },
       "No price available for paper fill."},
  };
  int n = 0;
  for (const Road& road : roads) [&] {
    SCOPED_TRACE(road.name);
    store->set_meta("paper_trading", nullptr);
    store->clear_managed_positions();
    clock.advance(60);  // each close its own time (a manual close's id carries it)
    set_bid(0.6);
    ASSERT_TRUE(whale_buy("w" + std::to_string(n++), 0.6).accepted);
    ASSERT_EQ(balance(), 94.0);  // 10 shares for $6

    set_bid(road.bid);
    road.close();
    Json after = account();
    if (road.refusal) {
      EXPECT_EQ(after["positions"]["rain:YES"]["size"], Json(10.0));
      EXPECT_TRUE(after["closed"].empty());
      EXPECT_EQ(balance(), 94.0);
      return;
    }
    EXPECT_TRUE(after["positions"].empty());
    ASSERT_EQ(after["closed"].size(), 1u);
    EXPECT_EQ(after["closed"][0]["exit_price"], Json(0.25));
    EXPECT_EQ(after["closed"][0]["realized_pnl"], Json(-3.5));
    EXPECT_EQ(balance(), 96.5);  // 94 + 10 x 0.25
    // The sell's answer is the balance the account reads.
    Json close = store->get_meta("decision_log")[0];
    EXPECT_EQ(close["action"], "close");
    EXPECT_EQ(close["details"]["paper_balance_usdc"], Json(96.5));
    // The position is gone, and its managed record with it.
    EXPECT_FALSE(store->get_copied_position("rain:YES").has_value());
  }();
  EXPECT_EQ(messages(INFO_LEVEL), std::vector<std::string>{"Risk close filled on paper: rain (YES)"});
  EXPECT_TRUE(messages(WARNING_LEVEL).empty());
}

TEST_F(PaperExits, AReEntryAfterATrailingStopExitIsHeldNotSold) {
  settings.trailing_stop_enabled = true;
  settings.trailing_stop_trigger_pct = 20;  // bought at 0.5: armed at 0.6
  settings.trailing_stop_close_pct = 10;    // then sold 10 % below the highest price seen
  ASSERT_TRUE(whale_buy("w1", 0.5).accepted);
  ASSERT_TRUE(whale_buy("w2", 0.5, "snow").accepted);  // another record keeps the pass at work

  set_bid(0.62);
  run(risk_pass());
  ASSERT_TRUE(store->get_copied_position("rain:YES").has_value());
  EXPECT_EQ((*store->get_copied_position("rain:YES"))["trailing_stop_activated"], true);
  set_bid(0.55);  // below 0.558: both positions go
  run(risk_pass());
  EXPECT_FALSE(store->get_copied_position("rain:YES").has_value());
  ASSERT_EQ(account()["closed"].size(), 2u);

  // Bought again by hand at the exit price: adopted afresh, not sold.
  ASSERT_TRUE(whale_buy("w3", 0.5, "snow").accepted);  // (records exist again)
  ASSERT_TRUE(run(service->process_alert(QuillmoorAlert::build({.source = "webhook", .source_id = "again",
                                                                .market_slug = "rain", .outcome = OutcomeSide("YES"),
                                                                .trade_side = TradeSide::buy, .usd_size = 5.5,
                                                                .max_price = 0.55})))
                  .accepted);
  run(risk_pass());
  Json after = account();
  EXPECT_EQ(after["closed"].size(), 2u);
  EXPECT_EQ(after["positions"]["rain:YES"]["size"], Json(10.0));
  const std::optional<Json> adopted = store->get_copied_position("rain:YES");
  ASSERT_TRUE(adopted.has_value());
  EXPECT_EQ((*adopted)["trailing_stop_activated"], false);
  EXPECT_EQ((*adopted)["entry_price"], Json(0.55));
}

TEST_F(PaperExits, OneCloseOfAPositionAtATime) {
  settings.hard_stop_loss_enabled = true;
  settings.hard_stop_loss_pct = 25;
  ASSERT_TRUE(whale_buy("w1", 0.6).accepted);

  // Two passes at once find the stop hit in a book that answers late: the
  // second answer comes after the first pass's close has ended, and the
  // second pass sends no close (the first took the record with it).
  hold_books(true);
  auto driving = [&]() -> platform::Task<void> {
    auto both = state_testing::wait_until([&] { return book.held().size() == 2; });
    co_await std::move(both);
    book.release(book.held()[0], FakeResponse::json(book_answer(0.25)));
    auto closed = state_testing::wait_until([&] { return !risk_decisions().empty(); });
    co_await std::move(closed);
    book.release(book.held()[0], FakeResponse::json(book_answer(0.25)));
  };
  std::vector<platform::Task<void>> tasks;
  tasks.push_back(risk_pass());
  tasks.push_back(risk_pass());
  tasks.push_back(driving());
  service_testing::run_together(std::move(tasks));
  ASSERT_EQ(risk_decisions().size(), 1u);
  EXPECT_EQ(risk_decisions()[0]["action"], "close");
  EXPECT_EQ(account()["closed"].size(), 1u);
  EXPECT_EQ(messages(INFO_LEVEL), std::vector<std::string>{"Risk close filled on paper: rain (YES)"});

  // A close from the dashboard waits for the book: meanwhile a second one
  // and a pass send nothing.
  hold_books(false);
  ASSERT_TRUE(whale_buy("w2", 0.6).accepted);
  hold_books(true);
  std::optional<ExecutionResult> first, second;
  auto closing = [&](std::optional<ExecutionResult>& out) -> platform::Task<void> {
    auto asking = service->close_position("rain", "Yes", 0, "manual-close");
    out = co_await std::move(asking);
  };
  auto passing_meanwhile = [&]() -> platform::Task<void> {
    auto waiting = state_testing::wait_until([&] { return book.held().size() == 1 && second.has_value(); });
    co_await std::move(waiting);
    auto passing = risk_pass();
    co_await std::move(passing);
  };
  auto releasing = [&]() -> platform::Task<void> {
    auto both = state_testing::wait_until([&] { return book.held().size() == 2; });
    co_await std::move(both);
    book.release(book.held()[1], FakeResponse::json(book_answer(0.25)));  // the pass's
    auto passed = state_testing::wait_until([&] { return messages(INFO_LEVEL).size() == 3; });
    co_await std::move(passed);
    book.release(book.held()[0], FakeResponse::json(book_answer(0.3)));  // the close's
  };
  tasks.clear();
  tasks.push_back(closing(first));
  tasks.push_back(closing(second));
  tasks.push_back(passing_meanwhile());
  tasks.push_back(releasing());
  service_testing::run_together(std::move(tasks));
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->accepted) << first->reason;
  EXPECT_FALSE(second->accepted);
  EXPECT_EQ(second->reason, "A close of rain (Yes) is already in flight.");
  Json after = account();
  ASSERT_EQ(after["closed"].size(), 2u);
  EXPECT_EQ(after["closed"][0]["exit_price"], Json(0.3));
  EXPECT_EQ(risk_decisions().size(), 1u);
  const std::vector<std::string> info = messages(INFO_LEVEL);
  ASSERT_EQ(info.size(), 3u);
  EXPECT_EQ(info[1], "A close of rain (Yes) is already in flight.");
  EXPECT_EQ(info[2], "Risk close for rain (YES) skipped: another close of it is in flight or has just ended");
}

}  // namespace
}  // namespace quillmoor::app
