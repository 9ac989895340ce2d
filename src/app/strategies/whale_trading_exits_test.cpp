// The whale strategy's exits: the close of a tracked position and its three
// answers, the mirror-exit pass against a fake wallet-data peer, listings
// that could not be obtained, and the removal of an entry.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/strategies/whale_trading_test_util.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::strategies {
namespace {

using namespace whale_testing;
namespace value = platform::value;
using CloseResult = WhaleTradingStrategy::CloseResult;

// Builds what the fake service answers to an alert. The default details are an empty object, so a
// bare accepted answer counts as unconfirmed.
ExecutionResult answer(bool accepted, std::string reason = "", Json details = Json::object()) {
  ExecutionResult result;
  result.accepted = accepted;
  result.reason = std::move(reason);
  result.details = std::move(details);
  return result;
}

// The lines of a notice without its time.
Texts notice_lines(const std::string& notice) {
  Texts out;
  // The last line may lack a newline: find then gives npos, which min cuts to the size. For "a\nb"
  // the ends are 1 and 3, and the next start, 4, stops the loop.
  for (std::size_t at = 0; at < notice.size();) {
    const std::size_t end = std::min(notice.find('\n', at), notice.size());
    // The time line differs from run to run, so it is left out of the comparison.
    if (!notice.substr(at, end - at).starts_with("Time: ")) out.push_back(notice.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Fixture for calling the close and the removal directly, in live mode and with a notifier whose
// messages can be read back.
class WhaleClose : public WhaleTest {
 protected:
  void SetUp() override {
    WhaleTest::SetUp();
    service->dry_run = false;  // the fake gateway's listing, which can fail
    service->notifier = &notifier;
    make();
  }
  app::testing::FakeNotifier notifier;
};

// Runs one close per table row and checks the answer, the warnings, the alert sent and the notice.
// The rows cover each way out of the close except the ones taken after a mode switch.
TEST_F(WhaleClose, AnswersClosedRetryOrMissingAndTellsAnAcceptedSellApart) {
  // The first figure is 0 and the second a number in text, so the expected $+1.25 shows both that
  // 0 is passed over and that text is read as a number.
  const Json confirmed = {{"user_ws_matched", true}, {"pnl", 0}, {"realized_pnl", "1.25"}};
  struct Case {
    const char* name;
    // False leaves the tracker empty, so the close has only the slug and the key to go by.
    bool tracked;
    std::vector<Position> ours;
    // Set before the close starts, so it already fails the first lookup. A failure of the re-check
    // alone is set by during_sell instead.
    std::optional<std::string> lookup_failure;
    ExecutionResult sold;
    // Runs while the sell is processed, between the first lookup and the re-check, which is how a
    // row makes the two listings differ.
    std::function<void(WhaleService&)> during_sell;
    CloseResult want;
    // 0 in the rows that the first lookup settles: their accepted answer is there to show that it
    // is never asked for.
    std::size_t sells;
    Texts warnings;
    std::optional<std::string> pnl_line;  // the notice's PnL line; none: no notice
  };
  // The last row has two positions in rain, NO with 3 shares and Yes with 4. Without a tracker
  // entry the close assumes YES and must pick the second.
  const Case cases[] = {
      {"found, accepted and confirmed", true, {held("rain", "No", 10, std::nullopt, std::nullopt, 2.5)}, std::nullopt,
       answer(true, "", confirmed), {}, {"closed", false, ""}, 1, {}, "PnL: $+1.25"},
      {"confirmed with both figures 0", true, {held("rain", "NO", 10)}, std::nullopt,
       answer(true, "", Json{{"user_ws_matched", true}, {"pnl", 0.0}}), {}, {"closed", false, ""}, 1, {}, "PnL: N/A"},
      {"not found", true, {held("snow", "NO", 10)}, std::nullopt, answer(true), {}, {"missing", false, ""}, 0, {}, std::nullopt},
      {"size 0", true, {held("rain", "NO", 0)}, std::nullopt, answer(true), {}, {"missing", false, ""}, 0, {}, std::nullopt},
      {"accepted, fill not confirmed", true, {held("rain", "NO", 10)}, std::nullopt,
       answer(true, "", Json{{"user_ws_matched", false}}), {}, {"retry", true, ""}, 1,
       {"Whale mirror exit order placed but fill not confirmed for rain (NO), will retry"}, std::nullopt},
      {"accepted, details no object", true, {held("rain", "NO", 10)}, std::nullopt, answer(true, "", "matched"), {},
       {"retry", true, ""}, 1, {"Whale mirror exit order placed but fill not confirmed for rain (NO), will retry"},
       std::nullopt},
      {"refused, the order book is gone", true, {held("rain", "NO", 10)}, std::nullopt,
       answer(false, "Market resolution failed: 404 not found"), {},
       {"missing", false, "Market resolution failed: 404 not found"}, 1, {}, std::nullopt},
      {"refused, and gone meanwhile", true, {held("rain", "NO", 10)}, std::nullopt, answer(false, "Duplicate alert"),
       [](WhaleService& s) { s.gateway.positions.clear(); }, {"missing", false, "Duplicate alert"}, 1, {},
       std::nullopt},
      {"refused and still held", true, {held("rain", "NO", 10)}, std::nullopt, answer(false, "Balance too low"), {},
       {"retry", false, "Balance too low"}, 1, {}, std::nullopt},
      {"refused, the re-check fails", true, {held("rain", "NO", 10)}, std::nullopt, answer(false, "Balance too low"),
       [](WhaleService& s) { s.gateway.failure = "connection reset"; }, {"retry", false, "Balance too low"}, 1,
       {"Failed to re-check local whale position after close failure for rain: connection reset"}, std::nullopt},
      {"the lookup fails", true, {held("rain", "NO", 10)}, "connection reset", answer(true), {}, {"retry", false, ""}, 0,
       {"Failed to fetch position size for rain: connection reset"}, std::nullopt},
      {"a key the tracker lacks: YES by slug", false, {held("rain", "NO", 3), held("rain", "Yes", 4)}, std::nullopt,
       answer(true, "", confirmed), {}, {"closed", false, ""}, 1, {}, "PnL: $+1.25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The close leaves the tracker alone, so each row starts from a new one to keep the previous
    // row's entry out.
    whale->_whale_positions = WhaleTradingStrategy::KeyedEntries();
    if (c.tracked) whale->_whale_positions.set("whale:rain", tracked("rain", WHALE_A, "NO", "No", nullptr, "0xc1"));
    service->gateway.positions = c.ours;
    service->gateway.failure = c.lookup_failure;
    service->process_answer = c.sold;
    service->processed.clear();
    // The hook borrows the current row by reference. It is set anew, or cleared, for each row, so
    // it never runs with an earlier one.
    service->on_sell = c.during_sell ? std::function<void()>([&] { c.during_sell(*service); }) : nullptr;
    notifier.sent.clear();
    logs.clear();

    // Takes the generation at the moment of the call, so the mode checks inside the close find no
    // switch.
    const CloseResult got = run(whale->_close_position("rain", "whale:rain", service->trading_mode_generation()));
    EXPECT_EQ(got.status, c.want.status);
    EXPECT_EQ(got.sell_accepted, c.want.sell_accepted);
    EXPECT_EQ(got.reason, c.want.reason);
    // Compares the whole list, so an unexpected extra warning fails the row as well.
    EXPECT_EQ(logs.messages(WARNING), c.warnings);
    // An ASSERT, because the lines below read the first processed alert.
    ASSERT_EQ(service->processed.size(), c.sells);
    if (c.sells) {
      const QuillmoorAlert& alert = service->processed[0];
      // The row without an entry is the one that falls back to YES, for the side as well as for
      // the name.
      const bool yes = !c.tracked;
      EXPECT_EQ(alert.source, "whale-trading");
      EXPECT_EQ(alert.severity, AlertSeverity::critical);
      EXPECT_EQ(alert.question, "rain");
      EXPECT_EQ(alert.market_slug, "rain");
      EXPECT_EQ(alert.outcome.value(), yes ? "YES" : "NO");
      EXPECT_EQ(alert.outcome_name, yes ? "YES" : "No");
      EXPECT_EQ(alert.trade_side, TradeSide::sell);
      // The bot's full size is sold: 10 shares in the tracked rows, 4 in the untracked one.
      EXPECT_EQ(alert.share_size, yes ? 4.0 : 10.0);
      // The sell is sized in shares alone, with no dollar amount and no price limit.
      EXPECT_FALSE(alert.usd_size || alert.source_id || alert.max_price);
      // The estimate is the cash_pnl of the position sold, 2.5 in the first row. In the untracked
      // row the first position is the NO one, not the one sold, so 0.0 is expected there instead.
      EXPECT_EQ(alert.metadata.dump(),
                (Json{{"mirrored_close", true},
                      {"reason", "whale-exit-mirror"},
                      {"estimated_pnl", c.ours[0].slug == "rain" && !yes ? c.ours[0].cash_pnl : 0.0}}
                     .dump()));
    }
    if (c.pnl_line) {
      // A confirmed close sends exactly one notice. With both figures 0 its PnL line reads N/A,
      // not a zero amount.
      ASSERT_EQ(notifier.sent.size(), 1u);
      const Texts lines = notice_lines(notifier.sent[0]);
      EXPECT_EQ(lines, (Texts{"Position CLOSE(LIVE)", "Source: whale-trading", "Close by: whale-exit-mirror",
                              "Event: https://razezozide.com/event/rain", "USD Size: N/A",
                              std::string("Share Size: ") + (c.tracked ? "10.0" : "4.0"), *c.pnl_line,
                              "Order ID: N/A"}));
    } else {
      // Without a confirmed fill nothing may be announced, not even for an order that was
      // accepted.
      EXPECT_TRUE(notifier.sent.empty());
    }
  }
}

// Removes one key without an entry and one with an entry, and checks the records, the active
// markets and the stored tracker after them.
TEST_F(WhaleClose, RemovalWorksFromTheKeyWhenTheEntryIsGone) {
  store->set_copied_position("rain:YES", Json{{"market_slug", "rain"}});
  store->set_copied_position("snow:NO", Json{{"market_slug", "snow"}});
  // The other side of the same market, present to show that the removal goes by outcome and not by
  // slug alone.
  store->set_copied_position("snow:YES", Json{{"market_slug", "snow"}});
  whale->_active_whale_markets = {"rain", "snow"};
  whale->_whale_positions.set("whale:snow", tracked("snow", WHALE_A, "No", "No"));

  whale->_remove_whale_tracker_entry("whale:rain");  // no entry: slug from the key, outcome YES
  EXPECT_FALSE(has_record("rain:YES"));
  EXPECT_EQ(whale->_active_whale_markets, (std::set<std::string>{"snow"}));

  whale->_remove_whale_tracker_entry("whale:snow");  // the entry's outcome, upper-cased
  EXPECT_FALSE(has_record("snow:NO"));
  EXPECT_TRUE(has_record("snow:YES"));
  EXPECT_TRUE(whale->_active_whale_markets.empty());
  // Nothing here saves the tracker explicitly: the empty object in the store comes from the
  // removal's own write.
  EXPECT_EQ(whale_store()->get_meta("whale_positions").dump(), "{}");
}

// Both entries have the side YES and the name Alice, but their records lie under different keys:
// vote:ALICE under the name, poll:YES under the side.
TEST_F(WhaleClose, RemovalOfANamedOutcomeTakesTheRecordOfItsNameOnly) {
  // Two named outcomes of "vote", each sent as YES with its name, and one of
  // "poll" recorded before under its side (the resolver finds it by name).
  store->set_copied_position("vote:ALICE", Json{{"market_slug", "vote"}});
  store->set_copied_position("vote:BOB", Json{{"market_slug", "vote"}});
  store->set_copied_position("poll:YES", Json{{"market_slug", "poll"}});
  // Stands for the service's lookup by name: asked for poll and ALICE, it answers with the older
  // key.
  service->resolved_keys["poll:ALICE"] = "poll:YES";
  whale->_whale_positions.set("whale:vote", tracked("vote", WHALE_A, "YES", "Alice"));
  whale->_whale_positions.set("whale:poll", tracked("poll", WHALE_A, "YES", "Alice"));

  whale->_remove_whale_tracker_entry("whale:vote");
  EXPECT_FALSE(has_record("vote:ALICE"));
  // Bob's record shares slug and side with the removed entry, so a removal by side could not tell
  // the two apart.
  EXPECT_TRUE(has_record("vote:BOB"));
  whale->_remove_whale_tracker_entry("whale:poll");
  EXPECT_FALSE(has_record("poll:YES"));
}

// The pass in live mode: our positions and each whale's come from the fake
// wallet-data peer through the real gateway.
class WhaleMirror : public WhaleTest {
 protected:
  // Leaves the mode as the base sets it: tests that need live positions call go_live themselves,
  // the others work with paper positions.
  void SetUp() override {
    WhaleTest::SetUp();
    make();
  }
  static ExecutionResult confirmed() { return answer(true, "", Json{{"user_ws_matched", true}}); }
};

// One pass over six entries, each meeting a different condition: two are kept, three are removed
// without a sell and one is sold.
TEST_F(WhaleMirror, EachEntryIsKeptRemovedOrSoldByWhatTheWhaleStillHolds) {
  // The bot's position in stays has the outcome No while the entry says Yes. Both carry token t1,
  // and that has to be enough for it to count as held.
  go_live("[" + position_json(FUNDER, "stays", "No", 6, "t1", "0xc1") + "," +
          position_json(FUNDER, "exit", "Yes", 7, "t5", "0xc5") + "]");
  track(tracked("no-wallet", ""));
  track(tracked("no-slug", WHALE_A));
  // Blanked after tracking, so the key and the stored record still carry the slug. The removal has
  // to recover it from the key to delete no-slug:YES.
  edit_entry("whale:no-slug", [](Json& entry) { entry["market_slug"] = ""; });
  // Neither side nor name: the pass drops the entry, and the removal falls back to YES for the
  // record's key.
  track(tracked("no-outcome", WHALE_A, nullptr, nullptr));
  track(tracked("gone-here", WHALE_A, "YES", "Yes", nullptr, "0xc9"));
  track(tracked("stays", WHALE_A, "YES", "Yes", "t1", "0xc1"));
  // Tracked without a condition, so the whale is asked without a market; its answer below is
  // therefore registered under nullopt.
  track(tracked("exit", WHALE_B));
  // The whale holds the other outcome of "stays" through the same token;
  // whale B lists nothing at all.
  answer_whale(WHALE_A, "0xc1",
               FakeResponse::json("[" + position_json(WHALE_A, "stays", "No", 50, "t1", "0xc1") + "]"));
  answer_whale(WHALE_B, std::nullopt, FakeResponse::json("[]"));
  service->process_answer = confirmed();

  run(whale->_check_mirror_exits());
  // Four reads in order: the pass's own listing, whale A for stays, whale B for exit, and the
  // fresh lookup of the close. The entry gone-here causes no request.
  EXPECT_EQ(new_position_users(), (Texts{FUNDER, WHALE_A, WHALE_B, FUNDER}));
  // The entry without a wallet survives because the grouping leaves it out, the other because
  // whale A still holds the token.
  EXPECT_EQ(tracker_keys(), (Texts{"whale:no-wallet", "whale:stays"}));
  // What is stored must match what is in memory once the pass is done.
  EXPECT_EQ(whale_store()->get_meta("whale_positions"), whale->_whale_positions.json());
  EXPECT_EQ(whale->_active_whale_markets, (std::set<std::string>{"no-wallet", "stays"}));
  for (const char* key : {"no-slug:YES", "no-outcome:YES", "gone-here:YES", "exit:YES"}) EXPECT_FALSE(has_record(key));
  EXPECT_TRUE(has_record("stays:YES"));
  ASSERT_EQ(service->processed.size(), 1u);
  EXPECT_EQ(service->processed[0].market_slug, "exit");
  EXPECT_EQ(service->processed[0].share_size, 7.0);  // the bot's own size, not the whale's
  // Entries lacking a slug or an outcome are removed without a line of their own, so just the two
  // decisions about positions are logged, with the wallet redacted.
  EXPECT_EQ(logs.messages(INFO),
            (Texts{"Checking whale positions for mirror exit",
                   "Whale position gone-here no longer held (manual close?) \u2014 removing from tracker",
                   "Whale 0x[REDACTED] no longer holds exit (YES) \u2014 mirroring exit"}));
  EXPECT_TRUE(logs.messages(WARNING).empty());
}

// Two passes over two wallets. In the first, whale B's group runs to its end and whale A's breaks
// off; in the second, the missing order book clears what is left.
TEST_F(WhaleMirror, TheCloseStatusDecidesAndAnErrorEndsOnlyItsWalletsGroup) {
  go_live("[" + position_json(FUNDER, "a1", "Yes", 5, "ta1", "0xa1") + "," +
          position_json(FUNDER, "a2", "Yes", 5, "ta2", "0xa2") + "," +
          position_json(FUNDER, "b2", "Yes", 5, "tb2", "0xb2") + "]");
  track(tracked("b1", WHALE_B));                                   // not held: decided first
  track(tracked("b2", WHALE_B, "YES", "Yes", nullptr, "0xb2"));    // whale gone, sell refused while held
  track(tracked("a1", WHALE_A, "YES", "Yes", nullptr, "0xa1"));    // the whale's read fails
  track(tracked("a2", WHALE_A, "YES", "Yes", nullptr, "0xa2"));    // waits for the next pass
  answer_whale(WHALE_B, "0xb2", FakeResponse::json("[]"));
  answer_whale(WHALE_A, "0xa1", FakeResponse::json("{}", 500));
  // Refused while the listing still shows the position, so the re-check answers "retry".
  service->process_answer = answer(false, "Balance too low");

  run(whale->_check_mirror_exits());
  // The removal of b1 goes through although the later group failed; b2 is kept by its status, a1
  // and a2 by the error.
  EXPECT_EQ(tracker_keys(), (Texts{"whale:b2", "whale:a1", "whale:a2"}));
  EXPECT_FALSE(has_record("b1:YES"));
  EXPECT_EQ(service->processed.size(), 1u);
  const Texts warnings = logs.messages(WARNING);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "Whale mirror exit failed for b2 (YES), keeping in tracker");
  EXPECT_TRUE(warnings[1].starts_with("Failed to check whale exit for wallet 0x[REDACTED]: ")) << warnings[1];
  EXPECT_NE(warnings[1].find("500"), std::string::npos) << warnings[1];
  // After the pass's listing come whale B for b2, then two reads of our wallet, the lookup before
  // the sell and the re-check after the refusal. Whale A is asked once: the failure on a1 ends its
  // group before a2.
  EXPECT_EQ(new_position_users(), (Texts{FUNDER, WHALE_B, FUNDER, FUNDER, WHALE_A}));

  // The order book is gone: "missing" removes the entry as stale.
  logs.clear();
  // A refusal recognised as a missing order book, which gives "missing" although all three
  // positions are still listed.
  service->process_answer = answer(false, "no orderbook exists for the requested token id");
  answer_whale(WHALE_A, "0xa1", FakeResponse::json("[]"));
  answer_whale(WHALE_A, "0xa2", FakeResponse::json("[]"));
  run(whale->_check_mirror_exits());
  EXPECT_TRUE(whale->_whale_positions.empty());
  // The entry a2 was skipped in the first pass. Its line comes last because the groups and their
  // entries keep tracker order.
  EXPECT_EQ(logs.messages(INFO).back(),
            "Whale tracked position a2 (YES) already gone locally \u2014 removing stale tracker entry");
}

TEST_F(WhaleMirror, PassEndsAtOnceWithTheSwitchOffOrAnEmptyTracker) {
  service->dry_run = true;
  track(tracked("rain", WHALE_A));
  // A flag that is absent and one that is false must both end the pass.
  for (const Json& config : {Json::object(), Json{{"whale_mirror_exit_trades", false}}}) {
    service->runtime_config = config;
    run(whale->_check_mirror_exits());
  }
  service->runtime_config = Json{{"whale_mirror_exit_trades", true}};
  // Now the flag is on and the tracker is empty, so the second early exit is the one tested.
  whale->_whale_positions = WhaleTradingStrategy::KeyedEntries();
  run(whale->_check_mirror_exits());
  // No listing was requested in any of the three passes, and not even the opening line was logged.
  EXPECT_TRUE(service->open_position_requests.empty());
  EXPECT_TRUE(logs.lines().empty());
}

// A paper fill has no confirmation, so the first pass sells but keeps the entry. The second finds
// the position gone and removes it without another sell.
TEST_F(WhaleMirror, AnAcceptedPaperSellKeepsTheEntryUntilThePositionIsGone) {
  service->paper_positions = {held("rain", "Yes", 8)};
  track(tracked("rain", WHALE_A, "YES", "Yes", nullptr, "0xc1"));
  service->process_answer = answer(true, "", Json{{"status", "filled"}});  // a paper fill: no feed confirmation

  run(whale->_check_mirror_exits());
  ASSERT_EQ(service->gateway.payload_reads.size(), 1u);
  EXPECT_EQ(service->gateway.payload_reads[0].user, WHALE_A);
  EXPECT_EQ(service->gateway.payload_reads[0].limit, 25);
  // The entry's condition narrows the read to its market.
  EXPECT_EQ(service->gateway.payload_reads[0].market, "0xc1");
  EXPECT_EQ(service->processed.size(), 1u);
  // Accepted without confirmation comes back as "retry", which the pass treats like a failed
  // close.
  EXPECT_EQ(tracker_keys(), (Texts{"whale:rain"}));
  EXPECT_EQ(logs.messages(WARNING).back(), "Whale mirror exit failed for rain (YES), keeping in tracker");

  service->paper_positions.clear();  // the paper sell went through
  run(whale->_check_mirror_exits());
  EXPECT_TRUE(whale->_whale_positions.empty());
  EXPECT_FALSE(has_record("rain:YES"));
  // Still the one sell of the first pass: the removal took the path for positions no longer held.
  EXPECT_EQ(service->processed.size(), 1u);
  // Three listings, each for paper: the first pass, the lookup of its close, and the second pass.
  // An accepted sell causes no re-check.
  EXPECT_EQ(service->open_position_requests, (std::vector<bool>{true, true, true}));
}

// Walks the clock through a failed read of our wallet, its back-off, a failed read of the whale
// and its longer pause, and ends with complete answers. Until then the tracker, the records and
// the sells must stay untouched.
TEST_F(WhaleMirror, ListingsThatCouldNotBeObtainedSellRemoveAndPruneNothing) {
  go_live("[" + position_json(FUNDER, "rain", "Yes", 5, "t1", "0xc1") + "]");
  track(tracked("rain", WHALE_A, "YES", "Yes", nullptr, "0xc1"));
  service->process_answer = confirmed();
  const std::string ours_unknown = std::string("Wallet data unavailable for ") + FUNDER;
  // The sell would be accepted and confirmed if it were tried, so an empty list of processed
  // alerts shows that it was not.
  auto nothing_changed = [&] {
    EXPECT_EQ(tracker_keys(), (Texts{"whale:rain"}));
    EXPECT_EQ(whale->_active_whale_markets, (std::set<std::string>{"rain"}));
    EXPECT_TRUE(has_record("rain:YES"));
    EXPECT_TRUE(service->processed.empty());
  };

  // Our wallet answers 408: the pass, the pruning and a close learn nothing.
  answer_ours(FakeResponse::json("{}", 408));
  run(whale->_check_mirror_exits());
  // Asks right after the failed read and gets the back-off error. It must report 0 removals
  // instead of pruning against a list it does not have.
  EXPECT_EQ(run(whale->_prune_stale_whale_positions()), 0);
  const CloseResult close = run(whale->_close_position("rain", "whale:rain", service->trading_mode_generation()));
  EXPECT_EQ(close.status, "retry");
  // A "retry" without an accepted sell leaves the position's fate open, so it does not count as
  // settled.
  EXPECT_FALSE(close.settled_for_flip());
  nothing_changed();
  // The first warning carries the 408 itself. The next two come from the back-off, which answers
  // without a request.
  EXPECT_EQ(logs.messages(WARNING),
            (Texts{"Failed to fetch our positions for whale exit check: " + ours_unknown + ": 408 timeout",
                   "Failed to reconcile whale tracker against open positions: " + ours_unknown +
                       ": backing off after a failed read",
                   "Failed to fetch position size for rain: " + ours_unknown + ": backing off after a failed read"}));
  // One request for three callers. The helper gives the users asked for since its last call, so
  // each later check covers just its own step.
  EXPECT_EQ(new_position_users(), (Texts{FUNDER}));

  // While the back-off lasts no request is made, even with a good answer.
  answer_ours(FakeResponse::json("[" + position_json(FUNDER, "rain", "Yes", 5, "t1", "0xc1") + "]"));
  clock.advance(10);
  // 10 seconds after the failure the good answer is already waiting but must not be fetched yet.
  run(whale->_check_mirror_exits());
  EXPECT_EQ(run(whale->_prune_stale_whale_positions()), 0);
  nothing_changed();
  EXPECT_EQ(new_position_users(), Texts{});

  // The whale answers 408: its group ends, and for 300 s it is not asked.
  clock.advance(25);
  // 35 seconds after our wallet's failure it is read again, and now the whale's read is the one
  // that fails.
  answer_whale(WHALE_A, "0xc1", FakeResponse::json("{}", 408));
  logs.clear();
  run(whale->_check_mirror_exits());
  nothing_changed();
  EXPECT_EQ(new_position_users(), (Texts{FUNDER, WHALE_A}));
  EXPECT_EQ(logs.messages(WARNING),
            (Texts{std::string("Failed to check whale exit for wallet 0x[REDACTED]: Wallet data unavailable for ") +
                   WHALE_A + ": 408 timeout"}));
  // An empty answer would mean that the whale has left and would lead to a sell. It is set early
  // to show that it is not read during the pause.
  answer_whale(WHALE_A, "0xc1", FakeResponse::json("[]"));
  clock.advance(200);
  run(whale->_check_mirror_exits());
  nothing_changed();
  // 200 of the 300 seconds have passed: our wallet is read as usual, the whale's is not.
  EXPECT_EQ(new_position_users(), (Texts{FUNDER}));

  // Complete answers again: the whale holds nothing, the position is sold.
  clock.advance(101);
  // 200 and 101 make 301 seconds, just past the whale's pause, so its empty answer is read at
  // last.
  run(whale->_check_mirror_exits());
  // The third read is the close's own lookup. The sell is confirmed, so no re-check follows.
  EXPECT_EQ(new_position_users(), (Texts{FUNDER, WHALE_A, FUNDER}));
  EXPECT_EQ(service->processed.size(), 1u);
  EXPECT_TRUE(whale->_whale_positions.empty());
  EXPECT_FALSE(has_record("rain:YES"));
}

}  // namespace
}  // namespace quillmoor::app::strategies
