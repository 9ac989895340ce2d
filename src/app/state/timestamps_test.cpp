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

#include "app/state/state.hpp"
#include "app/state/test_util.hpp"
#include "app/state/timestamps.hpp"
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
      for (const auto& chunk : before->chunks) {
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
      for (const auto& chunk : t.snapshot().chunks) {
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

}  // namespace
}  // namespace quillmoor::app
