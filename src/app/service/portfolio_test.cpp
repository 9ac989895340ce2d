// The portfolio snapshot: its cache and shared computation, the fall-back
// to the last good positions, the dust filter, the classification by source
// and the dry-run snapshot.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "app/log_capture_test_util.hpp"
#include "app/service/portfolio_test_util.hpp"
#include "app/state/test_util.hpp"
#include "platform/async_mutex.hpp"

namespace quillmoor::app {
namespace {

using platform::value::dump_json;
using service_testing::held;
using service_testing::json_text;
using service_testing::T0;

// ---------------------------------------------------------------------------
// Cache and shared computation, with a stand-in computation

class SnapshotCache : public service_testing::SnapshotTest {
 protected:
  // With stand_in set, a computation yields just its running number and the time it ended, so
  // these tests can tell one computation from the next without any position data. The flag is set
  // after the base set-up has run.
  void SetUp() override {
    SnapshotTest::SetUp();
    snap->stand_in = true;
  }
};

// With a computation that takes no time the cache dates from T0: it is served at T0 + 1.5 and
// computed anew at T0 + 2.0, so the limit itself is already too old. The second part repeats this
// with a slow computation, where counting from the start would give another result.
TEST_F(SnapshotCache, ServedForTwoSecondsFromTheEndOfItsComputation) {
  const Json first = status_now();
  EXPECT_EQ(first["computation"], 1);

  clock.advance(1.5);
  // The whole snapshot is compared, finishing time included, so a fresh computation could not pass
  // for the cached one. The second read shows that being served does not use the snapshot up.
  EXPECT_EQ(status_now(), first);
  EXPECT_EQ(status_now(), first);
  EXPECT_EQ(snap->computations, 1);

  clock.advance(0.5);  // 2.0 s: no longer served
  EXPECT_EQ(status_now()["computation"], 2);

  // A computation of 5 s: the 2 s count from its end.
  clock.advance(2.0);
  // The clock stands at T0 + 4 here, and the snapshot of T0 + 2 is exactly 2 s old, so the next
  // read computes again and ends at T0 + 9.
  snap->stand_in_seconds = 5.0;
  const Json third = status_now();
  EXPECT_EQ(third["computation"], 3);
  EXPECT_EQ(service->_portfolio_status_cached_at, T0 + 9.0);
  // Now T0 + 10.5: 6.5 s after the third computation began but only 1.5 s after it ended, so it
  // must still be served.
  clock.advance(1.5);
  EXPECT_EQ(status_now(), third);
  EXPECT_EQ(snap->computations, 3);
}

TEST_F(SnapshotCache, CallersThatComeTogetherShareOneComputation) {
  snap->stand_in_seconds = 5.0;
  // An empty optional means that the caller waits without limit. The 5 s keep the first
  // computation running while the other two callers arrive, so they have something to join.
  const auto outcomes = call_together({std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(snap->computations, 1);
  for (const auto& o : outcomes) {
    // The assertion has to come before the dereference below, since reading an empty optional is
    // undefined. The expected finishing time is T0 plus the 5 s of the computation.
    ASSERT_TRUE(o.snapshot) << o.error;
    EXPECT_EQ(*o.snapshot, Json::parse(R"({"computation": 1, "finished_at": 1700000005.0})"));
  }
  EXPECT_EQ(service->_portfolio_status_cache, outcomes[0].snapshot);
  // The in-flight entry must be gone once the computation has ended; otherwise a later caller,
  // finding the cache too old, would join a finished computation instead of starting one.
  EXPECT_EQ(service->_portfolio_status_inflight, nullptr);
}

// The old snapshot is from T0. At T0 + 3 it is too old to serve, so the three callers share a
// second computation, which fails at T0 + 8. They must get that error and not the old snapshot as
// a substitute.
TEST_F(SnapshotCache, AFailureReachesEveryWaiterAndTheOldSnapshotIsNotServed) {
  const Json old = status_now();
  clock.advance(3.0);
  snap->stand_in_seconds = 5.0;
  snap->stand_in_failure = "wallet data went away";
  for (const auto& o : call_together({std::nullopt, std::nullopt, std::nullopt})) {
    EXPECT_FALSE(o.snapshot);
    EXPECT_EQ(o.error, "wallet data went away");
  }
  // Two in all: the good one at T0 and a single failed one for three callers. A failed computation
  // counts too, which is why the next good one is number 3.
  EXPECT_EQ(snap->computations, 2);
  EXPECT_EQ(service->_portfolio_status_inflight, nullptr);
  EXPECT_EQ(service->_portfolio_status_cache, old);  // kept, not served
  // The time stays with the snapshot it belongs to. Had the failure moved it to T0 + 8, the next
  // read would take the old snapshot for a fresh one and serve it.
  EXPECT_EQ(service->_portfolio_status_cached_at, T0);

  snap->stand_in_failure.reset();
  EXPECT_EQ(status_now()["computation"], 3);
}

// The computation must not depend on the caller who happened to start it: that one leaves after 1
// s of 5, and the remaining 4 s still run to the end for the two others.
TEST_F(SnapshotCache, ACallerThatGivesUpLeavesTheOthersTheirSnapshot) {
  snap->stand_in_seconds = 5.0;
  // The first caller starts the computation and stops waiting after 1 s.
  const auto outcomes = call_together({1.0, std::nullopt, std::nullopt});
  EXPECT_TRUE(outcomes[0].gave_up);
  EXPECT_FALSE(outcomes[0].snapshot);
  for (std::size_t i = 1; i < outcomes.size(); ++i) {
    ASSERT_TRUE(outcomes[i].snapshot) << outcomes[i].error;
    EXPECT_EQ((*outcomes[i].snapshot)["computation"], 1);
  }
  // Still one: the waiting callers kept the running computation and did not have to start a
  // replacement when the first one left.
  EXPECT_EQ(snap->computations, 1);
  EXPECT_EQ(service->_portfolio_status_cache, outcomes[1].snapshot);
  EXPECT_EQ(service->_portfolio_status_cached_at, (*outcomes[1].snapshot)["finished_at"].get<double>());
  EXPECT_EQ(service->_portfolio_status_inflight, nullptr);
}

TEST_F(SnapshotCache, CloseCancelsTheRunningComputationForItsWaiters) {
  snap->stand_in_seconds = 5.0;
  // Sized before the calls are spawned, because each call writes its result into its element
  // later; growing the vector in between would leave those calls with dangling references.
  std::vector<Outcome> outcomes(2);
  platform::TaskRegistry callers;
  for (auto& o : outcomes) callers.spawn("caller", call(*snap, o, std::nullopt));
  // Waits until the computation is inside its 5 s sleep, so that close() meets one that is really
  // running. One pending sleep for two callers also means that the second has not started its own.
  run(state_testing::wait_until([&] { return clock.pending_sleeps() == 1; }));
  run(service->close());
  run(state_testing::wait_until([&] { return outcomes[0].done && outcomes[1].done; }));
  // The waiters must see a cancellation, which is kept apart from an ordinary error, and they must
  // be released at all: the clock is not advanced, so the 5 s never pass.
  for (const auto& o : outcomes) EXPECT_TRUE(o.cancelled) << o.error;
  EXPECT_EQ(service->_portfolio_status_inflight, nullptr);
  EXPECT_FALSE(service->_portfolio_status_cache);
}

// ---------------------------------------------------------------------------
// One computation, its collaborators scripted

class SnapshotComputation : public service_testing::SnapshotTest {
 protected:
  // Calls the computation directly, past the cache and the sharing, so every call computes even
  // when the clock has not moved.
  Json compute() { return run(service->_compute_portfolio_status()); }
  static std::vector<std::string> slugs(const Json& entries) {
    std::vector<std::string> out;
    for (const Json& e : entries) out.push_back(e["slug"].get<std::string>());
    return out;
  }
  // Managed records exactly as given, as an older version may have left
  // them (the store's own setters complete and normalise what they store).
  void store_records_as_they_are(const Json& records) {
    // Reads the whole document and replaces one key, so that everything else in the store stays as
    // the test left it.
    Json document = store->_read();
    document["managed_positions"] = records;
    store->replace_document(std::move(document));
  }
  // Gives the slugs group by group, in the fixed order of the groups below and not in the order in
  // which the positions were read.
  static std::vector<std::string> listed(const Json& snapshot) {
    std::vector<std::string> out;
    for (const char* group : {"wallet-copy", "whale-trading", "manual"})
      for (const auto& s : slugs(snapshot[std::string(group) + "_positions"])) out.push_back(s);
    return out;
  }
};

TEST_F(SnapshotComputation, AFailedReadFallsBackToTheLastGoodPositions) {
  testing::NamedLogCapture logs({"app.service"});
  snap->positions = std::vector<Position>{held("a", "Yes", 2, 1), held("b", "No", 2, 1), held("c", "Yes", 2, 1)};
  Json snapshot = compute();
  EXPECT_FALSE(snapshot["positions_stale"]);

  // The fraction tells two uses of the age apart: the snapshot carries 42.4 unrounded, while the
  // log line shows 42s.
  clock.advance(42.4);
  snap->positions_failure = "read failed";
  // The good read above logged as well, and the checks below compare complete lists of messages.
  logs.clear();
  snapshot = compute();
  EXPECT_EQ(listed(snapshot), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(snapshot["total_open_positions"], 3);
  EXPECT_EQ(snapshot["positions_stale"], true);
  EXPECT_EQ(snapshot["positions_stale_age_seconds"], 42.4);
  EXPECT_EQ(dump_json(*service->last_warning), json_text(R"({"type": "positions_error", "message": "read failed"})"));
  EXPECT_EQ(logs.messages(40), std::vector<std::string>{"Failed to retrieve positions: read failed"});
  EXPECT_EQ(logs.messages(30), std::vector<std::string>{"Using 3 stale positions (last good: 42s ago)"});
  // The refresh gets the fall-back list marked incomplete.
  ASSERT_EQ(snap->refreshes.size(), 2u);
  // The flag lets the refresh tell a list that was really read from one that was only remembered,
  // so that a position missing from the latter is not taken as closed.
  EXPECT_TRUE(snap->refreshes[0].complete);
  EXPECT_FALSE(snap->refreshes[1].complete);
  EXPECT_EQ(snap->refreshes[1].slugs, (std::vector<std::string>{"a", "b", "c"}));

  // The next good read ends it.
  snap->positions_failure.reset();
  snap->positions = std::vector<Position>{held("d", "Yes", 2, 1)};
  snapshot = compute();
  EXPECT_EQ(snapshot["positions_stale"], false);
  // The age is left out altogether when the positions are fresh; it is not present as null.
  EXPECT_FALSE(snapshot.contains("positions_stale_age_seconds"));
  EXPECT_EQ(listed(snapshot), std::vector<std::string>{"d"});
}

TEST_F(SnapshotComputation, AFailedReadWithNothingKnownGivesNoPositions) {
  testing::NamedLogCapture logs({"app.service"});
  struct Case {
    const char* name;
    std::optional<std::vector<Position>> earlier;  // a good read before, if any
  };
  // Never having read and having read an empty list must look the same after a failure: no
  // positions, and not stale, because there is nothing old on show.
  for (const Case& c : {Case{"no earlier read", std::nullopt}, Case{"an earlier read of none", std::vector<Position>{}}}) {
    SCOPED_TRACE(c.name);
    // The fixture lives through both cases, so what the first left behind is cleared before the
    // second.
    service->_last_known_good_positions.clear();
    snap->refreshes.clear();
    if (c.earlier) {
      snap->positions_failure.reset();
      snap->positions = *c.earlier;
      compute();
    }
    snap->positions_failure = "read failed";
    const Json snapshot = compute();
    EXPECT_TRUE(listed(snapshot).empty());
    EXPECT_EQ(snapshot["total_open_positions"], 0);
    EXPECT_EQ(snapshot["positions_stale"], false);
    EXPECT_FALSE(snapshot.contains("positions_stale_age_seconds"));
    ASSERT_FALSE(snap->refreshes.empty());
    // The last refresh is the one to look at, since the second case also has one from its good
    // read. Its list is empty but marked incomplete, so a failed read is not mistaken for an
    // account without positions.
    EXPECT_TRUE(snap->refreshes.back().slugs.empty());
    EXPECT_FALSE(snap->refreshes.back().complete);
  }
}

TEST_F(SnapshotComputation, DustAndResolvedPositionsCountInTheTotalsButAreNotListed) {
  testing::NamedLogCapture logs({"app.service"});
  Position redeemed = held("redeemed", "Yes", 1, 1);
  redeemed.redeemable = true;
  Position merged = held("merged", "No", 1, 1);
  merged.mergeable = true;
  // The fourth argument is the current value, then come the initial value (1.0 if not given) and
  // the cash profit (0.25 if not given). "small" falls below the 0.01 limit by size and "cheap" by
  // value, while "edge" has exactly 0.01 in both and stays: the limit is inclusive.
  snap->positions = std::vector<Position>{held("ok", "Yes", 1, 1, 2.0, 0.5), held("small", "Yes", 0.009, 1),
                                          held("cheap", "No", 1, 0.005),    redeemed,
                                          merged,                            held("edge", "No", 0.01, 0.01)};
  const Json snapshot = compute();

  EXPECT_EQ(slugs(snapshot["manual_positions"]), (std::vector<std::string>{"ok", "edge"}));
  // The order is counted after filtering: "edge" was read sixth but is the second one listed,
  // hence 1. The debug line further down counts from one and shows it as [2].
  EXPECT_EQ(snapshot["manual_positions"][1]["position_order"], 1);
  // The size totals add up current values, not numbers of shares: 1 for "ok" and 0.01 for "edge".
  // The profit is 0.5 + 0.25.
  EXPECT_EQ(snapshot["manual_total_position_size"], 1.01);
  EXPECT_EQ(snapshot["manual_total_cash_pnl"], 0.75);
  EXPECT_EQ(snapshot["total_open_positions"], 2);
  // Every position read counts in the overall totals.
  EXPECT_EQ(snapshot["total_initial_value"], 7.0);
  // All six values: 1 + 1 + 0.005 + 1 + 1 + 0.01. In the same way the initial value is 2.0 + 5 x
  // 1.0 and the profit 0.5 + 5 x 0.25.
  EXPECT_EQ(snapshot["total_position_size"], 4.015);
  EXPECT_EQ(snapshot["total_cash_pnl"], 1.75);
  // The refresh gets the list as read, before filtering, so it also learns of positions that are
  // dust or already resolved.
  EXPECT_EQ(snap->refreshes.at(0).slugs.size(), 6u);

  // Four positions are dropped, but this line counts only the redeemable and the mergeable one;
  // the two dropped as dust appear only at the debug level.
  EXPECT_EQ(logs.messages(20), std::vector<std::string>{"Filtered 2 redeemed/resolved position(s) from active list"});
  const auto debug = logs.messages(10);
  for (const char* line : {
           "  FILTERED (Dust/Redeemed): small [Yes] (Size: 0.009, Value: $1.0, redeemable=False, mergeable=False)",
           "  FILTERED (Dust/Redeemed): redeemed [Yes] (Size: 1.0, Value: $1.0, redeemable=True, mergeable=False)",
           "  RETRIEVED: cheap | Outcome: No | Size: 1.0000 | Value: $0.01",
           "Retrieved 6 total positions", "Positions after filtering: 2",
           "  [2] edge -> Classified as: manual (Key: edge:NO)"})
    EXPECT_NE(std::find(debug.begin(), debug.end(), line), debug.end()) << line;
}

TEST_F(SnapshotComputation, PositionsAreGroupedByTheSourceThatOpenedThem) {
  testing::NamedLogCapture logs({"app.service"});
  Position position = held("m", "Yes", 2, 1);
  // The token is what links the position to a record stored under another key, in the case of
  // "m:TRUMP" below.
  position.token_id = "t1";
  snap->positions = std::vector<Position>{position};

  struct Case {
    const char* name;
    Json managed;                         // the stored records
    Json rebuilt;                         // what the decision log gives for "m:YES", if anything
    const char* recovered;                // the source recovery's answer for "m:YES"
    const char* extras;                   // the entry's keys after the position's own
    const char* order;                    // managed_positions_order
    const char* debug_line;               // a line among the debug lines, if any
  };
  // Sources are compared in lower case, trimmed and with dashes, so "wallet_copy" and
  // "Whale_Monitor " are recognised. A tracking source moves a manual position to another group,
  // but its source_origin stays "manual". A source without a group, such as "webhook", is listed
  // as manual and keeps its origin. bot_meta shows the record as stored, spelling included, apart
  // from a repaired source.
  const std::vector<Case> cases = {
      {"underscore source", Json{{"m:YES", {{"source", "wallet_copy"}}}}, nullptr, "",
       R"({"position_order": 0, "bot_meta": {"source": "wallet_copy"}, "source_origin": "wallet-copy",
           "trigger": "wallet-copy", "source": "wallet-copy"})",
       R"(["m:YES"])", "  [1] m -> Classified as: wallet-copy (Key: m:YES)"},
      {"manual, tracked by the whale monitor", Json{{"m:YES", {{"source", "manual"}, {"tracking_source", "Whale_Monitor "}}}},
       nullptr, "",
       R"({"position_order": 0, "bot_meta": {"source": "manual", "tracking_source": "Whale_Monitor "},
           "source_origin": "manual", "trigger": "whale-trading", "source": "whale-trading"})",
       R"(["m:YES"])", nullptr},
      {"unknown, recovered as whale", Json{{"m:YES", {{"source", "unknown"}, {"added_at", 1699990000.5}}}}, nullptr,
       "whale-trading",
       R"({"position_order": 0, "bot_meta": {"source": "whale-trading", "added_at": 1699990000.5,
           "source_origin": "whale-trading", "bot_opened_source": "whale-trading", "bot_opened": true},
           "added_at": 1699990000.5, "opened_at": 1699990000.5, "source_origin": "whale-trading",
           "trigger": "whale-trading", "source": "whale-trading"})",
       R"(["m:YES"])", nullptr},
      {"webhook", Json{{"m:YES", {{"source", "webhook"}}}}, nullptr, "",
       R"({"position_order": 0, "bot_meta": {"source": "webhook"}, "source_origin": "webhook",
           "trigger": "manual", "source": "manual"})",
       R"(["m:YES"])", "Position m:Yes has unsupported trigger 'webhook', mapping to manual"},
      {"only a bot-opened origin", Json{{"m:YES", {{"source_origin", "bot_opened"}}}}, nullptr, "wallet-copy",
       R"({"position_order": 0, "bot_meta": {"source_origin": "bot_opened"}, "source_origin": "bot-opened",
           "trigger": "manual", "source": "manual"})",
       R"(["m:YES"])", nullptr},
      {"nothing known", Json{{"other:NO", {{"source", "wallet-copy"}}}}, nullptr, "",
       R"({"position_order": 0, "trigger": "manual", "source": "manual"})", R"(["other:NO"])", nullptr},
      {"rebuilt from the decision log", Json{{"other:NO", {{"source", "wallet-copy"}}}},
       Json{{"market_slug", "m"}, {"outcome", "YES"}, {"source", "wallet-copy"}}, "",
       R"({"position_order": 0, "bot_meta": {"market_slug": "m", "outcome": "YES", "source": "wallet-copy"},
           "source_origin": "wallet-copy", "trigger": "wallet-copy", "source": "wallet-copy"})",
       R"(["m:YES", "other:NO"])", nullptr},
      {"found by token under another key",
       Json{{"m:TRUMP", {{"market_slug", "m"}, {"outcome", "TRUMP"}, {"token_id", "t1"}, {"source", "Whale-Trading"}}}},
       nullptr, "",
       R"({"position_order": 0, "bot_meta": {"market_slug": "m", "outcome": "TRUMP", "token_id": "t1",
           "source": "Whale-Trading"}, "source_origin": "whale-trading", "trigger": "whale-trading",
           "source": "whale-trading"})",
       R"(["m:TRUMP"])", "  [1] m -> Classified as: whale-trading (Key: m:TRUMP)"},
      {"a source recovered in other letter case is none", Json{{"m:YES", {{"source", ""}, {"source_origin", ""}}}},
       nullptr, "Wallet-Copy",
       R"({"position_order": 0, "bot_meta": {"source": "", "source_origin": ""}, "source_origin": "manual",
           "trigger": "manual", "source": "manual"})",
       R"(["m:YES"])", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Records, decision log and recovered sources are all replaced for each case, because a
    // computation can write to the store and one case's repair would otherwise answer the next.
    store_records_as_they_are(c.managed);
    snap->decision_log_records.clear();
    if (!c.rebuilt.is_null()) snap->decision_log_records["m:YES"] = c.rebuilt;
    snap->recovered_sources = {{"m:YES", c.recovered}};
    logs.clear();

    const Json snapshot = compute();
    ASSERT_EQ(snapshot["total_open_positions"], 1);
    Json entry;
    // Exactly one position is listed, as asserted above, so whichever group holds it leaves it in
    // entry.
    for (const char* group : {"wallet-copy", "whale-trading", "manual"})
      for (const Json& e : snapshot[std::string(group) + "_positions"]) entry = e;
    Json extras = Json::object();
    bool past_own = false;
    // Relies on the keys coming in the order in which the entry was built: everything from
    // position_order on is kept, and the position's own fields before it are skipped. The
    // comparison is of text, so the order of the added keys is checked as well.
    for (const auto& [key, v] : entry.items()) {
      past_own = past_own || key == "position_order";
      if (past_own) extras[key] = v;
    }
    EXPECT_EQ(dump_json(extras), json_text(c.extras));
    EXPECT_EQ(dump_json(snapshot["managed_positions_order"]), json_text(c.order));
    if (c.debug_line) {
      const auto debug = logs.messages(10);
      EXPECT_NE(std::find(debug.begin(), debug.end(), c.debug_line), debug.end()) << c.debug_line;
    }
  }

  // The repaired source was stored.
  store_records_as_they_are(Json{{"m:YES", {{"source", "unknown"}}}});
  snap->recovered_sources = {{"m:YES", "wallet-copy"}};
  compute();
  // Reads back through the store itself, so the repair is seen to outlast the snapshot that made
  // it. value() throws if the record is missing.
  const Json stored = store->get_copied_position("m:YES").value();
  EXPECT_EQ(stored["source"], "wallet-copy");
  EXPECT_EQ(stored["bot_opened_source"], "wallet-copy");
  EXPECT_EQ(stored["bot_opened"], true);
}

// Unlike a failed read of the positions, which has a fall-back, a failed refresh is passed on to
// the caller. No history may exist afterwards, so no point is recorded for a snapshot that nobody
// received.
TEST_F(SnapshotComputation, ARefreshFailureEndsTheComputation) {
  snap->positions = std::vector<Position>{};
  snap->refresh_failure = "refresh failed";
  try {
    compute();
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "refresh failed");
  }
  EXPECT_TRUE(store->get_meta("portfolio_history").is_null());
}

// ---------------------------------------------------------------------------
// The dry-run snapshot, whole

class DryRunSnapshot : public SnapshotComputation {};

TEST_F(DryRunSnapshot, WithNothingHeldTheSumsAreWholeZeros) {
  // The text is compared, so 0 and 0.0 differ: empty sums are whole numbers, while the history
  // stores the same totals as 0.0. The success rate is 0.0 with nothing closed, without a division
  // by zero. The history point is dated 800 s before T0, on a full hour, and not at the moment of
  // the computation.
  EXPECT_EQ(dump_json(compute()), json_text(R"({
      "available_balance_usdc": 100.0, "total_initial_value": 0, "total_position_size": 0, "total_cash_pnl": 0,
      "total_realized_pnl": 0, "closed_positions_total": 0, "closed_positions_positive": 0,
      "closed_positions_success_rate": 0.0, "total_open_positions": 0,
      "websocket": {"market": {"connected": false, "book_cache_size": 0, "last_event_at": null,
                               "last_event_age_seconds": null, "listener_types": [], "reconnect_delay_seconds": 1.0},
                    "user": null},
      "wallet-copy_positions": [], "wallet-copy_total_position_size": 0, "wallet-copy_total_cash_pnl": 0,
      "whale-trading_positions": [], "whale-trading_total_position_size": 0, "whale-trading_total_cash_pnl": 0,
      "manual_positions": [], "manual_total_position_size": 0, "manual_total_cash_pnl": 0,
      "managed_positions_order": [], "positions_stale": false, "net_worth": 100.0,
      "history": [{"timestamp": 1699999200, "net_worth": 100.0, "total_cash_pnl": 0.0, "total_realized_pnl": 0.0}]})"));
}

TEST_F(DryRunSnapshot, PaperPositionsClosedTradesAndArchivedProfit) {
  // "d" is dust by its size of 0.005: it counts in the totals but is not listed. The third closed
  // trade has its profit as the text "0", which is read as a number and counts as closed but not
  // as positive, giving 1 of 3.
  store->set_meta("paper_trading", Json::parse(R"({
      "positions": {
        "m:YES": {"slug": "m", "outcome": "YES", "title": "Rain?", "size": 10, "avg_price": 0.4, "initial_value": 4.0,
                  "current_value": 5.0, "cash_pnl": 1.0, "percent_pnl": 25.0, "cur_price": 0.5, "token_id": "t-m"},
        "n:NO": {"slug": "n", "outcome": "NO", "title": "Snow?", "size": 4, "avg_price": 0.5, "initial_value": 2.0,
                 "current_value": 1.2, "cash_pnl": -0.8, "percent_pnl": -40.0, "cur_price": 0.3},
        "d:YES": {"slug": "d", "outcome": "YES", "size": 0.005, "avg_price": 0.5, "initial_value": 0.0025,
                  "current_value": 0.002, "cash_pnl": -0.0005, "percent_pnl": -20.0, "cur_price": 0.4}},
      "closed": [{"market_slug": "k", "outcome": "YES", "realized_pnl": 2.5}, {"realized_pnl": -1.0},
                 {"realized_pnl": "0"}],
      "realized_pnl_archived": 0.75})"));
  // "m:YES" matches a paper position; "x:NO" has none, yet it still appears in
  // managed_positions_order, ahead of "m:YES", which is the one with an added_at. "n" has no
  // record, so its entry carries no bot_meta.
  store_records_as_they_are(Json::parse(R"({
      "m:YES": {"market_slug": "m", "outcome": "YES", "source": "wallet-copy", "added_at": 1699999000},
      "x:NO": {"market_slug": "x", "outcome": "NO", "source": "manual"}})"));

  // Balance: 100 - 6.0025 open cost + 1.5 closed + 0.75 archived.
  EXPECT_EQ(dump_json(compute()), json_text(R"({
      "available_balance_usdc": 96.2475, "total_initial_value": 6.0025, "total_position_size": 6.202,
      "total_cash_pnl": 0.1995, "total_realized_pnl": 2.25, "closed_positions_total": 3,
      "closed_positions_positive": 1, "closed_positions_success_rate": 0.333333, "total_open_positions": 2,
      "websocket": {"market": {"connected": false, "book_cache_size": 0, "last_event_at": null,
                               "last_event_age_seconds": null, "listener_types": [], "reconnect_delay_seconds": 1.0},
                    "user": null},
      "wallet-copy_positions": [
        {"title": "Rain?", "slug": "m", "event_id": "", "event_slug": "", "outcome": "YES", "size": 10.0,
         "avg_price": 0.4, "current_price": 0.5, "current_price_source": null, "initial_value": 4.0,
         "current_value": 5.0, "cash_pnl": 1.0, "percent_pnl": 25.0, "end_date": null, "endDate": null, "to_win": 6.0,
         "position_order": 0,
         "bot_meta": {"market_slug": "m", "outcome": "YES", "source": "wallet-copy", "added_at": 1699999000},
         "added_at": 1699999000, "opened_at": 1699999000, "source_origin": "wallet-copy", "trigger": "wallet-copy",
         "source": "wallet-copy"}],
      "wallet-copy_total_position_size": 5.0, "wallet-copy_total_cash_pnl": 1.0,
      "whale-trading_positions": [], "whale-trading_total_position_size": 0, "whale-trading_total_cash_pnl": 0,
      "manual_positions": [
        {"title": "Snow?", "slug": "n", "event_id": "", "event_slug": "", "outcome": "NO", "size": 4.0,
         "avg_price": 0.5, "current_price": 0.3, "current_price_source": null, "initial_value": 2.0,
         "current_value": 1.2, "cash_pnl": -0.8, "percent_pnl": -40.0, "end_date": null, "endDate": null,
         "to_win": 2.0, "position_order": 1, "trigger": "manual", "source": "manual"}],
      "manual_total_position_size": 1.2, "manual_total_cash_pnl": -0.8,
      "managed_positions_order": ["x:NO", "m:YES"], "positions_stale": false, "net_worth": 102.4495,
      "history": [{"timestamp": 1699999200, "net_worth": 102.4495, "total_cash_pnl": 0.1995,
                   "total_realized_pnl": 2.25}]})"));
  // Dry run leaves the trading history alone.
  EXPECT_TRUE(service->history_state->_read().is_object());
}

// ---------------------------------------------------------------------------
// A switch between live and paper trading

class SnapshotAcrossASwitch : public service_testing::SnapshotTest {
 protected:
  void SetUp() override {
    SnapshotTest::SetUp();
    settings.dry_run = false;  // live, without a wallet: the balance is unknown
  }
  // What the switch to paper trading on a starting balance of 500 stores and
  // resets, at once (the clock stands: a cached snapshot would be served).
  void switch_to_paper() {
    // settings.dry_run stays false; the stored configuration takes precedence over it. It is
    // stored before the reset, so a computation that starts after the reset already finds the new
    // mode.
    store->set_meta("runtime_config", Json{{"dry_run", true}, {"paper_trading_initial_balance", 500.0}});
    service->reset_trading_state_for_mode_switch();
  }
};

TEST_F(SnapshotAcrossASwitch, TheFirstReadAfterASwitchShowsTheNewAccount) {
  snap->positions = std::vector<Position>{};
  // This read also fills the cache with the live account's snapshot. No time passes before the
  // next read, so only the reset can keep that snapshot from being served again.
  EXPECT_TRUE(status_now()["available_balance_usdc"].is_null());
  switch_to_paper();
  const Json after = status_now();
  EXPECT_EQ(after["available_balance_usdc"], 500.0);
  EXPECT_EQ(after["net_worth"], 500.0);
}

TEST_F(SnapshotAcrossASwitch, AComputationUnderWayAtTheSwitchAnswersOnlyThoseWhoAskedBefore) {
  snap->positions = std::vector<Position>{held("left", "Yes", 2, 1)};
  auto hold = std::make_shared<platform::AsyncMutex>();
  // The test takes the lock first, so the computation's read has to wait until the test lets go of
  // it.
  ASSERT_TRUE(hold->try_lock());
  snap->hold_next_read = hold;
  Outcome before, after;
  platform::TaskRegistry callers;
  callers.spawn("before", call(*snap, before, std::nullopt));
  // One waiter on the lock means that the first computation has begun and is stopped in its read;
  // switching earlier could let it start in the new mode.
  run(state_testing::wait_until([&] { return hold->waiting() == 1; }));

  switch_to_paper();
  snap->positions = std::vector<Position>{held("entered", "Yes", 2, 1)};
  // Only the next read is held, so this second computation runs through and finishes while the
  // first is still stopped. Had the caller joined the first one, the wait below would not end.
  callers.spawn("after", call(*snap, after, std::nullopt));
  run(state_testing::wait_until([&] { return after.done; }));
  // Released only now, so that the older computation ends last, the order in which it could
  // overwrite what the newer one stored.
  hold->unlock();
  run(state_testing::wait_until([&] { return before.done; }));

  ASSERT_TRUE(before.snapshot) << before.error;
  ASSERT_TRUE(after.snapshot) << after.error;
  // Two computations: the second did not join the first. Only the second's
  // positions, read in the mode entered, went to the risk monitor's pass.
  ASSERT_EQ(snap->refreshes.size(), 1u);
  EXPECT_EQ(snap->refreshes[0].slugs, std::vector<std::string>{"entered"});
  EXPECT_TRUE((*before.snapshot)["available_balance_usdc"].is_null());  // the live account, as asked
  EXPECT_EQ((*after.snapshot)["available_balance_usdc"], 500.0);
  // The late computation leaves the cache, the fall-back positions and the
  // history to the account entered.
  EXPECT_EQ(service->_portfolio_status_cache, after.snapshot);
  // Asserted, not merely expected, because the next line reads the first element.
  ASSERT_EQ(service->_last_known_good_positions.size(), 1u);
  EXPECT_EQ(service->_last_known_good_positions[0].slug, "entered");
  const Json history = store->get_meta("portfolio_history");
  ASSERT_EQ(history.size(), 1u);
  // Both computations ran at the same clock time, so the number of points alone does not tell
  // which one wrote; the net worth does.
  EXPECT_EQ(history[0]["net_worth"], (*after.snapshot)["net_worth"]);
}

}  // namespace
}  // namespace quillmoor::app
