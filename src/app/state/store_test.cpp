// The state document: store instances, timestamps, meta and normalisation.
#include "app/state/state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

#include "app/state/test_util.hpp"
#include "platform/testing/manual_clock.hpp"
#include "platform/async_mutex.hpp"
#include "platform/loop.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app {
namespace {

using namespace state_testing;
using ::testing::ElementsAre;
using platform::value::parse_json;

// Relative paths in these tests resolve against dir(): the first test opens one file both
// relatively and through dir() and gets one object.
class StoreInstances : public StateTest {};

// Paths are made absolute before the lookup, and "." and doubled slashes are folded, so the first
// four spellings meet in one object. A ".." component is kept as written, which gives the fifth
// spelling a store and a lock of its own for the same file.
TEST_F(StoreInstances, OneObjectPerAbsolutePathDotDotKeptApart) {
  auto a = StateStore::open("data/trading_history.json");
  auto b = StateStore::open(dir() / "data" / "trading_history.json");
  auto c = StateStore::open("data/./trading_history.json");
  auto d = StateStore::open("data//trading_history.json");
  auto e = StateStore::open("data/../data/trading_history.json");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  EXPECT_EQ(a, d);
  EXPECT_NE(a, e);
  // The path given first stays; the lock is keyed by it, so ".." has its own.
  EXPECT_EQ(b->path(), fs::path("data/trading_history.json"));
  EXPECT_NE(a->_get_lock(), e->_get_lock());
}

TEST_F(StoreInstances, FailedInitialisationIsRetriedByTheNextConstruction) {
  write_text("blocker", "a file where a folder is needed");
  // A regular file sits where the folder "blocker" is needed, so opening throws. The second
  // attempt must throw as well: a half-built store left registered would be handed out here as if
  // it worked.
  EXPECT_ANY_THROW(StateStore::open("blocker/sub/history.json"));
  EXPECT_ANY_THROW(StateStore::open("blocker/sub/history.json"));
  fs::remove("blocker");
  // With the obstacle gone, the same path opens normally: the missing folders are made and the
  // empty document is written at once.
  auto s = StateStore::open("blocker/sub/history.json");
  EXPECT_EQ(read_text("blocker/sub/history.json"), kEmptyDocument);
  EXPECT_EQ(s, StateStore::open("blocker/sub/history.json"));
}

TEST_F(StoreInstances, AnotherKindOfStoreForAnOpenFileIsRefused) {
  auto s = StateStore::open("data/x.json");
  // The type is fixed by whoever opens the file first. A plain StateStore cannot be handed out as
  // the derived AIModelHealthStore, so the request throws instead of putting a second object on
  // the same file.
  EXPECT_THROW(AIModelHealthStore::open("data/x.json"), std::logic_error);
  // Any store is a StateStore.
  auto h = AIModelHealthStore::open("data/h.json");
  EXPECT_EQ(StateStore::open("data/h.json"), std::static_pointer_cast<StateStore>(h));
}

TEST_F(StoreInstances, StoresOfOnePathShareTheirLockAcrossCloseAll) {
  auto a = StateStore::open("data/x.json");
  auto lock = a->_get_lock();
  // close_all() drops the stores from the registry but keeps the locks. Holding on to `a` here
  // also keeps its address from being reused, so the inequality below really means a new object.
  platform::run_until_complete(StateStore::close_all());
  auto b = StateStore::open("data/x.json");
  EXPECT_NE(a, b);
  EXPECT_EQ(lock, b->_get_lock());
}

class Timestamps : public StateTest {};

TEST_F(Timestamps, WasRecentAndMark) {
  // The clock is declared before its override, so it is destroyed after it and the override never
  // points at a dead clock.
  platform::testing::ManualClock clock(T0);
  platform::testing::ClockOverride installed(clock);
  auto s = StateStore::open("data/h.json");
  // A missing key counts as marked at time 0, so its age is the whole clock value, far more than
  // the 31536000 seconds of a 365-day year.
  EXPECT_FALSE(s->was_recent("k", 31536000));
  s->mark("k");
  EXPECT_TRUE(s->was_recent("k", 60));
  // The comparison is strict: an age of 0 is not below a cooldown of 0. Likewise, with a cooldown
  // of 60, an age of 59.5 is still recent and an age of exactly 60 is not.
  EXPECT_FALSE(s->was_recent("k", 0));
  clock.set_time(T0 + 59.5);
  EXPECT_TRUE(s->was_recent("k", 60));
  clock.set_time(T0 + 60);
  EXPECT_FALSE(s->was_recent("k", 60));
  // A never-marked key is recent only for a cooldown beyond the epoch time.
  EXPECT_TRUE(s->was_recent("never", 2e9));
}

TEST_F(Timestamps, PruneRemovesEntriesAtOrBeyondTheAge) {
  platform::testing::ManualClock clock(T0);
  platform::testing::ClockOverride installed(clock);
  LogCapture logs;
  FakeFileSystem ffs;
  auto s = StateStore::open("data/state.json");
  Json doc = s->_read();
  // With a limit of 100 the ages are 100, 99 and -500. The first is at the limit and goes, the
  // second stays, and a time in the future has a negative age and stays too.
  doc["timestamps"] = {{"old", T0 - 100}, {"young", T0 - 99}, {"future", T0 + 500}};
  s->replace_document(doc);  // written at once (no loop): nothing stays dirty
  ASSERT_TRUE(s->dirty_sections().empty());
  // The setup above has already written files and may have logged, so both records are emptied to
  // leave just what pruning does.
  ffs.reset_counts();
  logs.clear();

  s->prune_old_timestamps(100);
  EXPECT_EQ(s->_read()["timestamps"], Json({{"young", T0 - 99}, {"future", T0 + 500}}));
  EXPECT_THAT(logs.debugs(), ElementsAre("Pruned 1 old timestamps from state."));
  // Pruning marks the section as dirty and leaves the writing to a later save, so a caller that
  // prunes must also see to it that a save follows.
  EXPECT_EQ(s->dirty_sections(), StateStore::Sections{"timestamps"});
  EXPECT_EQ(ffs.renames, 0);  // pruning never writes by itself

  // No loop is running, so this writes immediately and clears the dirty mark. The second prune
  // then finds nothing to remove and must neither log nor make the section dirty again.
  s->_schedule_save();
  logs.clear();
  s->prune_old_timestamps(100);
  EXPECT_TRUE(logs.debugs().empty());
  EXPECT_TRUE(s->dirty_sections().empty());
}

TEST_F(Timestamps, MarkPrunesOnlyInTheFirstSecondOfEachHundred) {
  platform::testing::ManualClock clock(T0);
  platform::testing::ClockOverride installed(clock);
  auto s = StateStore::open("data/h.json");
  Json doc = s->_read();
  // This entry is eight days old, beyond the age that mark() keeps. replace_document() stores it
  // as it is, so it stays until a mark falls in a pruning second.
  doc["timestamps"] = {{"stale", T0 - 8 * 86400}};
  s->replace_document(doc);
  s->mark("a");  // 50 s into the period: no pruning
  EXPECT_TRUE(s->_read()["timestamps"].contains("stale"));
  // The time modulo 100 is now 0.5, inside the first second of a period, so this mark also prunes.
  // The stale entry goes, while "a" and "b" make up the two that remain.
  clock.set_time(1700000100.5);
  s->mark("b");
  EXPECT_FALSE(s->_read()["timestamps"].contains("stale"));
  EXPECT_EQ(s->_read()["timestamps"].size(), 2u);
}

TEST_F(Timestamps, ClearAndWrongTypesRaise) {
  platform::testing::ManualClock clock(T0);
  platform::testing::ClockOverride installed(clock);
  auto s = StateStore::open("data/h.json");
  s->mark("a");
  s->clear_timestamps();
  EXPECT_TRUE(s->_read()["timestamps"].empty());
  // Clearing reaches the disk too: the file is back to exactly the text of a newly created store.
  EXPECT_EQ(read_text("data/h.json"), kEmptyDocument);

  Json doc = s->_read();
  // replace_document() does not check the types inside a section. The error comes up later, when
  // was_recent() needs a number or, further down, when mark() needs an object and finds an array.
  doc["timestamps"] = {{"bad", "yesterday"}};
  s->replace_document(doc);
  EXPECT_ANY_THROW(s->was_recent("bad", 10));
  doc["timestamps"] = Json::array();
  s->replace_document(doc);
  EXPECT_ANY_THROW(s->mark("k"));
}

TEST_F(Timestamps, AMarkTakenBackAndASaveTheCallerWaitsFor) {
  platform::testing::ManualClock clock(T0);
  platform::testing::ClockOverride installed(clock);
  FakeFileSystem ffs;
  auto s = StateStore::open("data/state.json");
  auto one = StateStore::open("data/h.json");
  s->mark("old");
  // The earlier time has to be read before the key is marked again, since the new mark overwrites
  // it and unmark() needs it to go back.
  const std::optional<double> old_time = s->marked_at("old");
  ASSERT_TRUE(old_time.has_value());
  EXPECT_EQ(*old_time, T0);
  EXPECT_EQ(s->marked_at("never"), std::nullopt);

  // Inside a running loop, marks are handed to a background writer instead of being written at
  // once. The closure is a temporary that lives until run_until_complete() returns, so its
  // reference captures stay valid across each co_await.
  platform::run_until_complete([&]() -> platform::Task<void> {
    clock.advance(10);
    s->mark("old");
    s->mark("new");
    ffs.reset_counts();
    // The save lands before the background writer's, which waits for the
    // file lock meanwhile: what is on disk now is the save's.
    auto saving = s->save_timestamps();
    co_await std::move(saving);
    // The split store renames one file into place, that of the timestamps section; its other
    // sections are not rewritten.
    EXPECT_EQ(ffs.renamed_names(), std::vector<std::string>{"state.timestamps.json"});
    EXPECT_EQ(parse_json(read_text("data/state.timestamps.json")), Json({{"old", T0 + 10}, {"new", T0 + 10}}));
    // A store of one file writes the whole of it.
    one->mark("k");
    auto whole = one->save_timestamps();
    co_await std::move(whole);
    EXPECT_EQ(parse_json(read_text("data/h.json"))["timestamps"], Json({{"k", T0 + 10}}));

    // Taken back: the earlier time restored, or the key removed.
    s->unmark("old", old_time);
    // An empty optional is what marked_at() gives for a key without a mark, so passing its result
    // back restores either state: a time is put back, and no time removes the key.
    s->unmark("new", std::nullopt);
    EXPECT_EQ(s->_read()["timestamps"], Json({{"old", T0}}));
  }());
  platform::run_until_complete(StateStore::close_all());  // writes what is pending
  // The earlier save left T0 + 10 and "new" in this file. Finding just the old time proves that
  // unmark() made the section dirty and that closing wrote it.
  EXPECT_EQ(parse_json(read_text("data/state.timestamps.json")), Json({{"old", T0}}));
}

class Meta : public StateTest {};

TEST_F(Meta, GetAndSet) {
  auto s = StateStore::open("data/h.json");
  EXPECT_TRUE(s->get_meta("absent").is_null());
  s->set_meta("nothing", nullptr);
  EXPECT_TRUE(s->get_meta("nothing").is_null());
  // get_meta() returns null both for an absent key and for a stored null; only the document itself
  // tells them apart.
  EXPECT_TRUE(s->_read()["meta"].contains("nothing"));

  s->set_meta("list", Json::array({1, 2}));
  Json copy = s->get_meta("list");
  copy.push_back(3);  // a copy: the store does not change
  EXPECT_EQ(s->get_meta("list"), Json::array({1, 2}));
  s->set_meta("list", copy);
  // The exact text matters: four spaces of indent, no newline at the end, and keys in the order
  // they were added, so "nothing" comes before "list".
  EXPECT_EQ(read_text("data/h.json"), R"({
    "timestamps": {},
    "managed_positions": {},
    "meta": {
        "nothing": null,
        "list": [
            1,
            2,
            3
        ]
    }
})");
}

TEST_F(Meta, EverySetterRefusesNumbersThatAreNotFiniteAndChangesNothing) {
  auto s = StateStore::open("data/h.json");
  // The store starts with a balance, a position and a shadow trade, so several cases below aim at
  // an existing value and would show a partial overwrite.
  s->set_meta("paper_trading", Json{{"balance", 90.0}});
  s->set_copied_position("m:YES", Json{{"market_slug", "m"}, {"source", "manual"}});
  s->add_shadow_trade("m", Json{{"price", 0.5}});
  const Json before = s->_read();
  const std::string file_before = read_text("data/h.json");
  auto health = AIModelHealthStore::open("data/health.json");
  const Json health_before = health->_read();

  const double nan = std::nan("");
  struct Case {
    const char* name;
    std::function<void()> change;
    // The dotted path expected in the message. It names where the value would be stored, not where
    // it came from: cur_price in the wallet data is reported as price, and the second item of a
    // list as index 1.
    const char* place;
  };
  const Case cases[] = {
      {"set_meta", [&] { s->set_meta("paper_trading", Json{{"balance", nan}}); }, "meta.paper_trading.balance"},
      {"set_meta infinity", [&] { s->set_meta("x", HUGE_VAL); }, "meta.x"},
      {"set_copied_position", [&] { s->set_copied_position("m:YES", Json{{"share_size", -HUGE_VAL}}); },
       "managed_positions.m:YES.share_size"},
      {"position priced", [&] { s->set_copied_position_with_pnl("m:YES", Json{{"price", 0.5}, {"share_size", 2}}, HUGE_VAL); },
       "managed_positions.m:YES.cash_pnl"},
      {"position from the wallet data",
       [&] { s->update_managed_position_from_api("m:YES", Json::object(), Json{{"cur_price", nan}}); },
       "managed_positions.m:YES.price"},
      {"all positions", [&] { s->set_all_managed_positions(Json{{"a", Json{{"size", nan}}}}); },
       "managed_positions.a.size"},
      {"shadow trade", [&] { s->add_shadow_trade("n", Json{{"price", nan}}); }, "meta.shadow_trades.n.price"},
      {"shadow trade update", [&] { s->update_shadow_trade("m", Json{{"price", nan}}); },
       "meta.shadow_trades.m.price"},
      {"whole document", [&] { s->replace_document(Json{{"meta", Json{{"list", {1, nan}}}}}); }, "meta.list.1"},
      {"lists that an item goes in front of",
       [&] {
         // Two lists are to receive the same item. The message names the first, and the comparison
         // after each case shows that neither was added.
         s->prepend_to_lists({"decision_log", "decision_log:x"}, Json{{"price", nan}},
                             StateStore::ListCut{10, 0.0, [](const Json&) { return 0.0; }});
       },
       "meta.decision_log.price"},
      {"model health sample", [&] { health->append_sample("model", Json{{"latency", nan}}); },
       "models.model.latency"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The exception is caught by hand because its message is compared too. An exception of another
    // type would leave the loop and fail the test.
    try {
      c.change();
      ADD_FAILURE() << "not refused";
    } catch (const NonFiniteValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("A number that is not finite cannot be stored: ") + c.place);
    }
    // Checked after each case, so a change that slips through is reported under the case that made
    // it. The documents compared hold no NaN, which would be unequal even to itself.
    EXPECT_EQ(s->_read(), before);
    EXPECT_EQ(health->_read(), health_before);
  }
  EXPECT_EQ(read_text("data/h.json"), file_before);
}

TEST_F(Meta, UpdateInPlaceIsSavedAndAFailedCallbackChangesNothing) {
  auto g = StateStore::open("data/state.json");  // split: the decision logs have a file of their own
  const fs::path logs_file = "data/state.decision_logs.json";
  g->update_meta("decision_log", [](Json& v) {
    EXPECT_TRUE(v.is_null());  // absent: added as set_meta would
    v = Json::array({1});
  });
  g->update_meta("decision_log", [](Json& v) { v.push_back(2); });
  // The file of a split section holds its keys directly, without a surrounding "meta".
  EXPECT_EQ(StateStore::_load_json_file(logs_file), Json({{"decision_log", {1, 2}}}));
  const std::string saved = read_text(logs_file);

  // A type local to the test, so that a runtime_error from the store itself cannot pass for the
  // callback's own.
  struct Refused : std::runtime_error {
    Refused() : std::runtime_error("refused") {}
  };
  // Raising before any change: the value stays, so do the file's bytes.
  EXPECT_THROW(g->update_meta("decision_log", [](Json&) { throw Refused(); }), Refused);
  // An absent key stays absent, whatever the callback did before raising.
  EXPECT_THROW(g->update_meta("decision_log:x",
                              [](Json& v) {
                                // For an absent key, the value filled in here does not enter the
                                // document unless the callback returns normally.
                                v = Json::array({9});
                                throw Refused();
                              }),
               Refused);
  EXPECT_EQ(g->get_meta("decision_log"), Json::array({1, 2}));
  EXPECT_FALSE(g->_read()["meta"].contains("decision_log:x"));
  EXPECT_EQ(read_text(logs_file), saved);

  // A callback that changed the value before raising: what memory holds is
  // what the file holds.
  EXPECT_THROW(g->update_meta("decision_log",
                              [](Json& v) {
                                // For an existing key the callback works on the stored value
                                // itself and nothing is rolled back: the 3 stays in memory and is
                                // saved although the callback raises. A callback should therefore
                                // finish whatever can fail before it changes the value.
                                v.push_back(3);
                                throw Refused();
                              }),
               Refused);
  EXPECT_EQ(StateStore::_load_json_file(logs_file), Json({{"decision_log", {1, 2, 3}}}));
}

class Normalize : public StateTest {};

TEST_F(Normalize, Documents) {
  struct Case {
    const char* name;
    Json raw;
    Json expected;
  };
  // The empty document, with its sections in the order that normalising must produce.
  const Json E = {{"timestamps", Json::object()}, {"managed_positions", Json::object()}, {"meta", Json::object()}};
  auto doc = [](Json ts, Json mp, Json meta) {
    return Json{{"timestamps", std::move(ts)}, {"managed_positions", std::move(mp)}, {"meta", std::move(meta)}};
  };
  // Without a known section name at the top, the whole object is read as marks: 1000 and "2.5"
  // become 1000.0 and 2.5. Once "timestamps" is there, an unknown member such as "extra" is
  // dropped. Top-level shadow trades replace those in meta as a whole, without merging. An array
  // in place of "timestamps" is kept, but one in place of "meta" becomes an empty object.
  const Case cases[] = {
      {"former section name",
       {{"timestamps", Json::object()}, {"copied_positions", {{"x", Json::object()}}}},
       doc(Json::object(), {{"x", Json::object()}}, Json::object())},
      {"current name wins",
       {{"timestamps", Json::object()}, {"managed_positions", {{"m", 1}}}, {"copied_positions", {{"x", 2}}}},
       doc(Json::object(), {{"m", 1}}, Json::object())},
      {"flat marks", {{"k", 1000}, {"j", "2.5"}}, doc({{"k", 1000.0}, {"j", 2.5}}, Json::object(), Json::object())},
      {"top-level shadow trades replace meta's",
       {{"timestamps", {{"a", 1.0}}}, {"meta", {{"shadow_trades", {{"old", 1}}}}}, {"shadow_trades", {{"s", Json::object()}}}},
       doc({{"a", 1.0}}, Json::object(), {{"shadow_trades", {{"s", Json::object()}}}})},
      {"top-level non-object dropped",
       {{"timestamps", Json::object()}, {"shadow_trades", Json::array({1})}, {"extra", 5}},
       E},
      {"array unchanged", Json::array({1, 2}), Json::array({1, 2})},
      {"scalar", 5, E},
      {"null", nullptr, E},
      {"wrong section types stay",
       {{"timestamps", Json::array({1})}, {"meta", Json::array({1})}},
       doc(Json::array({1}), Json::object(), Json::object())},
  };
  auto store = StateStore::open("n.json");
  for (const auto& c : cases) {
    Json got = store->_normalize(c.raw);
    EXPECT_EQ(got, c.expected) << c.name;
    // Comparing the text as well pins the order in which sections and keys come out.
    EXPECT_EQ(got.dump(), c.expected.dump()) << c.name << " (member order)";
  }
  Json flat = store->_normalize(Json{{"k", 1000}});
  // Flat marks are stored as floating point even when given as integers, which an equality check
  // between 1000 and 1000.0 may not show.
  EXPECT_TRUE(flat["timestamps"]["k"].is_number_float());
  // A flat value that cannot be read as a number raises; the key is not silently skipped.
  EXPECT_ANY_THROW(store->_normalize(Json{{"k", "x"}}));
  EXPECT_ANY_THROW(store->_normalize(Json{{"k", nullptr}}));
}

TEST(StateNormalize, RuntimeConfig) {
  struct Case {
    Json in;
    Json out;
  };
  // A former key passes its value to the new name unless the new name is already set, so 3 wins
  // over 5. A null is dropped without creating the new key, and copy_trade_fraction and
  // combined_tracked go altogether. In the last case the renamed key is added at the end, after
  // "x".
  const Case cases[] = {
      {{{"copy_max_usd_size", 5}, {"copy_trade_fraction", 0.1}}, {{"copy_order_usd_size", 5}}},
      {{{"copy_order_usd_size", 3}, {"copy_max_usd_size", 5}}, {{"copy_order_usd_size", 3}}},
      {{{"arb_budget_per_set", nullptr}}, Json::object()},
      {{{"arb_budget_per_set", 7}, {"combined_tracked", true}, {"x", 1}}, {{"x", 1}, {"arb_order_usd_size", 7}}},
  };
  for (const auto& c : cases) {
    Json meta = StateStore::_normalize_meta(Json{{"runtime_config", c.in}, {"other", 1}});
    EXPECT_EQ(meta["runtime_config"].dump(), c.out.dump()) << c.in.dump();
    EXPECT_EQ(meta["other"], 1);
  }
  // Meta that is not an object becomes an empty one, whereas a runtime_config that is not an
  // object is passed through unchanged.
  EXPECT_EQ(StateStore::_normalize_meta(Json::array()), Json::object());
  EXPECT_EQ(StateStore::_normalize_meta(Json{{"runtime_config", 5}}), Json({{"runtime_config", 5}}));
}

}  // namespace
}  // namespace quillmoor::app
