// The keyed timestamps against their stored order: lookups, overwrites,
// prunes, reloads and writer snapshots keep the section's order and bytes,
// and the other sections' files keep theirs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>

#include "app/state/state.hpp"
#include "app/state/test_util.hpp"
#include "app/state/timestamps.hpp"
#include "platform/tasks.hpp"
#include "platform/testing/manual_clock.hpp"
#include "platform/value/json.hpp"
#include "platform/value/keyed_object.hpp"

namespace quillmoor::app {
namespace {

using namespace state_testing;
using platform::run_until_complete;
using platform::Task;
using Table = state_internal::TimestampTable;
using platform::value::KeyedObject;

// The section as a plain ordered object changes it: a set keeps a present
// key's place, a prune keeps the young entries in order.
void prune_reference(KeyedObject& ref, double now, double age) {
  KeyedObject kept;
  for (const auto& [key, value] : ref.json().items())
    if (now - value.get<double>() < age) kept.set(key, value);
  ref = std::move(kept);
}

void prune_reference(Json& ref, double now, double age) {
  KeyedObject keyed(ref);
  prune_reference(keyed, now, age);
  ref = std::move(keyed).take();
}

TEST(TimestampTable, SnapshotsKeepTheirEntriesAndTextWhileTheTableChanges) {
  Table t;
  // Three chunks and a bit, so that changes land in shared and unshared chunks.
  const std::size_t n = Table::CHUNK * 3 + 5;
  for (std::size_t i = 0; i < n; ++i) t.set("k" + std::to_string(i), Json(static_cast<double>(i)));
  const Table::Snapshot before = t.snapshot();
  const Json before_json = before.to_json();
  ASSERT_EQ(before.text(), stored(before_json));  // and the chunks keep that text now

  t.set("k7", Json(-1.5));                          // a chunk the snapshot holds
  t.set("new", Json(1));                            // the last chunk, shared too
  EXPECT_EQ(before.to_json(), before_json);
  EXPECT_EQ(before.text(), stored(before_json));

  // Chunks the table alone holds change in place and forget their text.
  t.set("k8", Json(-2.5));
  const Json now_json = t.to_json();
  ASSERT_EQ(now_json.size(), n + 1);
  EXPECT_EQ(now_json["k7"], -1.5);
  EXPECT_EQ(now_json["k8"], -2.5);
  EXPECT_EQ(now_json.begin().key(), "k0");
  EXPECT_EQ((--now_json.end()).key(), "new");
  EXPECT_EQ(t.snapshot().text(), stored(now_json));
  ASSERT_NE(t.find("k8"), nullptr);
  EXPECT_EQ(*t.find("k8"), -2.5);
  EXPECT_EQ(t.find("k9999"), nullptr);

  // A key taken out of a middle chunk: the others keep their order and are
  // still found; the snapshot still holds it.
  const Table::Snapshot held = t.snapshot();
  EXPECT_TRUE(t.erase("k1500"));
  EXPECT_FALSE(t.erase("k1500"));
  EXPECT_EQ(t.find("k1500"), nullptr);
  ASSERT_NE(t.find("k2500"), nullptr);
  EXPECT_EQ(*t.find("k2500"), 2500.0);
  Json expected = now_json;
  expected.erase("k1500");
  EXPECT_EQ(t.to_json(), expected);
  EXPECT_EQ(held.to_json(), now_json);
}

// A snapshot holds its chunks wherever it is moved to, until it is let go;
// then the table changes them in place again (no copy per change).
TEST(TimestampTable, ASnapshotHoldsItsChunksWhereverItMovesUntilItIsLetGo) {
  Table t;
  for (std::size_t i = 0; i < Table::CHUNK + 10; ++i) t.set("k" + std::to_string(i), Json(static_cast<double>(i)));
  std::optional<Table::Snapshot> moved;
  Json first;
  {
    Table::Snapshot taken = t.snapshot();
    first = taken.to_json();
    moved.emplace(std::move(taken));
  }  // the emptied one goes
  t.set("k3", Json(-1));  // the first chunk is copied
  EXPECT_EQ(moved->to_json(), first);
  EXPECT_EQ(moved->text(), stored(first));

  // Assigned over: the first snapshot lets go, the second holds both chunks.
  *moved = t.snapshot();
  const Json second = moved->to_json();
  t.set("k4", Json(-2));  // the first chunk is copied again
  EXPECT_EQ(moved->to_json(), second);
  EXPECT_EQ(moved->text(), stored(second));

  // Let go: the last chunk, which both snapshots held, now changes in place.
  moved.reset();
  const Json* before = t.find("k1031");
  t.set("k1031", Json(-3));
  EXPECT_EQ(t.find("k1031"), before);
  EXPECT_EQ(t.snapshot().text(), stored(t.to_json()));
}

TEST(TimestampTable, RetainKeepsOrderAndLookupsAndARaisingTestChangesNothing) {
  Table t(Json({{"a", 1}, {"b", 2}, {"c", 3}, {"d", "x"}, {"e", true}}));
  EXPECT_THROW(t.retain([](double v) { return v > 1; }), std::invalid_argument);  // "x" is no time
  EXPECT_EQ(t.to_json(), Json({{"a", 1}, {"b", 2}, {"c", 3}, {"d", "x"}, {"e", true}}));
  t.set("d", Json(4.5));
  // Whole numbers stay whole in the section; true counts as 1.
  EXPECT_EQ(t.retain([](double v) { return v > 2; }), 3u);
  EXPECT_EQ(t.to_json(), Json({{"c", 3}, {"d", 4.5}}));
  EXPECT_TRUE(t.to_json()["c"].is_number_integer());
  EXPECT_EQ(t.find("b"), nullptr);
  EXPECT_EQ(t.find("a"), nullptr);
  ASSERT_NE(t.find("c"), nullptr);
  EXPECT_EQ(*t.find("c"), 3);
  t.set("b", Json(9));  // comes back at the end
  EXPECT_EQ(t.to_json(), Json({{"c", 3}, {"d", 4.5}, {"b", 9}}));
  EXPECT_EQ(t.retain([](double) { return true; }), 0u);

  // The oldest time moves when it is overwritten or pruned; a NaN time goes
  // at the first prune that does not keep it.
  t.set("c", Json(10));
  EXPECT_EQ(t.retain([](double v) { return v > 5; }), 1u);  // d
  EXPECT_EQ(t.to_json(), Json({{"c", 10}, {"b", 9}}));
  EXPECT_EQ(t.retain([](double v) { return v > 9.5; }), 1u);  // b
  t.set("n", Json(std::nan("")));
  EXPECT_EQ(t.retain([](double v) { return v > 1; }), 1u);  // n
  EXPECT_EQ(t.to_json(), Json({{"c", 10}}));
}

// Every key the test knows is found in the table as `ref` has it (present
// with the same value, or absent), and the table's text is `ref`'s.
void expect_table_is(const Table& t, const KeyedObject& ref, const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    const Json* found = t.find(key);
    const Json* it = ref.find(key);
    if (it == nullptr) {
      EXPECT_EQ(found, nullptr) << key;
      continue;
    }
    ASSERT_NE(found, nullptr) << key;
    EXPECT_EQ(stored(*found), stored(*it)) << key;  // NaN as a text: it equals nothing
  }
  EXPECT_EQ(t.size(), ref.size());
  EXPECT_EQ(t.snapshot().text(), stored(ref.json()));
}

// A prune leaves what the plain rule leaves (the entries whose time is kept,
// in order; a NaN time is not kept, a value that is no number stops it with
// nothing changed), found by key and stored as the same text, and the chunks
// that lose no entry stay as they were, their kept text with them, whether
// or not a writer's snapshot holds them.
TEST(TimestampTable, RetainLeavesWhatThePlainRuleLeavesAndKeepsTheChunksThatLoseNothing) {
  constexpr std::size_t C = Table::CHUNK;
  constexpr double AGE = 100, T = 1.7e9;
  // Three full chunks and a part; entry i marked at T + i + 0.5.
  const std::size_t n = C * 3 + 100;
  auto key = [](std::size_t i) { return "slug-" + std::to_string(i % 7) + ":YES::id-" + std::to_string(i); };
  // The prune's time when entries marked before entry i go.
  auto cut_at = [](double i) { return T + i + AGE; };
  using Change = std::function<void(Table&, KeyedObject&)>;
  auto set = [key](std::size_t i, Json v) {
    return Change([key, i, v](Table& t, KeyedObject& ref) {
      t.set(key(i), v);
      ref.set(key(i), v);
    });
  };
  auto both = [](Change a, Change b) {
    return Change([a, b](Table& t, KeyedObject& ref) {
      a(t, ref);
      b(t, ref);
    });
  };
  auto range = [set](std::size_t from, std::size_t to, double time) {
    return Change([=](Table& t, KeyedObject& ref) {
      for (std::size_t i = from; i < to; ++i) set(i, Json(time))(t, ref);
    });
  };
  const Change none = [](Table&, KeyedObject&) {};
  const struct Case {
    const char* name;
    Change change;  // before the prune
    double now;
    bool raises = false;
  } cases[] = {
      {"in time order, the oldest part of the first chunk", none, cut_at(700)},
      {"in time order, across a chunk's end", none, cut_at(C + 300)},
      {"in time order, up to a chunk's end", none, cut_at(2 * C)},
      {"nothing old", none, cut_at(0)},
      {"the oldest entry marked again later: nothing old, its chunk read", set(0, Json(T + n)), cut_at(1)},
      {"an entry marked again later stays behind removed ones", set(5, Json(T + n)), cut_at(C + 10)},
      {"an entry marked again earlier goes from a chunk that otherwise stays", set(2 * C + 10, Json(T - 50)),
       cut_at(100)},
      {"an entry marked earlier and one later in the same chunk",
       both(set(C + 3, Json(T - 9)), set(C + 900, Json(T + n))), cut_at(0)},
      {"a NaN time goes, the rest of its chunk stays", set(C + 20, Json(std::nan(""))), cut_at(10)},
      {"a value that is no number", set(C + 20, Json("soon")), cut_at(10), true},
      {"everything old", none, cut_at(n + 5)},
      {"old entries in the middle chunk only", range(C + 100, C + 300, T - 200), cut_at(0)},
      {"the whole middle chunk old", range(C, 2 * C, T - 200), cut_at(0)},
      {"the whole middle chunk and the first half of the last old",
       both(range(C, 2 * C, T - 200), range(3 * C, 3 * C + 50, T - 200)), cut_at(0)},
  };
  for (const bool hold : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (hold ? ", a snapshot held" : ""));
      Table t;
      KeyedObject ref;
      std::vector<std::string> keys;
      for (std::size_t i = 0; i < n; ++i) {
        keys.push_back(key(i));
        set(i, Json(T + static_cast<double>(i) + 0.5))(t, ref);
      }
      c.change(t, ref);
      // The texts made before the prune, held so that none is freed meanwhile.
      std::optional<Table::Snapshot> before = t.snapshot();
      std::vector<std::shared_ptr<const std::string>> texts;
      std::vector<bool> loses;
      for (const auto& chunk : before->chunks()) {
        texts.push_back(chunk->text());
        bool gone = false;
        for (const auto& e : chunk->entries)
          gone = gone || (e.value.is_number() && !(c.now - e.value.get<double>() < AGE));
        loses.push_back(gone);
      }
      if (!hold) before.reset();

      const auto keep = [now = c.now](double v) { return now - v < AGE; };
      if (c.raises) {
        EXPECT_THROW(t.retain(keep), std::invalid_argument);
      } else {
        const std::size_t had = ref.size();
        prune_reference(ref, c.now, AGE);
        EXPECT_EQ(t.retain(keep), had - ref.size());
      }
      expect_table_is(t, ref, keys);
      std::vector<bool> stays(texts.size(), false);
      const Table::Snapshot after = t.snapshot();
      for (const auto& chunk : after.chunks()) {
        const auto text = chunk->text();
        for (std::size_t i = 0; i < texts.size(); ++i) stays[i] = stays[i] || text == texts[i];
      }
      for (std::size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(stays[i], c.raises || !loses[i]) << "chunk " << i;

      // New entries and a pruned key marked again come at the end.
      for (std::size_t i = n; i < n + C / 2; ++i) {
        keys.push_back(key(i));
        set(i, Json(T + static_cast<double>(i) + 0.5))(t, ref);
      }
      if (!c.raises) set(1, Json(T + 2.0 * n))(t, ref);
      expect_table_is(t, ref, keys);
    }
  }
}

// A window of marks sliding for a long while, as under a load of new
// signals: new keys appended, some marked again later or earlier or taken
// back, prunes of a few or of most entries, some while a writer's snapshot
// holds the chunks. After each prune every key is found as the plain ordered
// section has it, in its order and text.
TEST(TimestampTable, ASlidingWindowStaysThePlainSectionThroughManyPrunes) {
  std::mt19937 rng(43);
  auto chance = [&rng](int percent) { return static_cast<int>(rng() % 100) < percent; };
  Table t;
  KeyedObject ref;
  std::vector<std::string> keys;
  double clock = 1.7e9;
  std::optional<Table::Snapshot> held;
  std::optional<Json> held_json;
  for (int prune = 0; prune < 400; ++prune) {
    for (int op = 0, ops = static_cast<int>(rng() % 60); op < ops; ++op) {
      clock += 0.25;
      if (keys.empty() || chance(75)) {
        keys.push_back("k" + std::to_string(keys.size()));
        t.set(keys.back(), Json(clock));
        ref.set(keys.back(), Json(clock));
        continue;
      }
      const std::string& key = keys[rng() % keys.size()];
      if (chance(5)) {
        EXPECT_EQ(t.erase(key), ref.erase(key));
        continue;
      }
      const double time = chance(50) ? clock : clock - static_cast<double>(rng() % 4000);
      t.set(key, Json(time));
      ref.set(key, Json(time));
    }
    if (held) {
      EXPECT_EQ(held->to_json(), *held_json);
      held.reset();
    }
    if (chance(40)) {
      held = t.snapshot();
      held_json = held->to_json();
    }
    // Mostly the last mark's few seconds; now and then most of the window.
    const double age = chance(5) ? 2.0 : 300.0 + static_cast<double>(rng() % 600);
    const std::size_t had = ref.size();
    prune_reference(ref, clock, age);
    ASSERT_EQ(t.retain([&](double v) { return clock - v < age; }), had - ref.size()) << "prune " << prune;
    expect_table_is(t, ref, keys);
  }
}

// A chunk's text extended by the entries appended since it was made equals
// the text made afresh, whatever came between, whether a write still held the
// old text (extended in a copy) or not (extended in place); a held text is
// never changed under its write.
TEST(TimestampTable, ChunkTextExtendedByAppendsEqualsTheTextMadeAfresh) {
  using Change = std::function<void(Table&)>;
  int next = 0;
  auto append = [&next](int n) {
    return Change([&next, n](Table& t) {
      for (int i = 0; i < n; ++i, ++next) t.set("add-" + std::to_string(next), Json(1.7e9 + next * 0.25));
    });
  };
  const struct Case {
    const char* name;
    std::vector<Change> changes;  // the text is made after each
  } cases[] = {
      {"appends after a text", {append(1), append(3), append(200)}},
      {"appends across the chunk's end", {append(20), append(static_cast<int>(Table::CHUNK))}},
      {"an overwrite between",
       {append(5), [](Table& t) { t.set("add-2", Json(-3.5)); }, append(4),
        [](Table& t) { t.set("base-1", Json(7)); }, append(1)}},
      {"several changes between two texts",
       {append(6),
        [&append](Table& t) {
          append(3)(t);
          t.set("add-7", Json(5));
          append(2)(t);
          t.set("add-2", Json(6));
          t.set("add-9", Json(7));
        },
        append(1), [](Table& t) { t.set("add-11", Json(8)); }}},
      {"a removal between",
       {append(5), [](Table& t) { EXPECT_TRUE(t.erase("add-1")); }, append(3),
        [](Table& t) { EXPECT_TRUE(t.erase("base-3")); }, append(2)}},
      {"a prune between",
       {append(5), [](Table& t) { EXPECT_GT(t.retain([](double v) { return v > 100; }), 0u); }, append(3)}},
      {"values and keys beyond the plain forms",
       {[](Table& t) {
          t.set("quote\"back\\slash\ttab \xc3\xa9 \xf0\x9f\x98\x80", Json(12));
          t.set("whole", Json(-4));
          t.set("flag", Json(true));
          t.set("tiny", Json(1e-7));
          t.set("huge", Json(2.5e16));
          t.set("not a number", Json(std::nan("")));
        },
        append(2)}},
  };
  for (const bool hold : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (hold ? ", a write holding each text" : ""));
      next = 0;
      Table t;
      // The last chunk half full: some base entries are old enough to prune.
      for (int i = 0; i < static_cast<int>(Table::CHUNK) + 10; ++i)
        t.set("base-" + std::to_string(i), Json(i < 8 ? static_cast<double>(i) : 1.7e9 + i));
      // What each write holds while it writes: its snapshot and its parts.
      struct Held {
        Table::Snapshot snapshot;
        state_internal::TextParts parts;
        std::string text;
      };
      std::vector<Held> held;
      auto check = [&] {
        Table::Snapshot now = t.snapshot();
        state_internal::TextParts parts = now.parts();
        const std::string text = parts.joined();
        EXPECT_EQ(text, platform::value::dump_json(t.to_json(), platform::value::DumpOptions::indented(4)));
        if (hold) held.push_back(Held{std::move(now), std::move(parts), text});
      };
      check();
      for (const auto& change : c.changes) {
        change(t);
        check();
      }
      for (const auto& h : held) {
        EXPECT_EQ(h.parts.joined(), h.text);
        EXPECT_EQ(h.snapshot.text(), h.text);
      }
    }
  }
}

class TimestampIndex : public StateTest {
 protected:
  platform::testing::ManualClock clock{T0};
  platform::testing::ClockOverride installed{clock};
};

std::string signal_key(int i) { return "slug-" + std::to_string(i % 40) + ":YES::id-" + std::to_string(i); }

TEST_F(TimestampIndex, InsertOverwritePruneAndReloadKeepTheStoredOrderAndBytes) {
  auto s = StateStore::open("data/state.json");
  Json ref = Json::object();
  auto mark = [&](const std::string& key) {
    s->mark(key);
    ref[key] = clock.time();
  };
  // Enough keys for several chunks; a key with text that is escaped. Marked
  // on the loop, so that the writer saves them in the background.
  const int n = static_cast<int>(Table::CHUNK) * 2 + 300;
  run_until_complete([&]() -> Task<void> {
    for (int i = 0; i < n; ++i) {
      mark(signal_key(i));
      clock.advance(0.25);
    }
    mark("caf\xc3\xa9 \"quoted\"");
    // Overwrites keep their place.
    clock.advance(3600);
    for (int i : {0, 1, 1500, n - 1}) mark(signal_key(i));
    co_await s->close();
  }());
  EXPECT_EQ(s->_read()["timestamps"], ref);
  EXPECT_EQ(read_text("data/state.timestamps.json"), stored(ref));

  // A prune at an age that falls inside the run of keys: the overwritten ones
  // and the young ones stay, in order.
  const double age = 3600 + 0.25 * 1000;
  s->prune_old_timestamps(age);
  prune_reference(ref, clock.time(), age);
  ASSERT_LT(ref.size(), static_cast<std::size_t>(n));
  ASSERT_GT(ref.size(), 4u);
  EXPECT_EQ(s->_read()["timestamps"], ref);
  EXPECT_FALSE(s->was_recent(signal_key(2), 1e6));
  EXPECT_TRUE(s->was_recent(signal_key(1500), 1e6));
  EXPECT_TRUE(s->was_recent(signal_key(1400), 1e6));
  EXPECT_TRUE(s->was_recent("caf\xc3\xa9 \"quoted\"", 1e6));
  mark(signal_key(2));  // back, at the end
  mark("after-prune");
  s->_schedule_save();
  EXPECT_EQ(read_text("data/state.timestamps.json"), stored(ref));

  // Reloaded from the file: the same order, lookups and bytes.
  run_until_complete(StateStore::close_all());
  auto again = StateStore::open("data/state.json");
  EXPECT_EQ(again->_read()["timestamps"], ref);
  EXPECT_TRUE(again->was_recent("after-prune", 1));
  EXPECT_FALSE(again->was_recent(signal_key(3), 1));
  again->mark("after-reload");
  ref["after-reload"] = clock.time();
  again->_schedule_save();
  EXPECT_EQ(read_text("data/state.timestamps.json"), stored(ref));
}

TEST_F(TimestampIndex, AFileReadMemberByMemberLoadsAsTheWholeDocumentWould) {
  // A key written twice keeps its first place and its last value. The other
  // files are missing, so the open writes every file, this one from the table.
  const std::string text = R"({"a": 1700000000, "b": 1700000001, "a": 1700000002.5, "c": true})";
  write_text("data/state.timestamps.json", text);
  auto g = StateStore::open("data/state.json");
  const Json whole = platform::value::parse_json(text);
  EXPECT_EQ(g->_read()["timestamps"], whole);
  EXPECT_EQ(g->marked_at("a"), 1700000002.5);
  EXPECT_EQ(read_text("data/state.timestamps.json"), stored(whole));
  g->mark("d");
  EXPECT_EQ((--g->_read()["timestamps"].end()).key(), "d");
}

TEST_F(TimestampIndex, StoredNumberFormsAndTheSingleFileDocumentKeepTheirBytes) {
  // Whole numbers stay whole, fractions and exponents keep their digits.
  const std::string timestamps = R"({
    "whole": 1700000000,
    "fraction": 1700000000.25,
    "tiny": 1e-05,
    "\u00e9": 1700000049.5
})";
  write_text("data/state.timestamps.json", timestamps);
  {
    auto g = StateStore::open("data/state.json");
    g->set_meta("touch", 1);  // rewrites the runtime group only
    EXPECT_EQ(read_text("data/state.timestamps.json"), timestamps);
    g->prune_old_timestamps(1e12);  // removes nothing: no change
    g->_mark_section_dirty("timestamps");
    g->_schedule_save();
    EXPECT_EQ(read_text("data/state.timestamps.json"), timestamps);
  }

  // A single-file store: the section in its place in the whole document.
  auto s = StateStore::open("data/copy_state.json");
  s->set_meta("m", Json::array({1, 2}));
  s->mark("b");
  s->mark("a");
  s->set_copied_position("slug:YES", Json({{"size", 1}}));
  clock.advance(1);
  s->mark("b");
  const std::string text = read_text("data/copy_state.json");
  EXPECT_EQ(text, stored(s->_read()));
  const Json doc = StateStore::_load_json_file("data/copy_state.json");
  ASSERT_TRUE(doc.contains("timestamps"));
  EXPECT_EQ(doc["timestamps"], Json({{"b", T0 + 1}, {"a", T0}}));
  EXPECT_EQ(doc.begin().key(), "timestamps");
}

TEST_F(TimestampIndex, BackgroundWritesCopyOnlyWhatTheyWriteAndKeepEveryFilesBytes) {
  auto g = StateStore::open("data/state.json");
  FakeFileSystem ffs;
  Gate gate;
  std::atomic<int> writes{0};
  ffs.before_write = [&] {
    if (writes++ == 0) gate.wait();
  };
  run_until_complete([&]() -> Task<void> {
    for (int i = 0; i < 2000; ++i) g->mark("k" + std::to_string(i));
    g->set_meta("decision_log", Json::array({Json({{"action", "open"}})}));
    g->set_meta("runtime_config", Json({{"a", 1}}));
    g->set_copied_position("slug:YES", Json({{"size", 2}}));
    co_await wait_until([&] { return gate.entered.load(); });
    // While the first write is held in the pool: every kind of change.
    g->mark("k5");
    g->mark("late");
    g->set_meta("ai_confluence_x", 1);
    g->remove_copied_position("slug:YES");
    gate.release();
    co_await wait_until([&] { return !g->save_pending() && g->dirty_sections().empty(); });
    co_await g->close();
  }());
  ffs.before_write = nullptr;
  const Json doc = g->_read();
  const Json& meta = doc["meta"];
  EXPECT_EQ(read_text("data/state.timestamps.json"), stored(doc["timestamps"]));
  EXPECT_EQ(read_text("data/state.managed_positions.json"), stored(doc["managed_positions"]));
  for (const auto& group : StateStore::_meta_group_files())
    EXPECT_EQ(read_text("data/state." + group + ".json"),
              stored(StateStore::_extract_meta_group_payload(meta, group)))
        << group;
  EXPECT_EQ((--doc["timestamps"].end()).key(), "late");
}

// What the loop did to the timestamps, in order: a mark of `key` at `time`,
// a prune at `time` of the marks `age` old, or a mark of `key` taken back.
struct TimestampOp {
  enum Kind { MARK, PRUNE, UNMARK } kind;
  std::string key;
  double time = 0;
  double age = 0;
};

// Whether `op` changes the section `ref`; and `op` done on it.
bool changes(const TimestampOp& op, const KeyedObject& ref) {
  switch (op.kind) {
    case TimestampOp::MARK:
      return true;
    case TimestampOp::UNMARK:
      return ref.contains(op.key);
    case TimestampOp::PRUNE:
      for (const auto& [key, value] : ref.json().items())
        if (!(op.time - value.get<double>() < op.age)) return true;
      return false;
  }
  return true;
}

void apply(const TimestampOp& op, KeyedObject& ref) {
  if (op.kind == TimestampOp::MARK) ref.set(op.key, Json(op.time));
  if (op.kind == TimestampOp::UNMARK) ref.erase(op.key);
  if (op.kind == TimestampOp::PRUNE) prune_reference(ref, op.time, op.age);
}

// Where two texts first differ, with a little of each from there; empty when
// they are the same (two whole files in a failure say little).
std::string first_difference(const std::string& got, const std::string& want) {
  if (got == want) return "";
  const auto [g, w] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  const auto at = static_cast<std::size_t>(g - got.begin());
  const std::size_t from = at < 40 ? 0 : at - 40;
  return "byte " + std::to_string(at) + " of " + std::to_string(got.size()) + " (want " +
         std::to_string(want.size()) + "): ..." + got.substr(from, 80) + "... want ..." + want.substr(from, 80) + "...";
}

// The file operations without their syncs: the test's pace is the loop's
// and the writer's, not the disk's. Counts the files begun.
struct UnsyncedFileSystem : FakeFileSystem {
  std::atomic<std::size_t> writes_begun{0};
  void write_and_close(int fd, std::string_view data) override {
    // Relaxed: the loop's reading it must add no order between the threads.
    writes_begun.fetch_add(1, std::memory_order_relaxed);
    while (!data.empty()) {
      const ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!data.empty()) throw std::runtime_error("short write");
  }
  void sync_folder(const fs::path&) override {}
};

// Marks, prunes and saves of the timestamps from the loop while the writer
// writes them in the pool, many rounds. Every timestamps file that lands is
// read back: it parses and is the section exactly as the loop had it at one
// point (every mark and prune up to there, none after), those points never go
// back, and a save the loop waited for landed a file holding every mark made
// before the save began. Run it under the thread pass too: a hand-over
// between the loop and the writer that the sanitizer cannot see fails there.
TEST_F(TimestampIndex, FilesLandedWhileTheLoopMarksPrunesAndSavesAreEachAStateTheLoopHad) {
  UnsyncedFileSystem ffs;
  std::mutex landed_mu;
  std::vector<std::string> landed;  // in the order they landed
  std::atomic<std::size_t> landed_count{0};
  ffs.before_rename = [&](const fs::path& from, const fs::path& to) {
    if (to.filename() != "state.timestamps.json") return;
    std::string text = read_text(from);
    std::lock_guard lk(landed_mu);
    landed.push_back(std::move(text));
    // Relaxed, as writes_begun.
    landed_count.store(landed.size(), std::memory_order_relaxed);
  };
  std::atomic<std::size_t>& writes_begun = ffs.writes_begun;
  auto s = StateStore::open("data/state.json");

  std::vector<TimestampOp> ops;
  // For each save the loop waited for: the ops made before it began, and the
  // files landed when it had ended.
  struct Save {
    std::size_t ops_before, landed_after;
  };
  std::vector<Save> saves;
  std::mt19937 rng(64);
  std::vector<std::string> keys;
  bool marking = true;
  run_until_complete([&]() -> Task<void> {
    // Saves when asked, once per round, while the loop marks on.
    bool save_wanted = false;
    auto saver = [&]() -> Task<void> {
      while (marking) {
        if (!std::exchange(save_wanted, false)) {
          co_await platform::real_sleep_for(std::chrono::milliseconds(0));
          continue;
        }
        const std::size_t before = ops.size();
        co_await s->save_timestamps();
        saves.push_back({before, landed_count.load(std::memory_order_relaxed)});
      }
    };
    platform::TaskRegistry tasks;
    tasks.spawn("saver", saver());
    // Rounds until the saver has seen many saves through, the clock kept
    // inside one 100-second period (a mark at its first second prunes).
    clock.set_time(std::floor(clock.time() / 100) * 100 + 1);
    // A mark of `key` (again, or anew), as an op.
    auto mark = [&](const std::string& key) {
      clock.advance(0.0001);
      s->mark(key);
      ops.push_back({TimestampOp::MARK, key, clock.time()});
    };
    for (int round = 0; round < 6000 && (round < 100 || saves.size() < 30); ++round) {
      // A burst in one loop step; marks land in every chunk, old or new.
      for (int i = 0; i < 150; ++i) {
        const auto dice = rng() % 100;
        if (dice < 55 || keys.empty()) {
          keys.push_back("slug-" + std::to_string(keys.size() % 13) + ":YES::id-" + std::to_string(keys.size()));
          mark(keys.back());
        } else if (dice < 97) {
          mark(keys[rng() % keys.size()]);
        } else if (dice < 99) {
          clock.advance(0.0001);
          ops.push_back({TimestampOp::UNMARK, keys[rng() % keys.size()]});
          s->unmark(ops.back().key, std::nullopt);
        } else {
          // Mostly the marks of more than about a third of a second (some
          // 3,500 ops) ago; now and then all but the last 500 ops' marks.
          clock.advance(0.0001);
          const double age = rng() % 10 == 0 ? 0.05 : 0.3 + static_cast<double>(rng() % 100) / 1000;
          ops.push_back({TimestampOp::PRUNE, "", clock.time(), age});
          s->prune_old_timestamps(age);
        }
      }
      // The loop runs until a write has begun, marks a new key (which asks
      // for the next save now, so that the marks below post nothing to the
      // loop), then holds still until the write has landed and a moment
      // more: the writer lets go of what it read while nothing runs on the
      // loop. Then it marks again keys here and there in every chunk, each
      // chunk changed right after the writer let it go. (Only this
      // interleaving needs real time.)
      const std::size_t landed_before = landed_count.load(std::memory_order_relaxed);
      const std::size_t began = writes_begun.load(std::memory_order_relaxed);
      for (int i = 0; i < 100 && writes_begun.load(std::memory_order_relaxed) == began; ++i)
        co_await platform::real_sleep_for(std::chrono::milliseconds(0));
      keys.push_back("held-" + std::to_string(keys.size()));
      mark(keys.back());
      const auto bound = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
      while (landed_count.load(std::memory_order_relaxed) == landed_before && std::chrono::steady_clock::now() < bound)
        std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      for (std::size_t k = keys.size() - std::min<std::size_t>(keys.size(), 4000); k < keys.size(); k += 61)
        if (s->marked_at(keys[k])) mark(keys[k]);
      save_wanted = true;
      co_await platform::real_sleep_for(std::chrono::milliseconds(0));
    }
    marking = false;
    const bool ended = co_await tasks.wait_all(std::chrono::seconds(60));
    EXPECT_TRUE(ended);
    co_await s->close();
  }());
  ffs.before_rename = nullptr;
  ASSERT_GE(saves.size(), 30u);

  // Each file against the section replayed op by op: the file's latest time
  // names the last mark it holds; the ops after that mark which change
  // nothing, or which the file already shows, may be in it too.
  std::unordered_map<double, std::size_t> mark_at;  // a mark's time -> its op
  for (std::size_t i = 0; i < ops.size(); ++i)
    if (ops[i].kind == TimestampOp::MARK) mark_at.emplace(ops[i].time, i);
  KeyedObject ref;
  std::size_t done = 0;     // ops applied to ref
  std::size_t previous = 0;  // the ops up to the last mark of the file before
  std::vector<std::size_t> held_ops;  // per landed file: the ops it holds
  for (std::size_t f = 0; f < landed.size(); ++f) {
    SCOPED_TRACE("file " + std::to_string(f) + " of " + std::to_string(landed.size()));
    Json file;
    ASSERT_NO_THROW(file = platform::value::parse_json(landed[f]));
    ASSERT_TRUE(file.is_object());
    double latest = -1;
    for (const auto& [key, value] : file.items()) {
      ASSERT_TRUE(value.is_number_float()) << key;
      latest = std::max(latest, value.get<double>());
    }
    std::size_t through = 0;  // the ops up to and including the file's last mark
    if (latest >= 0) {
      const auto it = mark_at.find(latest);
      ASSERT_NE(it, mark_at.end()) << "a time no mark made: " << latest;
      through = it->second + 1;
    }
    ASSERT_GE(through, previous) << "a file older than the one before";
    previous = through;
    while (done < through) apply(ops[done++], ref);
    // The ops after that mark, up to the next one, as far as the file shows them.
    std::string expected = stored(ref.json());
    while (expected != landed[f] && done < ops.size() && ops[done].kind != TimestampOp::MARK) {
      apply(ops[done++], ref);
      expected = stored(ref.json());
    }
    ASSERT_EQ(first_difference(landed[f], expected), "");
    while (done < ops.size() && ops[done].kind != TimestampOp::MARK && !changes(ops[done], ref)) ++done;
    held_ops.push_back(done);
  }
  // Every save the loop waited for: a file that had landed by its end holds
  // every mark made before it began.
  for (const Save& save : saves) {
    std::size_t last_mark = 0;
    for (std::size_t i = save.ops_before; i > 0; --i)
      if (ops[i - 1].kind == TimestampOp::MARK) {
        last_mark = i;
        break;
      }
    ASSERT_GT(save.landed_after, 0u);
    EXPECT_GE(held_ops[save.landed_after - 1], last_mark);
  }
  // The last file is the section as the loop left it.
  ASSERT_FALSE(landed.empty());
  while (done < ops.size()) apply(ops[done++], ref);
  EXPECT_EQ(first_difference(landed.back(), stored(ref.json())), "");
  EXPECT_EQ(s->_read()["timestamps"], ref.json());
}

}  // namespace
}  // namespace quillmoor::app
