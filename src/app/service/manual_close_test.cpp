// Closing a position on request, against the real paper account. The alert
// pipeline is stood in for by a double that fills the alert on paper, except
// in the last test, which closes through the real pipeline. The order book
// on loopback bids 0.38 for every token: a paper close fills at that bid,
// not at the position's listed price.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/service/paper_test_util.hpp"
#include "platform/testing/fake_http_server.hpp"

namespace quillmoor::app {
namespace {

using platform::value::dump_json;
using service_testing::json_text;
using service_testing::T0;

// An order book on loopback whose every book bids 0.38; `settings` ask it
// from then on.
class BidOf38 {
 public:
  BidOf38() {
    book.route("GET", "/book",
               platform::testing::FakeResponse::json(R"({"bids": [{"price": "0.38", "size": "100"}], "asks": []})"));
  }
  void serve(Settings& settings) { settings.ziva_host = book.url(""); }
  platform::testing::FakeHttpServer book;
};

// The service with the pipeline's one step replaced: the alert is kept and
// filled on the paper account (a paper refusal answers "not accepted"). Live
// positions can be scripted; unscripted, their read fails as it does today.
class ClosingService : public AlertService {
 public:
  using AlertService::AlertService;

  platform::Task<ExecutionResult> process_alert(QuillmoorAlert alert) override {
    sent.push_back(alert);
    // The resolved market's token, as the pipeline's details carry it.
    Json details = Json{{"market_slug", alert.market_slug.value_or("")},
                        {"outcome", alert.outcome.value()},
                        {"token_id", alert.metadata.value("token_id", Json())}};
    try {
      auto filling = _execute_paper_trade(alert, details);
      Json fill = co_await std::move(filling);
      co_return ExecutionResult{true, "paper", fill["paper_order_id"].get<std::string>(), fill};
    } catch (const PaperNotFilled& e) {
      co_return ExecutionResult{false, e.what(), std::nullopt, Json::object()};
    }
  }

  platform::Task<std::vector<Position>> get_open_positions(bool include_paper) override {
    if (include_paper || !live_positions) {
      auto reading = AlertService::get_open_positions(include_paper);
      co_return co_await std::move(reading);
    }
    co_return *live_positions;
  }

  std::vector<QuillmoorAlert> sent;
  std::optional<std::vector<Position>> live_positions;
};

class ManualClose : public service_testing::PaperTest {
 protected:
  void SetUp() override {
    PaperTest::SetUp();
    service.reset();
    auto s = std::make_unique<ClosingService>(settings, store);
    closing = s.get();
    service = std::move(s);
    service->_paper_prices_last_refreshed_at = T0;  // the stored prices stand
    book.serve(settings);
    serve_markets({service_testing::meta_market("will-it-rain", {"Yes", "No"}, {"0.4", "0.6"})});
    // 12.5 shares of " Yes " bought at 0.3, now at 0.4.
    store->set_meta("paper_trading", Json::parse(R"({"positions": {"will-it-rain:YES": {
        "slug": "will-it-rain", "outcome": " Yes ", "size": 12.5, "avg_price": 0.3, "initial_value": 3.75,
        "current_value": 5.0, "cash_pnl": 1.25, "percent_pnl": 33.333333, "cur_price": 0.4, "title": "Rain?",
        "token_id": "111"}}, "closed": []})"));
  }

  ExecutionResult close(const std::string& slug, const std::string& outcome, double size,
                        const std::string& source = "manual-close") {
    return run(service->close_position(slug, outcome, size, source));
  }
  std::string error_of(const std::string& slug, const std::string& outcome, double size) {
    try {
      close(slug, outcome, size);
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "no error";
  }
  Json paper_positions() const { return store->get_meta("paper_trading")["positions"]; }

  ClosingService* closing = nullptr;
  BidOf38 book;
};

TEST_F(ManualClose, WholePositionSoldOnPaperWithTheManualCloseAlert) {
  clock.set_time(1734370000.123456);
  ExecutionResult result = close("will-it-rain", "yes", 0);
  EXPECT_TRUE(result.accepted);
  EXPECT_EQ(result.details["share_size"], 12.5);
  EXPECT_TRUE(paper_positions().empty());
  EXPECT_EQ(store->get_meta("paper_trading")["closed"][0]["exit_price"], 0.38);  // the bid, not cur_price

  ASSERT_EQ(closing->sent.size(), 1u);
  const QuillmoorAlert& alert = closing->sent[0];
  EXPECT_EQ(dump_json(alert.to_json()), json_text(R"({
      "source": "manual-close", "source_id": "manual-close:will-it-rain:yes:12.5:1734370000.123456",
      "severity": "critical", "question": null, "market_slug": "will-it-rain", "outcome": "YES",
      "outcome_name": null, "trade_side": "SELL", "usd_size": null, "share_size": 12.5, "max_price": null,
      "raw_text": null, "metadata": {"manual_close": true, "token_id": "111", "close_price": 0.4, "usd_size": 5.0,
      "estimated_pnl": 1.25}})"));
}

TEST_F(ManualClose, SizesMatchesAndRefusals) {
  struct Case {
    const char* name;
    std::string slug, outcome;
    double size;
    const char* source;
    std::string source_id;  // of the alert sent
    const char* metadata;   // of the alert sent
    double left;            // paper shares left afterwards
  };
  const std::vector<Case> cases = {
      {"part of it", "will-it-rain", "Y", 5, "manual-close", "manual-close:will-it-rain:Y:5.0:1700000000.0",
       R"({"manual_close": true, "token_id": "111", "close_price": 0.4, "usd_size": 2.0, "estimated_pnl": 1.25})",
       7.5},
      {"more than held, from the dust cleaner", " will-it-rain ", "YES", 20, "dust-cleanup",
       "manual-close: will-it-rain :YES:20.0:1700000000.0",
       R"({"manual_close": true, "token_id": "111", "close_price": 0.4, "usd_size": 8.0, "estimated_pnl": 1.25})",
       12.5},
      {"no match, a size given", "Will-It-Rain", "Yes", 3, "manual-close", "manual-close:Will-It-Rain:Yes:3.0:1700000000.0",
       R"({"manual_close": true, "token_id": null, "close_price": null, "usd_size": null, "estimated_pnl": null})",
       12.5},
  };
  const Json initial = store->get_meta("paper_trading");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    closing->sent.clear();
    close(c.slug, c.outcome, c.size, c.source);
    ASSERT_EQ(closing->sent.size(), 1u);
    EXPECT_EQ(closing->sent[0].source, c.source);
    EXPECT_EQ(closing->sent[0].source_id, c.source_id);
    EXPECT_EQ(dump_json(closing->sent[0].metadata), json_text(c.metadata));
    EXPECT_EQ(paper_positions()["will-it-rain:YES"]["size"], c.left);
    store->set_meta("paper_trading", initial);  // the whole position again for the next case
  }

  // Refusals: nothing is sent.
  closing->sent.clear();
  EXPECT_EQ(error_of("will-it-rain", "  ", 5), "Unsupported outcome for close:   ");
  EXPECT_EQ(error_of("Will-It-Rain", "Yes", 0), "No open position found for Will-It-Rain (Yes) to close.");
  EXPECT_EQ(error_of("will-it-rain", "No", -1), "No open position found for will-it-rain (No) to close.");
  EXPECT_TRUE(closing->sent.empty());
}

TEST_F(ManualClose, PaperMatchesWithoutTokenAndAZeroPriceGivesNoAmount) {
  Json account = store->get_meta("paper_trading");
  account["positions"]["will-it-rain:YES"]["token_id"] = nullptr;
  account["positions"]["will-it-rain:YES"]["cur_price"] = 0;
  store->set_meta("paper_trading", account);
  // Sent whole; with no token there is no bid to fill at.
  EXPECT_EQ(close("will-it-rain", "YES", 0).reason, "No price available for paper fill.");
  EXPECT_EQ(dump_json(closing->sent.at(0).metadata),
            json_text(R"({"manual_close": true, "token_id": null, "close_price": null, "usd_size": null,
                          "estimated_pnl": 1.25})"));
  EXPECT_EQ(closing->sent.at(0).share_size, 12.5);
}

TEST_F(ManualClose, LiveNeedsATokenIdAndAFailedReadIsNoMatch) {
  settings.dry_run = false;
  // An unreadable position list: no match, and a size of 0 has nothing to sell.
  EXPECT_EQ(error_of("will-it-rain", "Yes", 0), "No open position found for will-it-rain (Yes) to close.");

  auto live = [](std::optional<std::string> token, double size) {
    return Position("0xw", size, 0.3, 1, 1, -0.5, -10, 0.25, "Rain?", "will-it-rain", "1", "e", "Yes",
                    std::move(token));
  };
  closing->live_positions = std::vector<Position>{live(std::nullopt, 4), live("", 4), live("222", 0), live("333", 6)};
  close("will-it-rain", "yes", 0);
  ASSERT_EQ(closing->sent.size(), 1u);
  EXPECT_EQ(closing->sent[0].share_size, 6.0);
  EXPECT_EQ(dump_json(closing->sent[0].metadata),
            json_text(R"({"manual_close": true, "token_id": "333", "close_price": 0.25, "usd_size": 1.5,
                          "estimated_pnl": -0.5})"));
}

// ---- through the real pipeline ----------------------------------------------------------

class ManualCloseThroughThePipeline : public service_testing::PaperTest {
 protected:
  void SetUp() override {
    PaperTest::SetUp();
    book.serve(settings);
  }
  BidOf38 book;
};

TEST_F(ManualCloseThroughThePipeline, BotBuyThenManualCloseOnPaper) {
  serve_markets({service_testing::meta_market("will-it-rain", {"Yes", "No"}, {"0.4", "0.6"})});
  const QuillmoorAlert whale_buy = QuillmoorAlert::build({.source = "whale-trading", .source_id = "whale:1",
                                                          .market_slug = "will-it-rain",
                                                          .outcome = OutcomeSide("YES"), .usd_size = 5.0});
  ASSERT_TRUE(run(service->process_alert(whale_buy)).accepted);
  EXPECT_EQ(store->get_meta("paper_trading")["positions"]["will-it-rain:YES"]["size"], 12.5);

  const ExecutionResult closed = run(service->close_position("will-it-rain", "yes", 0, "manual-close"));
  ASSERT_TRUE(closed.accepted) << closed.reason;
  EXPECT_EQ(closed.reason, "Paper trade recorded. No real order was placed.");
  ASSERT_TRUE(closed.details.contains("share_size") && closed.details.contains("usd_size"));
  EXPECT_EQ(closed.details["share_size"], 12.5);
  EXPECT_EQ(closed.details["usd_size"], 4.75);  // at the bid, 0.38

  // What reached the files: no paper position left, no managed record (the
  // close emptied the position), and the close recorded in front of the open.
  service.reset();
  store.reset();
  run(StateStore::close_all());
  auto reopened = StateStore::open("data/state.json");
  EXPECT_TRUE(reopened->get_all_managed_positions().empty());
  EXPECT_TRUE(reopened->get_meta("paper_trading")["positions"].empty());
  Json log = reopened->get_meta("decision_log");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["action"], "close");
  EXPECT_EQ(log[0]["source"], "manual-close");
  EXPECT_EQ(log[0]["order_id"], closed.order_id.value());
  EXPECT_EQ(log[1]["action"], "open");
  EXPECT_EQ(log[1]["source"], "whale-trading");
}

}  // namespace
}  // namespace quillmoor::app
