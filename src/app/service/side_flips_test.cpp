// Whale side-flip statistics: the flip history, its counters and the
// reconciliation with the closed positions of the current mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/service/paper_test_util.hpp"

namespace quillmoor::app {
namespace {

using platform::value::dump_json;
using service_testing::json_text;
using service_testing::T0;

// Each test seeds closed positions and flips through the store, runs the service, and compares the
// resulting JSON. The service starts in dry run, so a reconciliation reads the paper account until
// a test switches the mode. Time comes from the test clock, which starts at 1700000000 and moves
// when a test advances it, so ids and times can be written out exactly.
class SideFlips : public service_testing::PaperTest {
 protected:
  // Replaces the whole paper account entry, so closes seeded by an earlier call are gone and do
  // not leak into the next check.
  void paper_closes(const Json& closed) { store->set_meta("paper_trading", Json{{"closed", closed}}); }
  // Compared as text, so key order and number form count too: 0 and 0.0 are different results
  // here.
  std::string stored() const { return dump_json(store->get_meta("whale_side_flip_stats")); }
  // One flip, as stored, after a reconciliation against the closes given
  // (paper ones: the service is in dry run).
  Json reconciled(Json flip, const Json& closes) {
    // The closes must be stored before the reconciliation, which reads them from the paper account
    // and not from an argument.
    paper_closes(closes);
    // Calls the reconciliation directly on a record built by hand, so a flip can have field values
    // that begin and complete would not produce, such as a text opening time.
    Json stats = Json{{"records", Json::array({std::move(flip)})}};
    service->_reconcile_whale_side_flip_stats(stats);
    return stats["records"][0];
  }
};

TEST_F(SideFlips, AnEmptyStoreReadsAsTheDefaultRecordAndStoresIt) {
  const char* expected = R"({"total_flips": 0, "successful_entries": 0, "aborted_flips": 0, "open_flips": 0,
      "closed_flips": 0, "profitable_flips": 0, "losing_flips": 0, "total_realized_pnl": 0, "last_flip_at": null,
      "records": []})";
  EXPECT_EQ(dump_json(service->get_whale_side_flip_stats()), json_text(expected));
  // The read itself writes its result back, so a store that held nothing now holds the same
  // document that was returned.
  EXPECT_EQ(stored(), json_text(expected));
  // The default record itself holds 0.0; a reconciliation over no closed
  // flip writes the sum over nothing, 0.
  EXPECT_EQ(dump_json(AlertService::_default_whale_side_flip_stats()["total_realized_pnl"]), "0.0");
}

// With 101 flips and room for 100, the very first one is dropped from the end of the list.
TEST_F(SideFlips, TheHistoryKeepsThe100NewestFlips) {
  std::vector<std::string> ids;
  for (int i = 0; i < 101; ++i) {
    ids.push_back(service->begin_whale_side_flip(Json{{"n", i}}));
    // One millisecond apart gives each flip an id from its own clock reading: 1700000000.001 s
    // becomes 1700000000001000 microseconds, then 1700000000001000000. With a standing clock the
    // ids would differ by single nanoseconds instead.
    clock.advance(0.001);
  }
  EXPECT_EQ(ids[0], "side-flip-1700000000000000000");
  EXPECT_EQ(ids[1], "side-flip-1700000000001000000");
  const Json stats = service->get_whale_side_flip_stats();
  ASSERT_EQ(stats["records"].size(), 100u);
  // Records are stored newest first, so index 0 is the last flip begun and index 99 the second
  // one; ids[0] has gone.
  EXPECT_EQ(stats["records"][0]["id"], ids[100]);
  EXPECT_EQ(stats["records"][99]["id"], ids[1]);
  EXPECT_EQ(stats["total_flips"], 100);
  // The newest flip began at 1700000000.1, and the trigger time drops the fraction.
  EXPECT_EQ(stats["last_flip_at"], 1700000000);
}

TEST_F(SideFlips, FlipsBegunInOneClockTickGetTheirOwnIds) {
  const std::string first = service->begin_whale_side_flip(Json{{"market_slug", "a"}});
  // The clock has not moved, so this begin computes the same id as the first, finds it among the
  // records and takes the next number.
  const std::string second = service->begin_whale_side_flip(Json{{"market_slug", "b"}});
  EXPECT_EQ(first, "side-flip-1700000000000000000");
  EXPECT_EQ(second, "side-flip-1700000000000000001");
  service->complete_whale_side_flip_open(first);
  const Json records = service->get_whale_side_flip_stats()["records"];
  // The second flip sits at index 0. It must stay pending, which shows that completing the first
  // id did not reach its neighbour.
  EXPECT_EQ(records[0]["status"], "pending_open");
  EXPECT_EQ(records[1]["status"], "open");
}

// In the final read, "junk" is left out of total_flips, and last_flip_at is 0 rather than null
// because the one counted record has no trigger time, which reads as 0.
TEST_F(SideFlips, UnknownIdsStoreNothing) {
  // A stored record without counters: any store would add them.
  store->set_meta("whale_side_flip_stats",
                  Json::parse(R"({"records": [{"id": "side-flip-1", "status": "open"}, "junk"], "note": 1})"));
  const std::string before = stored();
  // An id that is not found returns before the reconciliation and the store, so not even the
  // counters are added.
  service->complete_whale_side_flip_open("side-flip-2", Json{{"x", 1}});
  service->abort_whale_side_flip("side-flip-2", "gone");
  service->abort_whale_side_flip("", "an entry without id is no match either");
  EXPECT_EQ(stored(), before);

  // A read reconciles and stores: missing counters come after the keys
  // already there, and entries that are no objects are not counted.
  EXPECT_EQ(dump_json(service->get_whale_side_flip_stats()), json_text(R"({
      "records": [{"id": "side-flip-1", "status": "open"}, "junk"], "note": 1, "total_flips": 1,
      "successful_entries": 1, "aborted_flips": 0, "open_flips": 1, "closed_flips": 0, "profitable_flips": 0,
      "losing_flips": 0, "total_realized_pnl": 0, "last_flip_at": 0})"));
}

TEST_F(SideFlips, AFlipFromTriggerToCloseAndTheCounters) {
  const std::string f1 = service->begin_whale_side_flip(
      Json{{"market_slug", "m"}, {"outcome", "YES"}, {"new_outcome", "NO"}, {"wallet", "0xw"}});
  clock.advance(1);
  // This flip has no new_outcome, so its close is looked up by its outcome, "no", compared in
  // upper case.
  const std::string f2 = service->begin_whale_side_flip(Json{{"market_slug", "k"}, {"outcome", "no"}});
  clock.advance(1);
  service->begin_whale_side_flip(Json{{"market_slug", "z"}, {"status", "queued"}});  // the payload's status wins
  clock.advance(1);
  service->begin_whale_side_flip(Json{{"market_slug", "p"}});  // never completed
  // The advances add up to 4.5 s, hence the id ending in 4500000000 and a trigger time of
  // 1700000004.
  clock.advance(1.5);
  const std::string f5 = service->begin_whale_side_flip(Json{{"market_slug", "q"}, {"new_outcome", "YES"}});

  clock.advance(5);  // T0 + 9.5
  // Without a payload the opening time is the clock's, 1700000009.5 cut to 1700000009.
  service->complete_whale_side_flip_open(f1);
  // The payload is applied after the defaults and moves the opening back to 1700000005. With the
  // clock's 1700000009 the close at 1700000006 would be too old to match.
  service->complete_whale_side_flip_open(f2, Json{{"opened_at", 1700000005}, {"order_id", "o2"}});
  // A payload that is not an object is ignored, but the flip is still marked open.
  service->complete_whale_side_flip_open(f5, "no payload object");
  // Aborting keeps opened_at but replaces the status, so this flip counts as aborted and not as a
  // successful entry.
  service->abort_whale_side_flip(f5, "entry refused");  // after it was marked open

  // Paper closes, newest first: f1's side in other letter case, at its
  // opening second; f2 matched on its outcome with no profit; a close
  // before f2's opening and one of another market do not count.
  paper_closes(Json::parse(R"([
      {"market_slug": "m", "outcome": "no", "timestamp": 1700000009.7, "realized_pnl": 2.5},
      {"market_slug": "", "slug": "k", "outcome": "NO", "timestamp": 1700000006, "realized_pnl": 0},
      {"market_slug": "k", "outcome": "NO", "timestamp": 1700000004, "realized_pnl": 9.0},
      {"market_slug": "M", "outcome": "NO", "timestamp": 1700000100, "realized_pnl": -7.0}])"));
  // Moves the clock well past the closes, so a closed_at taken from the clock instead of the
  // close's timestamp would show.
  clock.advance(100);
  // The pending and queued flips count in total_flips alone. The flip closed at 0.0 is neither
  // profitable nor losing, so two closed flips give one profitable and none losing.
  EXPECT_EQ(dump_json(service->get_whale_side_flip_stats()), json_text(R"({
      "total_flips": 5, "successful_entries": 2, "aborted_flips": 1, "open_flips": 0, "closed_flips": 2,
      "profitable_flips": 1, "losing_flips": 0, "total_realized_pnl": 2.5, "last_flip_at": 1700000004,
      "records": [
        {"id": "side-flip-1700000004500000000", "status": "aborted", "triggered_at": 1700000004,
         "opened_at": 1700000009, "closed_at": null, "realized_pnl": null, "market_slug": "q", "new_outcome": "YES",
         "aborted_at": 1700000009, "abort_reason": "entry refused"},
        {"id": "side-flip-1700000003000000000", "status": "pending_open", "triggered_at": 1700000003,
         "opened_at": null, "closed_at": null, "realized_pnl": null, "market_slug": "p"},
        {"id": "side-flip-1700000002000000000", "status": "queued", "triggered_at": 1700000002,
         "opened_at": null, "closed_at": null, "realized_pnl": null, "market_slug": "z"},
        {"id": "side-flip-1700000001000000000", "status": "closed", "triggered_at": 1700000001,
         "opened_at": 1700000005, "closed_at": 1700000006, "realized_pnl": 0.0, "market_slug": "k", "outcome": "no",
         "order_id": "o2"},
        {"id": "side-flip-1700000000000000000", "status": "closed", "triggered_at": 1700000000,
         "opened_at": 1700000009, "closed_at": 1700000009, "realized_pnl": 2.5, "market_slug": "m",
         "outcome": "YES", "new_outcome": "NO", "wallet": "0xw"}]})"));
  EXPECT_EQ(f1, "side-flip-1700000000000000000");

  // Closed entries stay as they are; clearing stores a fresh default.
  paper_closes(Json::array());
  // The reconciliation looks for a close just for flips with status "open", and the counters are
  // rebuilt from the records, so the two closed flips survive the loss of their closes.
  EXPECT_EQ(service->get_whale_side_flip_stats()["closed_flips"], 2);
  service->clear_whale_side_flip_stats();
  // Clearing stores the default without reconciling it, so the sum is still 0.0 here, not 0.
  EXPECT_EQ(stored(), dump_json(AlertService::_default_whale_side_flip_stats()));
}

TEST_F(SideFlips, WhichCloseClosesAnOpenFlip) {
  // Holds both outcomes, so the side to match is NO, the new one; YES matters when new_outcome is
  // empty.
  const Json open_at_1000 = Json{{"id", "f"}, {"status", "open"}, {"opened_at", 1000}, {"market_slug", "m"},
                                 {"outcome", "YES"}, {"new_outcome", "NO"}};
  auto with = [&](Json changes) {
    Json flip = open_at_1000;
    for (auto& [key, v] : changes.items()) flip[key] = v;
    return flip;
  };
  // A null timestamp leaves the key out altogether, which is how the row without a close time is
  // built.
  auto close = [](const char* slug, const char* outcome, Json timestamp, Json pnl = 1.25) {
    Json c = Json{{"market_slug", slug}, {"outcome", outcome}, {"realized_pnl", pnl}};
    if (!timestamp.is_null()) c["timestamp"] = timestamp;
    return c;
  };
  struct Case {
    const char* name;
    Json flip;
    Json closes;
    const char* expected;  // status, closed_at, realized_pnl
  };
  // The base flip has neither closed_at nor realized_pnl, so both read as null as long as no close
  // matches.
  const char* still_open = R"(["open", null, null])";
  // Times are cut to whole seconds before comparing: 1000.9 becomes 1000 and matches, 999 does
  // not. An unreadable or missing time is 0, so it passes against an opening of 0 but not against
  // 1000. A matched close whose own time is 0 takes the clock's, 1700000000. List order decides
  // between several matches, so 3000 wins over 2000.
  const std::vector<Case> cases = {
      {"same second, other letter case", open_at_1000, Json::array({close("m", "no", 1000)}),
       R"(["closed", 1000, 1.25])"},
      {"one second before the opening", open_at_1000, Json::array({close("m", "NO", 999)}), still_open},
      {"a fraction of a second after", open_at_1000, Json::array({close("m", "NO", 1000.9)}), R"(["closed", 1000, 1.25])"},
      {"slug in other letter case", open_at_1000, Json::array({close("M", "NO", 2000)}), still_open},
      {"the held outcome is not the new side", open_at_1000, Json::array({close("m", "YES", 2000)}), still_open},
      {"no new outcome: the outcome", with(Json{{"new_outcome", ""}}), Json::array({close("m", "yes", 2000)}),
       R"(["closed", 2000, 1.25])"},
      {"the first match of the list", open_at_1000,
       Json::array({"not a close", close("m", "NO", 3000, -2.0), close("m", "NO", 2000)}),
       R"(["closed", 3000, -2.0])"},
      {"the slug when market_slug is empty", open_at_1000,
       Json::array({Json{{"market_slug", ""}, {"slug", "m"}, {"outcome", "NO"}, {"timestamp", 1500}}}),
       R"(["closed", 1500, 0.0])"},
      {"realizedPnl when realized_pnl is absent", open_at_1000,
       Json::array({Json{{"market_slug", "m"}, {"outcome", "NO"}, {"timestamp", 1500}, {"realizedPnl", "3.5"}}}),
       R"(["closed", 1500, 3.5])"},
      {"a null realized_pnl counts as 0", open_at_1000,
       Json::array({Json{{"market_slug", "m"}, {"outcome", "NO"}, {"timestamp", 1500}, {"realized_pnl", nullptr},
                         {"realizedPnl", 4.0}}}),
       R"(["closed", 1500, 0.0])"},
      // (A paper close's realized_pnl must be a number: the paper account
      // refuses to read otherwise. The wallet-data service's key can hold text.)
      {"a profit that is no number", open_at_1000,
       Json::array({Json{{"market_slug", "m"}, {"outcome", "NO"}, {"timestamp", 1500}, {"realizedPnl", "n/a"}}}),
       R"(["closed", 1500, 0.0])"},
      {"no close time: now", with(Json{{"opened_at", nullptr}}), Json::array({close("m", "NO", nullptr)}),
       R"(["closed", 1700000000, 1.25])"},
      {"an opening time that is no number counts as 0", with(Json{{"opened_at", "soon"}}),
       Json::array({close("m", "NO", 5)}), R"(["closed", 5, 1.25])"},
      {"a close time that is no number counts as 0", open_at_1000, Json::array({close("m", "NO", "late")}),
       still_open},
      {"a pending flip is not reconciled", with(Json{{"status", "pending_open"}}),
       Json::array({close("m", "NO", 2000)}), R"(["pending_open", null, null])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json flip = reconciled(c.flip, c.closes);
    // Comparing the three fields as one text also checks the number form, so a profit must come
    // out as 0.0 and not 0.
    EXPECT_EQ(dump_json(Json::array({flip["status"], flip["closed_at"], flip["realized_pnl"]})),
              json_text(c.expected));
  }
}

TEST_F(SideFlips, EachModeClosesFlipsOnlyWithItsOwnClosedPositions) {
  const std::string id = service->begin_whale_side_flip(Json{{"market_slug", "m"}, {"new_outcome", "NO"}});
  service->complete_whale_side_flip_open(id);
  // Matches the flip in market, side and time, so the place it is stored in is the one thing that
  // decides whether it closes the flip.
  const Json the_close = Json{{"market_slug", "m"}, {"outcome", "NO"}, {"timestamp", T0 + 60}, {"realizedPnl", -1.5}};
  paper_closes(Json::array({the_close}));

  // Live: the paper close does not count, nor does a trading history that
  // is no list.
  settings.dry_run = false;
  EXPECT_EQ(service->get_whale_side_flip_stats()["open_flips"], 1);
  // Dry run: a trading-history close does not count.
  service->history_state->replace_document(Json::array({the_close}));
  // Empties the paper closes, leaving the trading history as the one place with a match while the
  // service is back in dry run.
  paper_closes(Json::array());
  settings.dry_run = true;
  EXPECT_EQ(service->get_whale_side_flip_stats()["open_flips"], 1);
  // Live, with the close in the trading history.
  settings.dry_run = false;
  // Each read stores its result and a closed flip stays closed, so this step relies on the two
  // reads before it having left the flip open.
  const Json stats = service->get_whale_side_flip_stats();
  EXPECT_EQ(stats["closed_flips"], 1);
  EXPECT_EQ(stats["losing_flips"], 1);
  EXPECT_EQ(stats["total_realized_pnl"], -1.5);
  // The close's own timestamp, T0 + 60, although the clock still stands at T0.
  EXPECT_EQ(stats["records"][0]["closed_at"], 1700000060);
}

}  // namespace
}  // namespace quillmoor::app
