// The whale strategy's side flips: the leaderboard request and its neutral
// answers against a fake wallet-data peer, the decision's thresholds, and
// whether the flip goes on after the close of the held side.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/strategies/whale_trading_test_util.hpp"
#include "platform/value/iso_time.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::strategies {
namespace {

using namespace whale_testing;
namespace value = platform::value;

// Checks the wallet-quality lookup by itself and then the whole side-flip decision, with requests
// to the fake peer and a service that records what it is told. hold() puts a tracked position in
// place, ranks() sets the leaderboard's answer for a wallet, and attempt() offers WHALE_B's trade
// on the other side. The defaults sit on or just past the thresholds, so that one changed value
// tips the decision. hold() empties the tracker, so edits to the entry have to come after it.
// Accepted flips are followed through the close to the stored pending record, refused ones to what
// they must leave alone.
constexpr double HELD_AT = 1'700'000'000.0;
// Exactly the minimum holding time of 900 s. The decision refuses on less than that, so NOW passes
// and NOW - 1, at 899 s, does not.
constexpr double NOW = HELD_AT + 900;

// "YYYY-MM-DDTHH:MM:SS" of `seconds` after NOW, in UTC.
std::string end_after(double seconds, const char* zone = "") {
  return value::strftime_utc(value::instant_from_seconds(NOW + seconds), "%Y-%m-%dT%H:%M:%S") + zone;
}

// The decision reads nothing of the market but its end date; the other fields are there to build
// it.
MetaMarket market_ending(std::optional<std::string> end_date) {
  MetaMarket market("rain", "Rain?", {"Yes", "No"}, {"t-yes", "t-no"}, {"0.5", "0.5"}, false);
  market.end_date = std::move(end_date);
  return market;
}

QueryParams leaderboard_query(const std::string& wallet) {
  return {{"category", "OVERALL"}, {"timePeriod", "ALL"}, {"orderBy", "PNL"}, {"limit", "100"}, {"user", wallet}};
}

class WhaleSideFlip : public WhaleTest {
 protected:
  void SetUp() override {
    WhaleTest::SetUp();
    settings.ziva_data_host = data.url("");
    make();
  }
  // The leaderboard's row of a wallet (its address in upper case), or a
  // whole answer.
  void ranks(const std::string& wallet, double pnl, double vol) {
    // The row's wallet differs in case from the one requested, so the lookup has to match without
    // regard to case.
    std::string shown = wallet;
    for (char& ch : shown) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    shown[1] = 'x';
    ranks(wallet, FakeResponse::json(Json{{"data", {{{"proxyWallet", shown}, {"pnl", pnl}, {"vol", vol}}}}}.dump()));
  }
  // A second answer for the same wallet replaces the first, which the rows of the threshold table
  // rely on.
  void ranks(const std::string& wallet, FakeResponse answer) {
    data.route("GET", "/v1/leaderboard", leaderboard_query(wallet), std::move(answer));
  }
  std::size_t leaderboard_requests() {
    std::size_t n = 0;
    for (const auto& r : data.requests()) n += r.path == "/v1/leaderboard";
    return n;
  }
  // The held position: WHALE_A's YES in "rain" of notional 1000 since
  // HELD_AT, held by the bot (on paper).
  void hold(const Json& entry = tracked("rain", WHALE_A, "YES", "Yes", nullptr, "0xc1", 1000.0, HELD_AT)) {
    // An earlier row may have flipped the position or edited its entry, so both records start
    // empty.
    whale->_whale_positions = WhaleTradingStrategy::KeyedEntries();
    whale->_active_whale_markets.clear();
    track(entry);
    service->paper_positions = {held("rain", "Yes", 10)};
  }
  // 3000 is three times the held 1000, and 7 h is past the limit of 6 h. The trade id can stay the
  // same for all calls: a close that did not settle adds it to the seen hashes, but the decision
  // itself does not look there.
  std::optional<Json> attempt(double notional = 3000.0, double now = NOW,
                              std::optional<std::string> end_date = end_after(7 * 3600.0),
                              const std::string& outcome = "No") {
    return run(whale->_attempt_side_flip("rain", market_ending(std::move(end_date)), WHALE_B, OutcomeSide(outcome),
                                         outcome, notional, now, "0xflip"));
  }
};

TEST_F(WhaleSideFlip, LeaderboardQueryCarriesItsParametersAndFailuresReadNeutral) {
  // The plus sign and the space test the encoding: a bare + in a query can be read as a space, so
  // it must go out as %2B.
  const std::string odd = "0xAb+c d";
  // A bare array here, an object with a data list in ranks(): the lookup has to read both forms.
  ranks(odd, FakeResponse::json(R"([{"proxyWallet":"0XAB+C D","pnl":30,"vol":60}])"));
  EXPECT_EQ(run(whale->_fetch_wallet_leaderboard_quality(odd)).dump(),
            (Json{{"pnl", 30.0}, {"volume", 60.0}, {"capital_efficiency", 0.5}}.dump()));
  ASSERT_EQ(data.requests().size(), 1u);
  EXPECT_EQ(data.requests()[0].target,
            "/v1/leaderboard?category=OVERALL&timePeriod=ALL&orderBy=PNL&limit=100&user=0xAb%2Bc%20d");

  const std::string neutral = WhaleTradingStrategy::_neutral_quality().dump();
  // The answer with status 500 carries a row that would be usable by itself, so the neutral result
  // must come from the status.
  for (FakeResponse failing : {FakeResponse::json(R"([{"proxyWallet":"0xab+c d","pnl":30,"vol":60}])", 500),
                               FakeResponse::text("not json"), FakeResponse::redirect("/elsewhere")}) {
    SCOPED_TRACE(failing.status);
    ranks(odd, failing);
    EXPECT_EQ(run(whale->_fetch_wallet_leaderboard_quality(odd)).dump(), neutral);
  }
  settings.ziva_data_host = "http://127.0.0.1:" + std::to_string(platform::testing::closed_port());
  EXPECT_EQ(run(whale->_fetch_wallet_leaderboard_quality(odd)).dump(), neutral);
}

TEST_F(WhaleSideFlip, TheDecisionsThresholds) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    double notional = 3000.0;
    double now = NOW;
    std::optional<std::string> end_date = end_after(7 * 3600.0);
    std::string outcome = "No";
    bool flips = true;
    // Shows how far the decision went: 0 is a refusal before any request, 1 means that the held
    // entry names no wallet, and 2 that both wallets were looked up. A row expecting 0 fails if a
    // lookup moves ahead of the tests that need none.
    std::size_t asks = 2;
  };
  // WHALE_A: 10 on 1000 (efficiency 0.01); WHALE_B: 10 on 500 (0.02, exactly
  // 0.01 more, and the same PnL).
  std::function<void()> standard = [this] {
    ranks(WHALE_A, 10, 1000);
    ranks(WHALE_B, 10, 500);
  };
  // Both functions are captured by value, because the result runs long after this call has
  // returned. The standard ranks go first so that the addition can replace one of them.
  auto with = [standard](std::function<void()> more) -> std::function<void()> {
    return [standard, more] {
      standard();
      more();
    };
  };
  // With a volume of 501 the challenger reaches about 0.01996, short of 0.02. With 9.99 on 100 it
  // has 0.0999 and fails on PnL alone. The losing wallet stands at -0.05, so -0.04 is enough to
  // beat it, and the neutral reading is. When neither lookup answers, two equal readings meet and
  // the margin is missed.
  const Case cases[] = {
      {.name = "held 900 s, ends in 7 h, 3 times, +0.01 and equal PnL", .arrange = standard},
      {.name = "held 899 s", .arrange = standard, .now = NOW - 1, .flips = false, .asks = 0},
      {.name = "the same outcome in another case", .arrange = standard, .outcome = "yes", .flips = false, .asks = 0},
      {.name = "held outcome stored in lower case",
       .arrange = with([this] {
         hold(tracked("rain", WHALE_A, "no", "No", nullptr, "0xc1", 1000.0, HELD_AT));
       }),
       .flips = false,
       .asks = 0},
      {.name = "no timestamp counts as held since the epoch",
       .arrange = with([this] { edit_entry("whale:rain", [](Json& e) { e.erase("timestamp"); }); })},
      {.name = "ends in exactly 6 h", .arrange = standard, .end_date = end_after(6 * 3600.0), .flips = false,
       .asks = 0},
      {.name = "ends in 6 h and a second, written with Z", .arrange = standard,
       .end_date = end_after(6 * 3600.0 + 1, "Z")},
      {.name = "ended already", .arrange = standard, .end_date = end_after(-60), .flips = false, .asks = 0},
      {.name = "no end date", .arrange = standard, .end_date = std::nullopt, .flips = false, .asks = 0},
      {.name = "an end date that cannot be read", .arrange = standard, .end_date = "next week", .flips = false,
       .asks = 0},
      {.name = "just under 3 times", .arrange = standard, .notional = 2999.99, .flips = false, .asks = 0},
      {.name = "held notional 0",
       .arrange = with([this] { edit_entry("whale:rain", [](Json& e) { e["notional"] = 0; }); }),
       .flips = false,
       .asks = 0},
      {.name = "no tracker entry", .arrange = with([this] { whale->_whale_positions = WhaleTradingStrategy::KeyedEntries(); }),
       .flips = false, .asks = 0},
      {.name = "just under the margin", .arrange = with([this] { ranks(WHALE_B, 10, 501); }),
       .flips = false},
      {.name = "less PnL", .arrange = with([this] { ranks(WHALE_B, 9.99, 100); }), .flips = false},
      {.name = "an empty current wallet asks once",
       .arrange = with([this] {
         edit_entry("whale:rain", [](Json& e) { e["wallet"] = ""; });
         ranks(WHALE_B, 1, 100);  // 0.01 and a PnL of at least 0
       }),
       .asks = 1},
      {.name = "a losing wallet is beaten by one the leaderboard does not know",
       .arrange = with([this] {
         ranks(WHALE_A, -50, 1000);
         ranks(WHALE_B, FakeResponse::json("[]"));
       })},
      {.name = "neither lookup answers",
       .arrange = with([this] {
         ranks(WHALE_A, FakeResponse::json("{}", 500));
         ranks(WHALE_B, FakeResponse::json("{}", 500));
       }),
       .flips = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hold();
    // An earlier record for the same market makes both results visible: a refusal must leave it
    // and a flip must replace it.
    whale->_pending_side_flips = WhaleTradingStrategy::KeyedEntries(Json{{"rain", {{"flip_id", "earlier"}}}});
    service->flip_starts.clear();
    service->processed.clear();
    const std::size_t asked_before = leaderboard_requests();
    c.arrange();
    // Taken after arrange(), since some rows change the entry themselves.
    const Json entry_before = whale->_whale_positions.json();

    const std::optional<Json> pending = attempt(c.notional, c.now, c.end_date, c.outcome);
    EXPECT_EQ(pending.has_value(), c.flips);
    EXPECT_EQ(leaderboard_requests() - asked_before, c.asks);
    if (!c.flips) {
      EXPECT_EQ(whale->_whale_positions.json(), entry_before);
      EXPECT_EQ(whale->_pending_side_flips.json().at("rain").at("flip_id"), "earlier");
      EXPECT_TRUE(service->flip_starts.empty());
      EXPECT_TRUE(service->processed.empty());
      continue;
    }
    ASSERT_TRUE(pending);
    EXPECT_FALSE(whale->_whale_positions.contains("whale:rain"));
    EXPECT_FALSE(whale->_active_whale_markets.contains("rain"));
    EXPECT_EQ(whale_store()->get_meta("whale_positions"), whale->_whale_positions.json());
    // The record replaces the market's earlier one, in memory and stored.
    EXPECT_EQ(whale->_pending_side_flips.json().at("rain"), *pending);
    EXPECT_EQ(whale_store()->get_meta("whale_pending_side_flips")["rain"], *pending);
    // The one order is the sale of the held side. The decision does not buy the other side; it
    // returns the pending record.
    EXPECT_EQ(service->processed.size(), 1u);
    EXPECT_EQ(service->flip_starts.size(), 1u);
  }
}

// The numbers clear each threshold with room: 4500 against 3 x 1000, and 40 / 800 = 0.05 against
// 10 / 1000 = 0.01. Both records are compared as text, so the order of their keys is part of the
// check.
TEST_F(WhaleSideFlip, StartPayloadAndPendingRecordInTheirKeyOrder) {
  hold();
  ranks(WHALE_A, 10, 1000);
  ranks(WHALE_B, 40, 800);
  // Copied before the attempt, because a flip that goes through erases the entry.
  const Json entry = entry_of("whale:rain");
  const std::optional<Json> pending = attempt(4500.0);
  ASSERT_TRUE(pending);
  ASSERT_EQ(service->flip_starts.size(), 1u);
  EXPECT_EQ(service->flip_starts[0].dump(),
            (Json{{"market_slug", "rain"},
                  {"previous_wallet", WHALE_A},
                  {"new_wallet", WHALE_B},
                  {"previous_notional", 1000.0},
                  {"new_notional", 4500.0},
                  {"previous_outcome", "YES"},
                  {"previous_outcome_name", "Yes"},
                  {"new_outcome", "NO"},
                  {"new_outcome_name", "No"}}
                 .dump()));
  EXPECT_EQ(pending->dump(), (Json{{"flip_id", "flip-1"},
                                   {"existing_key", "whale:rain"},
                                   {"existing", entry},
                                   {"current_wallet", WHALE_A},
                                   {"current_notional", 1000.0},
                                   {"challenger_wallet", WHALE_B},
                                   {"challenger_notional", 4500.0},
                                   {"challenger_capital_efficiency", 0.05},
                                   {"current_capital_efficiency", 0.01},
                                   {"new_outcome", "NO"},
                                   {"new_outcome_name", "No"}}
                                  .dump()));
  // The held side was sold through the pipeline.
  ASSERT_EQ(service->processed.size(), 1u);
  EXPECT_EQ(service->processed[0].trade_side, TradeSide::sell);
  EXPECT_EQ(service->processed[0].share_size, 10.0);
}

// The flip is announced to the service before the close runs. A close that does not settle
// therefore has to take it back with an abort, while the tracker entry and the active market stay
// and no pending record is written.
TEST_F(WhaleSideFlip, TheFlipGoesOnOnlyAfterACloseThatSettled) {
  struct Case {
    const char* name;
    bool paper;
    ExecutionResult sold;
    std::optional<std::string> lookup_failure;
    bool flips;
    std::string abort_reason;
  };
  auto result = [](bool accepted, std::string reason, Json details) {
    ExecutionResult r;
    r.accepted = accepted;
    r.reason = std::move(reason);
    r.details = std::move(details);
    return r;
  };
  // Acceptance alone does not decide: the refusal with a missing order book lets the flip go on,
  // while the accepted live sale whose lookup fails does not. The abort carries the close's own
  // reason, or a set sentence when that is empty.
  const Case cases[] = {
      {"paper sell accepted, no fill confirmation", true, result(true, "", Json{{"status", "filled"}}), std::nullopt,
       true, ""},
      {"confirmed fill", false, result(true, "", Json{{"user_ws_matched", true}}), std::nullopt, true, ""},
      {"order book gone", false, result(false, "404 orderbook missing", {}), std::nullopt, true, ""},
      {"refused while still held", false, result(false, "Balance too low", {}), std::nullopt, false,
       "Balance too low"},
      {"refused without a reason", false, result(false, "", {}), std::nullopt, false,
       "Whale side-flip close was not settled."},
      {"the lookup failed", false, result(true, "", {}), "connection reset", false,
       "Whale side-flip close was not settled."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hold();
    whale->_pending_side_flips = WhaleTradingStrategy::KeyedEntries();
    // The store outlives a row and is read by a check below, so the emptied list is written out as
    // well.
    whale->_persist_pending_side_flips();
    service->dry_run = c.paper;
    // hold() sets just the paper position; the gateway gets the same one for the rows that are not
    // on paper.
    service->gateway.positions = {held("rain", "Yes", 10)};
    service->gateway.failure = c.lookup_failure;
    service->process_answer = c.sold;
    service->flip_aborts.clear();
    ranks(WHALE_A, 10, 1000);
    ranks(WHALE_B, 10, 500);

    const std::optional<Json> pending = attempt();
    EXPECT_EQ(pending.has_value(), c.flips);
    EXPECT_EQ(whale->_whale_positions.contains("whale:rain"), !c.flips);
    EXPECT_EQ(whale->_active_whale_markets.contains("rain"), !c.flips);
    EXPECT_EQ(whale->_pending_side_flips.contains("rain"), c.flips);
    EXPECT_EQ(whale_store()->get_meta("whale_pending_side_flips").contains("rain"), c.flips);
    if (c.flips) {
      EXPECT_TRUE(service->flip_aborts.empty());
    } else {
      ASSERT_EQ(service->flip_aborts.size(), 1u);
      EXPECT_EQ(service->flip_aborts[0].second, c.abort_reason);
      ASSERT_FALSE(service->flip_ids.empty());
      // The ids are not cleared between rows, so this row's is the newest.
      EXPECT_EQ(service->flip_aborts[0].first, service->flip_ids.back());
    }
  }
}


// The rebuilt entry takes its notional from source_notional, so the bar is 3 x 150000 = 450000:
// 100000 is refused before any lookup, and 450000 just passes. Measured by current_value the bar
// would be 2.94, and the first attempt would already flip.
TEST_F(WhaleSideFlip, ARebuiltEntryWeighsTheChallengerAgainstTheWhalesTradeNotOurCopy) {
  // Our copy of a $150,000 whale trade is worth $0.98; the tracker file is gone.
  store->set_all_managed_positions(Json{{"rain:YES",
                                         {{"market_slug", "rain"}, {"wallet", WHALE_A}, {"outcome", "YES"},
                                          {"outcome_name", "Yes"}, {"source_notional", 150000},
                                          {"current_value", 0.98}, {"added_at", HELD_AT}, {"source", "whale-trading"}}}});
  service->paper_positions = {held("rain", "Yes", 10)};
  run(whale->_hydrate_active_markets());
  ASSERT_TRUE(whale->_whale_positions.contains("whale:rain"));
  ranks(WHALE_A, 10, 1000);
  ranks(WHALE_B, 10, 500);
  service->process_answer = ExecutionResult{.accepted = true};  // the paper sell of the held side

  EXPECT_FALSE(attempt(100000.0).has_value());
  EXPECT_EQ(leaderboard_requests(), 0u);
  // The refusal left the entry in place, so this attempt starts from the same one.
  EXPECT_TRUE(attempt(450000.0).has_value());
}

}  // namespace
}  // namespace quillmoor::app::strategies
