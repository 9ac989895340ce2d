// The risk monitor's pass: records found, rebuilt or adopted, entry and exit
// prices, exits collected and sent after the sweep, and the sweep of records
// whose position is gone (never on an incomplete list). The pipeline is a
// double that answers each close as scripted, except in the live closes at
// the end, which go through the real pipeline, gateway, order executor and
// user feed to fake peers on loopback.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/log_capture_test_util.hpp"
#include "app/service/paper_test_util.hpp"
#include "app/service/pipeline_test_util.hpp"
#include "app/state/test_util.hpp"
#include "app/user_ws_manager.hpp"
#include "clob_client/endpoints.hpp"
#include "clob_client/testing/clob_fixture.hpp"
#include "platform/loop.hpp"
#include "platform/testing/fake_http_server.hpp"
#include "platform/testing/fake_ws_server.hpp"
#include "platform/testing/manual_clock.hpp"
#include "platform/testing/poll.hpp"

namespace quillmoor::app {
namespace {

using platform::testing::FakeResponse;
using platform::value::dump_json;
using service_testing::json_text;
using service_testing::T0;

constexpr int DEBUG_LEVEL = 10, INFO_LEVEL = 20, WARNING_LEVEL = 30;

// The service with the pipeline stood in for, and the positions fetch
// scripted when `fetched` is set (the real one otherwise).
class PassService : public AlertService {
 public:
  using AlertService::AlertService;

  struct Answer {
    bool accepted = true;
    std::string reason;
    Json details = Json::object();
    std::optional<std::string> error;  // raised instead of answering

    static Answer accepted_with(Json details) { return {true, "", std::move(details), std::nullopt}; }
    static Answer rejected(std::string reason) {
      return {false, std::move(reason), Json{{"user_ws_matched", true}}, std::nullopt};
    }
    static Answer raising(std::string error) { return {true, "", Json::object(), std::move(error)}; }
  };
  // The answers to the closes, in order; an accepted close without details
  // once they run out.
  std::vector<Answer> answers;
  std::vector<QuillmoorAlert> sent;
  std::function<void(const QuillmoorAlert&)> on_send;

  platform::Task<ExecutionResult> process_alert(QuillmoorAlert alert) override {
    sent.push_back(alert);
    if (on_send) on_send(alert);
    const Answer answer = sent.size() <= answers.size() ? answers[sent.size() - 1] : Answer{};
    if (answer.error) throw std::runtime_error(*answer.error);
    co_return ExecutionResult{answer.accepted, answer.reason, "order-1", answer.details};
  }

  std::vector<bool> fetches;  // include_paper of each fetch
  std::optional<std::vector<Position>> fetched;
  platform::Task<std::vector<Position>> get_open_positions(bool include_paper) override {
    fetches.push_back(include_paper);
    if (fetched) co_return *fetched;
    auto reading = AlertService::get_open_positions(include_paper);
    co_return co_await std::move(reading);
  }
};

// A held position priced by its own cur_price (no token: no feed or book).
Position held_position(std::string slug, double size, double cur_price, double avg_price = 0.5, std::string outcome = "YES",
              std::string title = "") {
  return Position("0xme", size, avg_price, size * avg_price, size * cur_price, size * (cur_price - avg_price), 0,
                  cur_price, std::move(title), std::move(slug), "", "", std::move(outcome), std::nullopt);
}

// A copy-trading record as a recorded buy leaves it.
Json copy_record(const std::string& slug, double added_at, double entry = 0.5) {
  Json record = Json::object();
  record["market_slug"] = slug;
  record["outcome"] = "YES";
  record["outcome_name"] = "Yes";
  record["source"] = "wallet-copy";
  record["bot_opened"] = true;
  record["share_size"] = 10.0;
  record["price"] = entry;
  record["entry_price"] = entry;
  record["extreme_price"] = entry;
  record["added_at"] = added_at;
  return record;
}

class RiskPass : public service_testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    settings.dry_run = true;
    service = std::make_unique<PassService>(settings, store);
    svc = static_cast<PassService*>(service.get());
  }

  void pass(std::vector<Position>* positions,
            PositionsCompleteness completeness = PositionsCompleteness::complete) {
    platform::run_until_complete(service->refresh_managed_positions_pnl(positions, completeness));
  }
  void pass(std::vector<Position> positions) { pass(&positions); }

  void put(const std::string& key, const Json& record) { store->set_copied_position(key, record); }
  Json stored(const std::string& key) const { return store->get_copied_position(key).value_or(Json()); }
  std::vector<std::string> keys() const { return service_testing::keys_of(store->get_all_managed_positions()); }

  void hard_stop_at(double pct) {
    settings.hard_stop_loss_enabled = true;
    settings.hard_stop_loss_pct = pct;
  }

  platform::testing::ManualClock clock{T0};
  platform::testing::ClockOverride clock_override{clock};
  // The service's messages at one level (the gateway's lines are captured
  // too, so that they stay off the console).
  std::vector<std::string> messages(int level) const {
    std::vector<std::string> out;
    for (const auto& line : logs.lines())
      if (line.logger == "app.service" && line.level == level) out.push_back(line.message);
    return out;
  }

  testing::NamedLogCapture logs{{"app.service", "app.razezozide"}};
  PassService* svc = nullptr;
};

TEST_F(RiskPass, WithoutRecordsNothingIsFetchedOrAdopted) {
  pass(nullptr);
  std::vector<Position> open = {held_position("m", 10, 0.4)};
  pass(&open);
  EXPECT_TRUE(svc->fetches.empty());
  EXPECT_TRUE(keys().empty());
  EXPECT_EQ(open[0].current_price_source, std::nullopt);
}

TEST_F(RiskPass, AGivenListIsUsedAsItIsAndAMissingOneIsFetchedInTheTradingMode) {
  put("old:YES", copy_record("old", T0 - 90000));
  put("m:YES", copy_record("m", T0));
  svc->fetched = std::vector<Position>{held_position("m", 10, 0.4)};

  pass(nullptr);  // paper
  settings.dry_run = false;
  pass(nullptr);  // live
  EXPECT_EQ(svc->fetches, (std::vector<bool>{true, false}));
  EXPECT_EQ(stored("m:YES")["cash_pnl"], -0.9999999999999998);  // priced from the fetched list
  EXPECT_EQ(keys(), std::vector<std::string>{"m:YES"});          // a fetch that succeeded is complete

  // An empty list handed in is not replaced by a fetch: it is the whole list.
  pass(std::vector<Position>{});
  EXPECT_EQ(svc->fetches.size(), 2u);
  EXPECT_EQ(keys(), std::vector<std::string>{"m:YES"});  // one day old only in a day
}

TEST_F(RiskPass, DustIsPassedOverAndItsRecordSweptOnceOld) {
  const double old = T0 - 86400;
  for (const char* slug : {"tiny", "cheap", "unvalued", "edge"}) put(std::string(slug) + ":YES", copy_record(slug, old));
  Position unvalued = held_position("unvalued", 5, 0.4);
  unvalued.current_value = 0;
  std::vector<Position> open = {held_position("tiny", 0.005, 0.4), held_position("cheap", 5, 0.0008), unvalued, held_position("edge", 0.01, 1.0),
                                held_position("newdust", 0.001, 0.4)};
  pass(&open);
  EXPECT_EQ(keys(), std::vector<std::string>{"edge:YES"});  // no record for the new dust either
  EXPECT_EQ(open[3].current_price_source, "positions_api");
  EXPECT_EQ(open[0].current_price_source, std::nullopt);
}

TEST_F(RiskPass, HeldPositionsWithoutRecordAreRebuiltOrAdopted) {
  put("anchor:YES", copy_record("anchor", T0));
  Json opening = Json::parse(R"({"timestamp": 1699999000, "iso_timestamp": "2023-11-14T21:56:40+00:00",
      "action": "open", "source": "whale-trading", "market_slug": "lost", "outcome": "YES",
      "details": {"usd_size": 4}})");
  store->set_meta("decision_log", Json::array({opening}));
  StrategyStateStore::open("whale_trading")
      ->set_meta("whale_positions", Json::parse(R"({"whale:tracked": {"market_slug": "tracked",
          "source": "whale-trading", "outcome": "NO"}})"));

  Position adopted("0xme", 8, 0.25, 2.0, 3.2, 1.2, 60, 0.4, "", "adopt", "", "", "Yes", std::nullopt, "ad-c");
  std::vector<Position> open = {adopted, held_position("tracked", 10, 0.4, 0.5, "NO"), held_position("lost", 10, 0.4)};
  pass(&open);

  EXPECT_EQ(dump_json(stored("adopt:YES")), json_text(R"({
      "title": "adopt", "question": "adopt", "market_slug": "adopt", "outcome": "Yes", "outcome_name": "Yes",
      "source": "manual", "source_origin": "manual", "bot_opened": false, "bot_opened_source": null,
      "share_size": 8.0, "usd_size": 2.0, "price": 0.25, "entry_price": 0.25, "extreme_price": 0.4,
      "extreme_price_updated_at": 1700000000.0, "trailing_stop_activated": false, "condition_id": "ad-c",
      "token_id": null, "updated_at": 1700000000.0, "added_at": 1700000000.0, "cash_pnl": 1.2000000000000002,
      "current_value": 3.2, "percent_pnl": 60.00000000000001})"));

  const Json whale = stored("tracked:NO");
  for (const char* field : {"source", "source_origin", "bot_opened_source"}) EXPECT_EQ(whale[field], "whale-trading");
  EXPECT_EQ(whale["bot_opened"], true);

  const Json rebuilt = stored("lost:YES");
  EXPECT_EQ(rebuilt["source"], "whale-trading");
  EXPECT_EQ(rebuilt["usd_size"], 4);
  EXPECT_EQ(rebuilt["updated_at"], "2023-11-14T21:56:40+00:00");
  EXPECT_EQ(messages(INFO_LEVEL),
            std::vector<std::string>{"Recovered whale-trading managed position metadata for lost from decision log."});
}

TEST_F(RiskPass, TheExchangeAveragePriceIsTheEntryOnEveryPass) {
  Json unpriced = copy_record("unpriced", T0);
  unpriced["price"] = 0;
  put("unpriced:YES", unpriced);
  Json priced = copy_record("priced", T0);
  priced["price"] = 0.3;
  put("priced:YES", priced);
  put("noavg:YES", copy_record("noavg", T0));

  pass({held_position("unpriced", 10, 0.5, 0.42), held_position("priced", 10, 0.5, 0.42), held_position("noavg", 10, 0.5, 0.0)});
  EXPECT_EQ(stored("unpriced:YES")["entry_price"], 0.42);
  EXPECT_EQ(stored("unpriced:YES")["price"], 0.42);
  EXPECT_EQ(stored("priced:YES")["entry_price"], 0.42);
  EXPECT_EQ(stored("priced:YES")["price"], 0.3);
  EXPECT_EQ(stored("noavg:YES")["entry_price"], 0.5);

  pass({held_position("unpriced", 10, 0.5, 0.45)});
  EXPECT_EQ(stored("unpriced:YES")["entry_price"], 0.45);
  EXPECT_EQ(stored("unpriced:YES")["price"], 0.42);
}

TEST_F(RiskPass, RecordsWhosePositionIsGoneAreSweptAtOneDay) {
  put("hour:YES", copy_record("hour", T0 - 3600));
  put("day:YES", copy_record("day", T0 - 86400));
  put("older:YES", copy_record("older", T0 - 90000));
  put("blank", Json{{"added_at", "not a time"}});  // no readable time: old
  pass(std::vector<Position>{});
  EXPECT_EQ(keys(), std::vector<std::string>{"hour:YES"});
  EXPECT_EQ(messages(INFO_LEVEL), (std::vector<std::string>{
                                     "Reconciliation: Pruning stale managed position day:YES (closed or missing for >24h)",
                                     "Stale prune: day (YES) source=wallet-copy share_size=10.0",
                                     "Reconciliation: Pruning stale managed position older:YES (closed or missing for >24h)",
                                     "Stale prune: older (YES) source=wallet-copy share_size=10.0",
                                     "Reconciliation: Pruning stale managed position blank (closed or missing for >24h)",
                                     "Stale prune: None (None) source=None share_size=None",
                                 }));

  // Listed again before it turns one day old, it is kept past the day.
  clock.advance(82800);
  pass({held_position("hour", 10, 0.5)});
  clock.advance(3600);
  pass({held_position("hour", 10, 0.5)});
  EXPECT_EQ(keys(), std::vector<std::string>{"hour:YES"});
}

TEST_F(RiskPass, AnIncompleteListSweepsNothing) {
  // Live, with the wallet-data service answering a time-out: the pass's own
  // fetch fails (and then the wallet's back-off refuses without asking).
  platform::testing::FakeHttpServer data;
  data.route("GET", "/positions", FakeResponse::json("{}", 408));
  settings.ziva_data_host = data.url("");
  settings.ziva_funder = "0x1111111111111111111111111111111111111111";
  settings.dry_run = false;
  put("gone:YES", copy_record("gone", T0 - 90000));
  put("m:YES", copy_record("m", T0));

  pass(nullptr);
  pass(nullptr);
  EXPECT_EQ(data.requests().size(), 1u);
  const std::vector<std::string> skipped = messages(DEBUG_LEVEL);
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[0].rfind("Skipping managed PnL refresh: Wallet data unavailable for 0x", 0), 0u);
  EXPECT_EQ(keys(), (std::vector<std::string>{"gone:YES", "m:YES"}));

  // The portfolio snapshot's fallback: its last good list, or an empty one.
  std::vector<Position> last_good = {held_position("m", 10, 0.4)};
  pass(&last_good, PositionsCompleteness::incomplete);
  std::vector<Position> none;
  pass(&none, PositionsCompleteness::incomplete);
  EXPECT_EQ(keys(), (std::vector<std::string>{"gone:YES", "m:YES"}));
  EXPECT_EQ(stored("m:YES")["cash_pnl"], -0.9999999999999998);  // the rest of the pass ran
  EXPECT_EQ(messages(DEBUG_LEVEL).back(), "Skipping stale managed position sweep: the positions list is incomplete");

  pass(&none, PositionsCompleteness::complete);
  EXPECT_EQ(keys(), std::vector<std::string>{"m:YES"});
}

TEST_F(RiskPass, ClosesGoOutAfterTheSweepInListOrderAndOneFailureStopsNone) {
  hard_stop_at(50);
  put("b:YES", copy_record("b", T0));
  put("a:YES", copy_record("a", T0));
  put("stale:YES", copy_record("stale", T0 - 90000));
  svc->answers = {PassService::Answer::raising("boom"), PassService::Answer{}};
  std::vector<std::vector<std::string>> keys_at_send;
  svc->on_send = [&](const QuillmoorAlert&) { keys_at_send.push_back(keys()); };

  pass({held_position("a", 10, 0.2), held_position("b", 10, 0.25)});
  ASSERT_EQ(svc->sent.size(), 2u);
  EXPECT_EQ(svc->sent[0].source_id, "risk-close:a:YES:hard-stop-loss:0.200000");
  EXPECT_EQ(svc->sent[1].source_id, "risk-close:b:YES:hard-stop-loss:0.250000");
  // Swept before the first close was sent.
  EXPECT_EQ(keys_at_send[0], (std::vector<std::string>{"b:YES", "a:YES"}));
  EXPECT_EQ(messages(WARNING_LEVEL), (std::vector<std::string>{
                                        "Risk monitor failed to close a (YES): boom",
                                        "Risk close order for b (YES) not confirmed by websocket, keeping position for retry",
                                    }));
  EXPECT_EQ(keys(), (std::vector<std::string>{"b:YES", "a:YES"}));
}

TEST_F(RiskPass, ARecordIsRemovedOnlyWhenItsCloseIsAcceptedAndMatched) {
  hard_stop_at(50);
  struct Case {
    const char* name;
    PassService::Answer answer;
    bool kept;
    int level;  // of the one message
    std::string message;
  };
  const std::vector<Case> cases = {
      {"accepted, matched", PassService::Answer::accepted_with(Json{{"user_ws_matched", true}}), false, INFO_LEVEL,
       "Risk close confirmed and removed: m (YES)"},
      {"accepted, not matched", PassService::Answer::accepted_with(Json{{"user_ws_matched", false}}), true,
       WARNING_LEVEL, "Risk close order for m (YES) not confirmed by websocket, keeping position for retry"},
      {"accepted without a match", PassService::Answer{}, true, WARNING_LEVEL,
       "Risk close order for m (YES) not confirmed by websocket, keeping position for retry"},
      // No feed confirms a paper fill; the fill removes the record of a
      // position it empties (the scripted pipeline here does not).
      {"filled on paper", PassService::Answer::accepted_with(Json{{"paper_trade", true}}), true, INFO_LEVEL,
       "Risk close filled on paper: m (YES)"},
      {"rejected", PassService::Answer::rejected("Duplicate alert"), true, WARNING_LEVEL,
       "Risk close order rejected for m (YES): Duplicate alert, keeping position"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put("m:YES", copy_record("m", T0));
    svc->sent.clear();
    svc->answers = {c.answer};
    logs.clear();
    pass({held_position("m", 10, 0.2)});
    EXPECT_EQ(svc->sent.size(), 1u);
    EXPECT_EQ(store->get_copied_position("m:YES").has_value(), c.kept);
    EXPECT_EQ(messages(c.level), std::vector<std::string>{c.message});
    EXPECT_EQ(messages(c.level == INFO_LEVEL ? WARNING_LEVEL : INFO_LEVEL), std::vector<std::string>{});
  }
}

TEST_F(RiskPass, ACloseRefusedAtEveryPassIsWarnedAboutOncePerEpisode) {
  hard_stop_at(50);
  put("m:YES", copy_record("m", T0));
  const std::string refused = "Risk close order rejected for m (YES): A sell is pending, keeping position";
  const auto warned = [&](std::vector<PassService::Answer> answers) {
    svc->answers = std::move(answers);
    svc->sent.clear();
    logs.clear();
    for (std::size_t i = 0; i < svc->answers.size(); ++i) pass({held_position("m", 10, 0.2)});
    return messages(WARNING_LEVEL);
  };
  // Three passes refused alike: one warning.
  EXPECT_EQ(warned({PassService::Answer::rejected("A sell is pending"), PassService::Answer::rejected("A sell is pending"),
                    PassService::Answer::rejected("A sell is pending")}),
            std::vector<std::string>{refused});
  // Another reason is news; so is the same refusal after a close went out.
  EXPECT_EQ(warned({PassService::Answer::rejected("Duplicate alert"), PassService::Answer{},
                    PassService::Answer::rejected("A sell is pending")}),
            (std::vector<std::string>{
                "Risk close order rejected for m (YES): Duplicate alert, keeping position",
                "Risk close order for m (YES) not confirmed by websocket, keeping position for retry", refused}));
}

TEST_F(RiskPass, ARecordThatCannotBeRefreshedKeepsNoOtherStopBack) {
  hard_stop_at(50);
  Json bad = copy_record("bad", T0);
  bad["share_size"] = "lots";
  put("bad:YES", bad);
  put("good:YES", copy_record("good", T0));

  pass({held_position("bad", 10, 0.2), held_position("good", 10, 0.2)});
  ASSERT_EQ(svc->sent.size(), 1u);
  EXPECT_EQ(svc->sent[0].market_slug, "good");
  EXPECT_EQ(messages(WARNING_LEVEL),
            (std::vector<std::string>{
                "Risk monitor could not refresh managed position bad:YES: could not convert string to float: 'lots'",
                "Risk close order for good (YES) not confirmed by websocket, keeping position for retry"}));
}

TEST_F(RiskPass, TheRiskCloseSellsTheWholePositionAtTheExitPrice) {
  hard_stop_at(50);
  put("m:YES", copy_record("m", T0, 0.8));
  Position position = held_position("m", 12.3456789, 0.4, 0.8);
  pass({position});
  ASSERT_EQ(svc->sent.size(), 1u);
  EXPECT_EQ(dump_json(svc->sent[0].to_json()), json_text(R"({
      "source": "risk-monitor", "source_id": "risk-close:m:YES:hard-stop-loss:0.400000", "severity": "critical",
      "question": "m", "market_slug": "m", "outcome": "YES", "outcome_name": "Yes", "trade_side": "SELL",
      "usd_size": 4.938272, "share_size": 12.3456789, "max_price": null, "raw_text": null,
      "metadata": {"reason": "hard-stop-loss:0.400000", "managed_position_key": "m:YES", "risk_monitor": true,
                   "close_price": 0.4, "close_price_source": "positions_api", "usd_size": 4.938272,
                   "estimated_pnl": -4.9382715600000004}})"));
}

TEST_F(RiskPass, ChangesMadeByAnotherPassDuringThePriceWaitAreNotUndone) {
  // Both positions are priced from the order book, whose answers the test
  // holds; meanwhile another pass arms one record and closes the other.
  platform::testing::FakeHttpServer book;
  book.route("GET", "/book", FakeResponse::hold());
  settings.ziva_host = book.url("");
  put("armed:YES", copy_record("armed", T0));
  put("closed:YES", copy_record("closed", T0));
  std::vector<Position> open = {held_position("armed", 10, 0.5), held_position("closed", 10, 0.5)};
  open[0].token_id = "t-armed";
  open[1].token_id = "t-closed";
  const FakeResponse bid = FakeResponse::json(R"({"bids": [{"price": "0.45", "size": "10"}], "asks": []})");

  auto meanwhile = [&]() -> platform::Task<void> {
    auto first = state_testing::wait_until([&] { return book.held().size() == 1; });
    co_await std::move(first);
    Json armed = stored("armed:YES");
    armed["trailing_stop_activated"] = true;
    armed["extreme_price"] = 0.9;
    put("armed:YES", armed);
    book.release(book.held()[0], bid);
    auto second = state_testing::wait_until([&] { return book.requests().size() == 2 && book.held().size() == 1; });
    co_await std::move(second);
    store->remove_copied_position("closed:YES");
    book.release(book.held()[0], bid);
  };
  platform::run_until_complete([&]() -> platform::Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto passing = service->refresh_managed_positions_pnl(&open, PositionsCompleteness::complete);
    auto other = meanwhile();
    auto both = std::move(passing) && std::move(other);
    co_await std::move(both);
  }());

  const Json armed = stored("armed:YES");
  EXPECT_EQ(armed["trailing_stop_activated"], true);
  EXPECT_EQ(armed["extreme_price"], 0.9);
  EXPECT_EQ(armed["cash_pnl"], -0.4999999999999999);
  EXPECT_EQ(open[0].current_price_source, "clob_book");
  EXPECT_EQ(keys(), std::vector<std::string>{"armed:YES"});  // the closed record is not brought back
}

TEST_F(RiskPass, TwoPassesAtOnceSendOneClose) {
  // Live, so that a close the feed does not confirm leaves the record. Both
  // passes price the position from the order book, whose answers the test
  // holds: the first pass's close has ended before the second hears its price.
  hard_stop_at(50);
  settings.dry_run = false;
  platform::testing::FakeHttpServer book;
  book.route("GET", "/book", FakeResponse::hold());
  settings.ziva_host = book.url("");
  put("m:YES", copy_record("m", T0));
  Position priced_by_book = held_position("m", 10, 0.5);
  priced_by_book.token_id = "t-m";
  std::vector<Position> first = {priced_by_book}, second = {priced_by_book};
  const FakeResponse bid = FakeResponse::json(R"({"bids": [{"price": "0.2", "size": "10"}], "asks": []})");

  auto driving = [&]() -> platform::Task<void> {
    auto both = state_testing::wait_until([&] { return book.held().size() == 2; });
    co_await std::move(both);
    book.release(book.held()[0], bid);
    auto sent = state_testing::wait_until([&] { return svc->sent.size() == 1; });
    co_await std::move(sent);
    book.release(book.held()[0], bid);
  };
  std::vector<platform::Task<void>> tasks;
  tasks.push_back(service->refresh_managed_positions_pnl(&first, PositionsCompleteness::complete));
  tasks.push_back(service->refresh_managed_positions_pnl(&second, PositionsCompleteness::complete));
  tasks.push_back(driving());
  service_testing::run_together(std::move(tasks));
  EXPECT_EQ(svc->sent.size(), 1u);
  EXPECT_EQ(messages(INFO_LEVEL), std::vector<std::string>{"Risk close for m (YES) skipped: another close of it is "
                                                           "in flight or has just ended"});
  EXPECT_EQ(keys(), std::vector<std::string>{"m:YES"});

  // A pass that begins after that close sends it again: it was not confirmed.
  pass({held_position("m", 10, 0.2)});
  EXPECT_EQ(svc->sent.size(), 2u);
}

TEST_F(RiskPass, TheWhalePreferenceReplacesACopyLabel) {
  StrategyStateStore::open("whale_trading")
      ->set_meta("whale_positions", Json::parse(R"({"whale:w": {"market_slug": "w", "source": "whale-trading",
          "outcome": "YES"}, "whale:h": {"market_slug": "h", "source": "whale-trading", "outcome": "YES"}})"));
  Json copied = copy_record("w", T0 - 500);
  copied["bot_opened_at"] = T0 - 500;
  put("w:YES", copied);
  Json by_hand = copy_record("h", T0 - 500);
  by_hand["source"] = "manual";
  by_hand["bot_opened"] = false;
  put("h:YES", by_hand);

  pass({held_position("w", 10, 0.5), held_position("h", 10, 0.5)});
  for (const char* key : {"w:YES", "h:YES"}) {
    SCOPED_TRACE(key);
    const Json record = stored(key);
    for (const char* field : {"source", "source_origin", "bot_opened_source"})
      EXPECT_EQ(record[field], "whale-trading");
    EXPECT_EQ(record["bot_opened"], true);
    EXPECT_EQ(record["added_at"], T0 - 500);
  }
  EXPECT_EQ(stored("w:YES")["bot_opened_at"], T0 - 500);
}

TEST_F(RiskPass, LiveRecordsOutliveASwitchToPaperAndBack) {
  hard_stop_at(50);
  // As the runtime configuration's update does it: the new mode is stored,
  // then the reset runs.
  auto switch_to_paper = [&](bool paper) {
    store->set_meta("runtime_config", Json{{"dry_run", paper}});
    service->reset_trading_state_for_mode_switch();
  };
  switch_to_paper(false);
  Json live = copy_record("m", T0 - 500);
  live["trailing_stop_activated"] = true;
  put("m:YES", live);
  live = stored("m:YES");

  switch_to_paper(true);
  EXPECT_TRUE(keys().empty());
  put("p:YES", copy_record("p", T0));  // a paper record: it goes with the paper account

  switch_to_paper(false);
  EXPECT_EQ(keys(), std::vector<std::string>{"m:YES"});
  EXPECT_EQ(dump_json(stored("m:YES")), dump_json(live));

  pass({held_position("m", 10, 0.2)});  // below the stop at 0.25
  ASSERT_EQ(svc->sent.size(), 1u);
  EXPECT_EQ(svc->sent[0].source_id, "risk-close:m:YES:hard-stop-loss:0.200000");
}

// ---- live closes through the real pipeline, gateway, order executor and user feed ----

// A managed copy of 10 Yes shares of "rain-tomorrow" bought at 0.95, with the
// hard stop at 50 %: the peer's best bid, 0.45, is below the stop, the price
// the position reports (0.9) is not. The close is a sell of 10 shares, and
// the fill wait is 30 s on the test clock.
class LiveRiskClose : public service_testing::LiveEndToEnd {
 protected:
  void SetUp() override {
    LiveEndToEnd::SetUp();
    settings.hard_stop_loss_enabled = true;
    settings.hard_stop_loss_pct = 50;
    store->set_copied_position(KEY, copy_record("rain-tomorrow", T0, 0.95));
    feed = service->user_ws_manager;
    ASSERT_NE(feed, nullptr);
    platform::run_until_complete(feed->start());
    ASSERT_TRUE(platform::run_until_complete(platform::testing::poll_until([&] { return feed->is_healthy(); })));
  }
  void TearDown() override {
    if (feed) platform::run_until_complete(feed->stop());
    LiveEndToEnd::TearDown();
  }

  // One pass over the held position while the test plays the part of time:
  // the clock moves on to the end of each pause the pass takes, but not
  // while an event sent on the user channel is still on its way to the feed.
  // With `report_fill` the channel reports the fill of the order once the
  // peer has accepted it: its trade, then the order matched.
  void pass_with_fill_reported(bool report_fill) {
    Position held = held_position("rain-tomorrow", 10, 0.9, 0.95);
    held.token_id = clob_client::testing::YES;
    std::vector<Position> positions = {held};
    bool finished = false;
    std::optional<std::string> reported;
    auto passing = [&]() -> platform::Task<void> {
      auto refreshing = service->refresh_managed_positions_pnl(&positions, PositionsCompleteness::complete);
      co_await std::move(refreshing);
      finished = true;
    };
    auto driving = [&]() -> platform::Task<void> {
      auto polling = platform::testing::poll_until(
          [&] {
            if (finished) return true;
            if (report_fill && !reported && (reported = accepted_order_id())) {
              channel.send_all(platform::testing::WsAction::text(
                  R"([{"event_type": "trade", "id": "tr-1", "taker_order_id": ")" + *reported +
                  R"(", "status": "MATCHED", "side": "SELL", "price": "0.45", "size": "10"},
                      {"event_type": "order", "id": ")" + *reported +
                  R"(", "status": "MATCHED", "side": "SELL", "price": "0.45", "matched_size": "10"}])"));
            }
            if (reported && !feed->get_order_summary(*reported)) return false;
            if (const std::optional<double> in = clock.next_sleep_in()) clock.advance(std::max(*in, 0.0));
            return false;
          },
          std::chrono::seconds(20));
      const bool ended = co_await std::move(polling);
      EXPECT_TRUE(ended);
    };
    std::vector<platform::Task<void>> tasks;
    tasks.push_back(passing());
    tasks.push_back(driving());
    service_testing::run_together(std::move(tasks));
  }

  // The one order posted: a sell of the Yes token that the peer accepted.
  void expect_one_accepted_sell() const {
    const auto posts = clob.requests_to("POST", clob_client::endpoints::POST_ORDER);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].status, 200);
    const std::vector<Json> accepted = clob.accepted_orders();
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0]["side"], "SELL");
    EXPECT_EQ(accepted[0]["tokenId"], clob_client::testing::YES);
    EXPECT_EQ(accepted[0]["makerAmount"], "10000000");  // the whole position
  }

  // Whether the service logged `message`.
  bool logged(const std::string& message) const {
    const auto lines = logs.lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const auto& l) { return l.logger == "app.service" && l.message == message; });
  }

  static constexpr char KEY[] = "rain-tomorrow:YES";
  platform::testing::ManualClock clock{T0};
  platform::testing::ClockOverride clock_override{clock};
  testing::NamedLogCapture logs{{"app.service", "app.order_executor", "app.razezozide"}};
  std::shared_ptr<UserWSManager> feed;
};

TEST_F(LiveRiskClose, AFillReportedWithinTheWaitRemovesTheRecord) {
  pass_with_fill_reported(true);
  expect_one_accepted_sell();
  EXPECT_FALSE(store->get_copied_position(KEY).has_value());
  EXPECT_TRUE(logged("Risk close confirmed and removed: rain-tomorrow (YES)"));
  const Json entry = store->get_meta("decision_log")[0];
  EXPECT_EQ(entry["source"], "risk-monitor");
  EXPECT_EQ(entry["action"], "close");
  EXPECT_EQ(entry["details"]["user_ws_matched"], true);
  EXPECT_EQ(entry["details"]["order_result"]["status"], "filled");
}

TEST_F(LiveRiskClose, NoFillReportedKeepsTheRecord) {
  pass_with_fill_reported(false);
  expect_one_accepted_sell();
  EXPECT_TRUE(store->get_copied_position(KEY).has_value());
  EXPECT_TRUE(logged("Risk close order for rain-tomorrow (YES) not confirmed by websocket, keeping position for retry"));
  const Json entry = store->get_meta("decision_log")[0];
  EXPECT_EQ(entry["details"]["order_result"]["status"], "timeout");
  EXPECT_FALSE(entry["details"].contains("user_ws_matched"));
  EXPECT_GE(clock.time(), T0 + 30);  // the whole fill wait went by
}

}  // namespace
}  // namespace quillmoor::app
