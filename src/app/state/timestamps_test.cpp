// The keyed timestamps against their stored order: lookups, overwrites,
// prunes, reloads and writer snapshots keep the section's order and bytes,
// and the other sections' files keep theirs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "app/state/state.hpp"
#include "app/state/test_util.hpp"
#include "app/state/timestamps.hpp"
#include "platform/testing/manual_clock.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app {
namespace {

using namespace state_testing;
using platform::run_until_complete;
using platform::Task;
using Table = state_internal::TimestampTable;

// The section as a plain ordered object changes it: a set keeps a present
// key's place, a prune keeps the young entries in order.
void prune_reference(Json& ref, double now, double age) {
  Json kept = Json::object();
  for (auto it = ref.begin(); it != ref.end(); ++it)
    if (now - it.value().get<double>() < age) kept[it.key()] = it.value();
  ref = std::move(kept);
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
