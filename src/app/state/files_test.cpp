// The atomic write, its attempts, unreadable files kept aside, the order of
// writes to one file, and the stored text form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>

#include "app/state/state.hpp"
#include "app/state/internal.hpp"
#include "app/state/test_util.hpp"
#include "platform/testing/manual_clock.hpp"

namespace quillmoor::app {
namespace {

using namespace state_testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class AtomicWrite : public StateTest {
 protected:
  // The writes here run on the test's own thread: their pauses between
  // attempts end at once, moving the clock, and stay in its history.
  AtomicWrite() { clock.set_auto_advance(true); }
  std::vector<double> pauses() const { return clock.sleep_history(); }

  platform::testing::ManualClock clock;
  platform::testing::ClockOverride installed{clock};
  FakeFileSystem ffs;
  LogCapture logs;
  std::shared_ptr<StateStore> s;
  void SetUp() override {
    StateTest::SetUp();
    s = StateStore::open("data/h.json");
    ffs.reset_counts();
    logs.clear();
  }
  std::vector<std::string> temp_files() {
    std::vector<std::string> out;
    for (auto& f : files_in("data"))
      if (f.ends_with(".tmp")) out.push_back(f);
    return out;
  }
};

TEST_F(AtomicWrite, NewTextReplacesTheFileWithModeOwnerOnly) {
  ::chmod("data/h.json", 0644);
  s->set_meta("k", "v");
  EXPECT_EQ(read_text("data/h.json"), R"({
    "timestamps": {},
    "managed_positions": {},
    "meta": {
        "k": "v"
    }
})");
  struct stat st {};
  ASSERT_EQ(::stat("data/h.json", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(files_in("data"), ElementsAre("h.json"));
  EXPECT_TRUE(pauses().empty());
}

TEST_F(AtomicWrite, StoredTextForm) {
  s->set_meta("numbers", Json::array({1000, 1000.0, 1e16, 1e-05, 0.1, -0.0}));
  // A number that is not finite is never written: null stands in its place
  // (update_meta is the one way such a number gets into memory).
  s->update_meta("numbers", [](Json& v) {
    for (double x : {std::nan(""), HUGE_VAL, -HUGE_VAL}) v.push_back(x);
  });
  s->set_meta("text", "caf\u00e9 \U0001F600 \"q\" /");
  s->set_meta("empty", {{"list", Json::array()}, {"object", Json::object()}});
  EXPECT_EQ(read_text("data/h.json"), R"({
    "timestamps": {},
    "managed_positions": {},
    "meta": {
        "numbers": [
            1000,
            1000.0,
            1e+16,
            1e-05,
            0.1,
            -0.0,
            null,
            null,
            null
        ],
        "text": "caf\u00e9 \ud83d\ude00 \"q\" /",
        "empty": {
            "list": [],
            "object": {}
        }
    }
})");
  // And it reads back the same.
  Json back = StateStore::_load_json_file("data/h.json")["meta"];
  EXPECT_TRUE(back["numbers"][0].is_number_integer());
  EXPECT_TRUE(back["numbers"][1].is_number_float());
  EXPECT_TRUE(back["numbers"][6].is_null());
  EXPECT_EQ(back["text"], s->get_meta("text"));
}

TEST_F(AtomicWrite, RefusedRenameIsRetriedAndNeverTouchesTheTarget) {
  const std::string before = read_text("data/h.json");
  std::vector<std::string> seen;
  ffs.before_rename = [&](const fs::path&, const fs::path& to) { seen.push_back(read_text(to)); };
  ffs.fail_next_renames = 2;
  s->set_meta("k", 1);
  EXPECT_THAT(seen, ElementsAre(before, before, before));  // the target is intact before each rename
  EXPECT_THAT(read_text("data/h.json"), HasSubstr("\"k\": 1"));
  EXPECT_THAT(pauses(), ElementsAre(0.5, 0.5));
  EXPECT_TRUE(temp_files().empty());
  EXPECT_TRUE(logs.errors().empty());
}

TEST_F(AtomicWrite, ThreeRefusalsLogOnceRaiseAndLeaveTheOldFile) {
  const std::string before = read_text("data/h.json");
  ffs.fail_next_renames = 3;
  EXPECT_ANY_THROW(s->set_meta("k", 1));
  EXPECT_EQ(read_text("data/h.json"), before);
  EXPECT_EQ(ffs.rename_failures, 3);
  EXPECT_THAT(pauses(), ElementsAre(0.5, 0.5));
  ASSERT_EQ(logs.errors().size(), 1u);
  EXPECT_THAT(logs.errors()[0], HasSubstr("StateStore: Critical failure writing to data/h.json after 3 attempts: "
                                          "[Errno 13] Permission denied"));
  EXPECT_TRUE(temp_files().empty());
  // The change stays in memory and the next save writes it.
  EXPECT_EQ(s->get_meta("k"), 1);
  s->set_meta("j", 2);
  EXPECT_THAT(read_text("data/h.json"), HasSubstr("\"k\": 1"));
}

TEST_F(AtomicWrite, TemporaryFileThatCannotBeCreatedFailsAtOnce) {
  ffs.fail_next_opens = 1;
  EXPECT_ANY_THROW(s->set_meta("k", 1));
  EXPECT_EQ(ffs.opens, 1);
  EXPECT_TRUE(pauses().empty());
  EXPECT_TRUE(logs.errors().empty());
  // A missing folder behaves the same way.
  fs::remove_all("data");
  EXPECT_ANY_THROW(s->set_meta("k", 2));
  EXPECT_TRUE(pauses().empty());
}

TEST_F(AtomicWrite, ValueWithoutJsonFormFailsThreeTimes) {
  const std::string before = read_text("data/h.json");
  EXPECT_ANY_THROW(s->set_meta("bad", Json::binary({1, 2, 3})));
  EXPECT_EQ(ffs.opens, 3);
  EXPECT_THAT(pauses(), ElementsAre(0.5, 0.5));
  EXPECT_EQ(logs.errors().size(), 1u);
  EXPECT_TRUE(temp_files().empty());
  EXPECT_EQ(read_text("data/h.json"), before);
}

TEST_F(AtomicWrite, SaveRetriesItsWritesAndNeverRaises) {
  ffs.fail_next_renames = 100;
  s->_save();
  EXPECT_EQ(ffs.rename_failures, 9);
  auto errors = logs.errors();
  ASSERT_EQ(errors.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_THAT(errors[i], HasSubstr("StateStore: Critical failure writing to data/h.json"));
  EXPECT_THAT(errors[3], HasSubstr("Failed to save state to data/h.json after 3 attempts: [Errno 13]"));
  ffs.fail_next_renames = 0;
}

TEST_F(AtomicWrite, SplitWriteStopsAtTheFirstFileThatFails) {
  auto g = StateStore::open("data/state.json");
  ffs.reset_counts();
  logs.clear();
  ffs.fail_next_renames = 3;  // the managed-positions file fails three times
  Json doc = g->_read();
  EXPECT_ANY_THROW(g->_write_sync(doc, StateStore::Sections{"managed_positions", "meta:runtime"}));
  EXPECT_EQ(ffs.renames, 0);
  ASSERT_EQ(logs.errors().size(), 1u);
  EXPECT_THAT(logs.errors()[0],
              HasSubstr("StateStore: Critical failure writing managed_positions to data/state.managed_positions.json "
                        "after 3 attempts: "));
  ffs.fail_next_renames = 3;
  logs.clear();
  EXPECT_ANY_THROW(g->_write_single_json_file("data/state.runtime.json", Json::object(), "meta group runtime"));
  EXPECT_THAT(logs.errors()[0], HasSubstr("StateStore: Critical failure writing meta group runtime to "
                                          "data/state.runtime.json after 3 attempts: "));
}

TEST_F(AtomicWrite, AnOlderSnapshotNeverReplacesANewerOne) {
  const auto older = state_internal::next_generation();
  const auto newer = state_internal::next_generation();
  auto quiet = [](int, const std::string&) {};
  state_internal::atomic_write("data/g.json", Json{{"v", "new"}}, newer, quiet);
  state_internal::atomic_write("data/g.json", Json{{"v", "old"}}, older, quiet);
  EXPECT_EQ(read_text("data/g.json"), "{\n    \"v\": \"new\"\n}");
  EXPECT_FALSE(files_in("data").empty());
  EXPECT_TRUE(temp_files().empty());
}

// A failure ends only with a write of a snapshot at least as new as the one
// that failed: neither a write dropped because a newer one had landed nor
// one of an older snapshot says that the file holds its last state.
TEST_F(AtomicWrite, OnlyTheNewestSnapshotLandingEndsAFailure) {
  std::vector<std::uint64_t> gens;
  for (int i = 0; i < 5; ++i) gens.push_back(state_internal::next_generation());
  auto quiet = [](int, const std::string&) {};
  auto write = [&](std::uint64_t gen) { state_internal::atomic_write("data/g.json", Json{{"gen", gen}}, gen, quiet); };
  write(gens[1]);
  ffs.fail_next_renames = 3;
  EXPECT_ANY_THROW(write(gens[3]));
  const auto failed = state_internal::write_failure("data/g.json");
  ASSERT_TRUE(failed.has_value());
  write(gens[0]);  // dropped: gens[1] had landed
  EXPECT_EQ(state_internal::write_failure("data/g.json"), failed);
  EXPECT_EQ(StateStore::_load_json_file("data/g.json"), Json({{"gen", gens[1]}}));
  write(gens[2]);  // lands, but is older than the one that failed
  EXPECT_EQ(StateStore::_load_json_file("data/g.json"), Json({{"gen", gens[2]}}));
  EXPECT_EQ(state_internal::write_failure("data/g.json"), failed);
  write(gens[4]);
  EXPECT_EQ(state_internal::write_failure("data/g.json"), std::nullopt);
  EXPECT_TRUE(temp_files().empty());
}

// A text in parts: more parts than one vector write takes, empty ones among
// them, and one large part.
state_internal::TextParts many_parts() {
  state_internal::TextParts parts;
  parts.add("{\"v\": [");
  for (int i = 0; i < 3000; ++i) {
    if (i % 7 == 0) parts.add("");
    parts.add(std::make_shared<const std::string>(std::to_string(i) + ","));
  }
  parts.add(std::make_shared<const std::string>(std::string(1 << 20, '7')));
  parts.add("]}");
  return parts;
}

TEST_F(AtomicWrite, TextInPartsIsWrittenWithTheBytesOfItsJoinedText) {
  const std::string joined = many_parts().joined();
  ASSERT_GT(joined.size(), 1u << 20);
  state_internal::atomic_write_parts("data/p.json", many_parts, state_internal::next_generation(),
                                     [](int, const std::string&) {});
  EXPECT_EQ(read_text("data/p.json"), joined);
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(AtomicWrite, FailedWriteOfPartsIsRetriedAndLoggedAsBefore) {
  auto g = StateStore::open("data/state.json");
  clock.set_time(1'700'000'050.0);
  g->mark("a");
  g->mark("b");
  const std::string before = read_text("data/state.timestamps.json");
  ASSERT_THAT(before, HasSubstr("\"b\": "));
  ffs.reset_counts();
  logs.clear();
  clock.clear_sleep_history();

  // Two attempts fail while their parts are written; the third lands.
  ffs.read_only_next_opens = 2;
  g->mark("c");
  EXPECT_EQ(read_text("data/state.timestamps.json"), stored(g->_read()["timestamps"]));
  EXPECT_THAT(read_text("data/state.timestamps.json"), HasSubstr("\"c\": "));
  EXPECT_THAT(pauses(), ElementsAre(0.5, 0.5));
  EXPECT_TRUE(temp_files().empty());
  EXPECT_TRUE(logs.errors().empty());

  // Three refusals: one error naming the section, the file as it was.
  const std::string written = read_text("data/state.timestamps.json");
  ffs.fail_next_renames = 3;
  EXPECT_ANY_THROW(g->mark("d"));
  EXPECT_EQ(read_text("data/state.timestamps.json"), written);
  ASSERT_EQ(logs.errors().size(), 1u);
  EXPECT_THAT(logs.errors()[0], HasSubstr("StateStore: Critical failure writing timestamps to "
                                          "data/state.timestamps.json after 3 attempts: [Errno 13] Permission denied"));
  EXPECT_TRUE(temp_files().empty());
  // The next save writes what the failed one left.
  g->mark("e");
  EXPECT_EQ(read_text("data/state.timestamps.json"), stored(g->_read()["timestamps"]));
}

class LayoutChoice : public StateTest {};

TEST_F(LayoutChoice, OnlyAFileNamedStateJsonIsSplit) {
  const std::pair<const char*, bool> cases[] = {
      {"./data/state.json", true},     {"other/state.json", true},      {"state.json", true},
      {"data/State.json", false},      {"data/state.json.bak", false},  {"data/trading_history.json", false},
  };
  for (auto [path, split] : cases) {
    auto s = StateStore::open(path);
    EXPECT_EQ(s->split_layout(), split) << path;
    EXPECT_EQ(s->section_paths().empty(), !split) << path;
    EXPECT_EQ(s->meta_group_paths().empty(), !split) << path;
    // Marks add nothing without the split layout.
    s->set_meta("k", 1);
    s->mark("t");
    EXPECT_TRUE(s->dirty_sections().empty()) << path;
  }
}

class UnreadableFiles : public StateTest {};

TEST_F(UnreadableFiles, KeptAsideBeforeTheFirstWriteOverThem) {
  LogCapture logs;
  write_text("data/h.json", "{\"timestamps\": {,");
  auto s = StateStore::open("data/h.json");
  ASSERT_EQ(logs.warnings().size(), 1u);
  EXPECT_THAT(logs.warnings()[0], HasSubstr("Failed to load state from data/h.json: "));
  EXPECT_EQ(s->_read(), s->_empty_state());
  EXPECT_EQ(read_text("data/h.json"), "{\"timestamps\": {,");  // untouched by the load

  s->set_meta("k", 1);
  std::string aside;
  for (auto& f : files_in("data"))
    if (f.starts_with("h.json.corrupt-")) aside = f;
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(read_text("data/" + aside), "{\"timestamps\": {,");
  EXPECT_THAT(read_text("data/h.json"), HasSubstr("\"k\": 1"));
  ASSERT_EQ(logs.errors().size(), 1u);
  EXPECT_THAT(logs.errors()[0], HasSubstr("data/h.json"));
  EXPECT_THAT(logs.errors()[0], HasSubstr("data/" + aside));

  // Only once: the next write replaces the now good file.
  s->set_meta("k", 2);
  int copies = 0;
  for (auto& f : files_in("data")) copies += f.starts_with("h.json.corrupt-");
  EXPECT_EQ(copies, 1);
}

TEST_F(UnreadableFiles, ByteOrderMarkAndEmptyTextAreRefused) {
  write_text("bom.json", "\xEF\xBB\xBF{}");
  write_text("empty.json", "");
  write_text("list.json", "[1, 2]");
  EXPECT_ANY_THROW(StateStore::_load_json_file("bom.json"));
  EXPECT_ANY_THROW(StateStore::_load_json_file("empty.json"));
  EXPECT_ANY_THROW(StateStore::_load_json_file("missing.json"));
  EXPECT_EQ(StateStore::_load_json_file("list.json"), Json::array({1, 2}));
}

// A file that is there but cannot be read is no corrupt file: the store does
// not open, and the file is left as it is.
TEST_F(UnreadableFiles, FileThatCannotBeReadStopsTheOpeningAndIsNeverReplaced) {
  struct Case {
    const char* name;
    const char* store;  // the store opened
    const char* file;   // the file that cannot be read
    std::function<void(FakeFileSystem&)> arrange;
    const char* cause;
  };
  const Case cases[] = {
      {"no permission", "data/h.json", "data/h.json",
       [](FakeFileSystem& f) {
         write_text("data/h.json", R"({"meta": {"k": 1}})");
         f.refuse_read = "h.json";
       },
       "[Errno 13] Permission denied"},
      {"I/O error on a section file", "data/state.json", "data/state.timestamps.json",
       [](FakeFileSystem& f) {
         write_text("data/state.timestamps.json", R"({"a": 1})");
         f.refuse_read = "state.timestamps.json";
         f.refuse_read_errno = EIO;
       },
       "[Errno 5] Input/output error"},
      {"a folder in the file's place", "data/h.json", "data/h.json",
       [](FakeFileSystem&) { fs::create_directories("data/h.json"); }, "it is not a regular file"},
      {"a FIFO in a group file's place", "data/state.json", "data/state.runtime.json",
       [](FakeFileSystem&) {
         fs::create_directories("data");
         ASSERT_EQ(::mkfifo("data/state.runtime.json", 0600), 0);
       },
       "it is not a regular file"},
      {"no permission on the legacy meta file", "data/state.json", "data/state.meta.json",
       [](FakeFileSystem& f) {
         write_text("data/state.meta.json", R"({"k": 1})");
         f.refuse_read = "state.meta.json";
       },
       "[Errno 13] Permission denied"},
      {"a link to /dev/zero in a strategy file's place", "data/copy_trading_state.json",
       "data/copy_trading_state.json",
       [](FakeFileSystem&) {
         fs::create_directories("data");
         fs::create_symlink("/dev/zero", "data/copy_trading_state.json");
       },
       "it is not a regular file"},
      // Sparse: refused by its size, before a byte is read.
      {"a section file larger than any state file", "data/state.json", "data/state.timestamps.json",
       [](FakeFileSystem&) {
         write_text("data/state.timestamps.json", "{}");
         fs::resize_file("data/state.timestamps.json", StateStore::FILE_MAX_BYTES + 1);
       },
       "it holds more than 536870912 bytes, more than any state file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("data");
    FakeFileSystem ffs;
    LogCapture logs;
    c.arrange(ffs);
    const bool small = fs::is_regular_file(c.file) && fs::file_size(c.file) < (1u << 20);
    const auto before = small ? read_text(c.file) : std::string();
    try {
      StateStore::open(c.store);
      ADD_FAILURE() << "opened";
    } catch (const StateFileError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("State file ") + c.file + " cannot be read: " + c.cause);
    }
    EXPECT_EQ(ffs.renames, 0);
    EXPECT_EQ(ffs.kept_aside, 0);
    if (small) {
      EXPECT_EQ(read_text(c.file), before);
    }
    EXPECT_TRUE(files_starting("data", fs::path(c.file).filename().string() + ".corrupt-").empty());
    // Once the file can be read, the same path opens.
    ffs.refuse_read.clear();
    std::error_code ec;
    if (!fs::is_regular_file(c.file) || !small) fs::remove_all(c.file, ec);
    EXPECT_NO_THROW(StateStore::open(c.store));
    platform::run_until_complete(StateStore::close_all());
  }
}

TEST_F(UnreadableFiles, NoReplacementWhenKeepingTheCopyAsideFails) {
  platform::testing::ManualClock clock;
  platform::testing::ClockOverride installed(clock);
  clock.set_auto_advance(true);  // the pauses between attempts, on this thread
  FakeFileSystem ffs;
  LogCapture logs;
  write_text("data/h.json", "{\"timestamps\": {,");
  auto s = StateStore::open("data/h.json");
  ffs.fail_keep_aside = true;
  EXPECT_ANY_THROW(s->set_meta("k", 1));  // no loop: the save is made at once and raises
  EXPECT_EQ(read_text("data/h.json"), "{\"timestamps\": {,");
  EXPECT_EQ(ffs.renames, 0);
  EXPECT_THAT(clock.sleep_history(), ElementsAre(0.5, 0.5));  // retried like any failed write
  ASSERT_EQ(logs.errors().size(), 1u);
  EXPECT_THAT(logs.errors()[0], HasSubstr("StateStore: Critical failure writing to data/h.json after 3 attempts: "
                                          "could not keep data/h.json as data/h.json.corrupt-"));
  // The next write that can keep the copy replaces the file.
  ffs.fail_keep_aside = false;
  s->set_meta("k", 2);
  auto aside = files_starting("data", "h.json.corrupt-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_text("data/" + aside[0]), "{\"timestamps\": {,");
  EXPECT_THAT(read_text("data/h.json"), HasSubstr("\"k\": 2"));
}

// Where the file system has no hard links (vfat, exFAT), the copy kept aside
// is written whole beside it and named in one step: a full disk leaves no
// part of a copy behind, however often the write is tried, and the damaged
// file stays until a whole copy of it is kept.
TEST_F(UnreadableFiles, WithoutHardLinksTheCopyKeptAsideIsWholeOrNothing) {
  platform::testing::ManualClock clock;
  platform::testing::ClockOverride installed(clock);
  clock.set_auto_advance(true);
  FakeFileSystem ffs;
  LogCapture logs;
  write_text("data/h.json", "{\"timestamps\": {,");
  auto s = StateStore::open("data/h.json");
  ffs.no_hard_links = true;
  ffs.no_space_for = ".corrupt-";
  for (int save = 0; save < 2; ++save) EXPECT_ANY_THROW(s->set_meta("k", save));
  EXPECT_EQ(ffs.no_space_failures, 6);  // three attempts each
  EXPECT_THAT(files_in("data"), ElementsAre("h.json"));
  EXPECT_EQ(read_text("data/h.json"), "{\"timestamps\": {,");

  ffs.no_space_for.clear();
  s->set_meta("k", 2);
  const auto aside = files_starting("data", "h.json.corrupt-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_text("data/" + aside[0]), "{\"timestamps\": {,");
  struct stat st {};
  ASSERT_EQ(::stat(("data/" + aside[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_nlink, 1u);  // a copy, not a second name
  EXPECT_THAT(read_text("data/h.json"), HasSubstr("\"k\": 2"));
  EXPECT_THAT(files_in("data"), ElementsAre("h.json", aside[0]));
}

// A file that holds JSON but no object loads as today (the default) and is
// kept aside before the write that replaces it.
TEST_F(UnreadableFiles, ValueThatIsNoObjectIsKeptAsideBeforeItIsReplaced) {
  struct Case {
    const char* store;
    const char* file;
    const char* text;
    const char* write_key;  // the meta key whose save replaces the file; none: the load replaces it
  };
  const Case cases[] = {
      {"data/h.json", "data/h.json", "5", "k"},
      {"data/h.json", "data/h.json", "\"text\"", "k"},
      {"data/h.json", "data/h.json", "null", "k"},
      {"data/h.json", "data/h.json", "Infinity", "k"},
      {"data/state.json", "data/state.timestamps.json", "null", nullptr},
      {"data/state.json", "data/state.managed_positions.json", "[1, 2]", nullptr},
      {"data/state.json", "data/state.runtime.json", "\"text\"", "k"},
      {"data/state.json", "data/state.decision_logs.json", "-Infinity", "decision_log"},
      {"data/state.json", "data/state.json", "[1, 2]", nullptr},
      {"data/state.json", "data/state.json", "Infinity", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " holding " + c.text);
    fs::remove_all("data");
    if (std::string(c.store) == "data/state.json") {
      StateStore::open(c.store);  // the split files exist
      platform::run_until_complete(StateStore::close_all());
    }
    write_text(c.file, c.text);
    FakeFileSystem ffs;
    LogCapture logs;
    auto s = StateStore::open(c.store);
    EXPECT_EQ(s->get_meta("k"), nullptr);
    if (std::string(c.file) == "data/state.managed_positions.json") {
      EXPECT_EQ(s->get_all_managed_positions(), Json::object());
      s->set_copied_position("a:YES", {{"source", "wallet-copy"}});
    } else if (c.write_key) {
      s->set_meta(c.write_key, 1);
    }
    const std::string name = fs::path(c.file).filename().string();
    auto aside = files_starting("data", name + ".corrupt-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_text("data/" + aside[0]), c.text);
    EXPECT_NE(read_text(c.file), c.text);
    EXPECT_THAT(logs.errors(), ElementsAre(std::string("State file ") + c.file +
                                           " does not hold a JSON object; it is kept as data/" + aside[0] +
                                           " before it is replaced"));
    platform::run_until_complete(StateStore::close_all());
  }
}

TEST_F(UnreadableFiles, TimestampThatIsNoNumberIsDroppedAtLoad) {
  // The split layout reads its timestamps file member by member, the single
  // file whole: both drop the same entries with the same words.
  struct Case {
    const char* store;
    const char* dropped;  // the stored value of "other-market:YES"
    bool non_finite;
  };
  const Case cases[] = {
      {"data/h.json", "\"2025-01-01\"", false},
      {"data/state.json", "\"2025-01-01\"", false},
      {"data/h.json", "NaN", true},
      {"data/state.json", "-Infinity", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.store) + " holding " + c.dropped);
    fs::remove_all("data");
    StateStore::open(c.store);
    platform::run_until_complete(StateStore::close_all());
    const bool split = std::string(c.store) == "data/state.json";
    const std::string file = split ? "data/state.timestamps.json" : c.store;
    const std::string entries = std::string(R"({"other-market:YES": )") + c.dropped + R"(, "kept": 5, "flag": true})";
    const std::string text = split ? entries : R"({"timestamps": )" + entries + "}";
    write_text(file, text);
    platform::testing::ManualClock clock(100);
    platform::testing::ClockOverride installed(clock);
    LogCapture logs;
    auto s = StateStore::open(c.store);
    std::vector<std::string> warnings;
    if (c.non_finite)
      warnings.push_back("State file " + file + " holds 1 number(s) that are not finite; they are read as null.");
    warnings.push_back("Dropped timestamp 'other-market:YES' from " + file + ": its value is not a number");
    EXPECT_EQ(logs.warnings(), warnings);
    EXPECT_NO_THROW(EXPECT_FALSE(s->was_recent("other-market:YES", 10)));
    EXPECT_TRUE(s->was_recent("kept", 100));
    EXPECT_NO_THROW(s->prune_old_timestamps(1000));
    EXPECT_EQ(s->_read()["timestamps"], Json({{"kept", 5}, {"flag", true}}));
    // The file is kept whole before the first write over it.
    s->mark("new");
    const std::string name = fs::path(file).filename().string();
    auto aside = files_starting("data", name + ".corrupt-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_text("data/" + aside[0]), text);
    EXPECT_THAT(logs.errors(), ElementsAre("State file " + file +
                                           " held timestamps that are not numbers; it is kept as data/" + aside[0] +
                                           " before it is replaced"));
    platform::run_until_complete(StateStore::close_all());
  }
}

TEST_F(UnreadableFiles, NumbersThatAreNotFiniteReadAsNullAndTheFileIsKeptAside) {
  fs::remove_all("data");
  const std::string text = R"({"timestamps": {}, "meta": {"figures": {"balance": NaN, "closed": [{"realized_pnl": -Infinity}]}}})";
  write_text("data/h.json", text);
  LogCapture logs;
  auto s = StateStore::open("data/h.json");
  EXPECT_THAT(logs.warnings(),
              ElementsAre("State file data/h.json holds 2 number(s) that are not finite; they are read as null."));
  EXPECT_EQ(s->get_meta("figures"), Json::parse(R"({"balance": null, "closed": [{"realized_pnl": null}]})"));
  s->mark("new");
  auto aside = files_starting("data", "h.json.corrupt-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_text("data/" + aside[0]), text);
  EXPECT_EQ(read_text("data/h.json").find("NaN"), std::string::npos);
  platform::run_until_complete(StateStore::close_all());
}

TEST_F(UnreadableFiles, LeftoverTemporaryFilesOfTheStoreGoWhenItOpens) {
  const std::vector<std::string> ours = {"h.json.0123456789abcdef.tmp", "state.timestamps.json.fedcba9876543210.tmp",
                                         "state.meta.json.00000000000000ff.tmp", "state.json.a0a0a0a0a0a0a0a0.tmp"};
  const std::vector<std::string> others = {
      "h.json.0123456789ABCDEF.tmp",   // not a name the store makes
      "h.json.0123456789abcde.tmp",    // 15 digits
      "h.json.0123456789abcdef0.tmp",  // 17 digits
      "h.json.0123456789abcdeg.tmp",   "h.json.0123456789abcdef.tmp.bak", "other.json.0123456789abcdef.tmp",
      ".h.json.0123456789abcdef.tmp",  "h.json.tmp"};
  for (const auto& n : ours) write_text("data/" + n, "{");
  for (const auto& n : others) write_text("data/" + n, "{");
  fs::create_directories("other");
  write_text("other/h.json.0123456789abcdef.tmp", "{");  // beside another file of that name
  StateStore::open("data/h.json");
  StateStore::open("data/state.json");
  for (const auto& n : ours) EXPECT_FALSE(fs::exists("data/" + n)) << n;
  for (const auto& n : others) EXPECT_TRUE(fs::exists("data/" + n)) << n;
  EXPECT_TRUE(fs::exists("other/h.json.0123456789abcdef.tmp"));
}

}  // namespace
}  // namespace quillmoor::app
