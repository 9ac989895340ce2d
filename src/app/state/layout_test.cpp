// The split layout of the global store, loading, migration of the older
// single-file layout and the clean-up of the global document.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/state/state.hpp"
#include "app/state/test_util.hpp"

namespace quillmoor::app {
namespace {

using namespace state_testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Bare names, joined to the data directory by the loops below. Two section files come first, then
// four meta group files, which is also the order in which a full save renames them into place.
// Tests that expect six renames count on this list.
const char* kSplitFiles[] = {"state.timestamps.json", "state.managed_positions.json", "state.runtime.json",
                             "state.decision_logs.json", "state.ai_confluence.json", "state.portfolio_history.json"};

// Fixture shared by the store tests. The fake file system counts renames, which stand for files
// written, and can be told to fail when a copy is to be kept aside; the log capture splits
// messages by level.
class SplitLayout : public StateTest {
 protected:
  FakeFileSystem ffs;
  LogCapture logs;
  // Opens the global store afresh, as a new start of the program would.
  std::shared_ptr<StateStore> restart() {
    // Open stores are closed first so that the open below has to load from disk and sees files a
    // test has edited meanwhile. The counters and logs are cleared only after that, so what a test
    // reads afterwards belongs to the new start alone.
    platform::run_until_complete(StateStore::close_all());
    ffs.reset_counts();
    logs.clear();
    return StateStore::open("data/state.json");
  }
};

// The leading "./" has to survive in each path: the split names are built from the path as given,
// without normalising it. ElementsAre also fixes the order of sections and groups.
TEST_F(SplitLayout, FilePathsBesideTheStoreFile) {
  auto s = StateStore::open("./data/state.json");
  std::vector<std::string> sections, groups;
  for (auto& [n, p] : s->section_paths()) sections.push_back(n + "=" + p.string());
  for (auto& [n, p] : s->meta_group_paths()) groups.push_back(n + "=" + p.string());
  EXPECT_THAT(sections, ElementsAre("timestamps=./data/state.timestamps.json",
                                    "managed_positions=./data/state.managed_positions.json"));
  EXPECT_THAT(groups, ElementsAre("runtime=./data/state.runtime.json", "decision_logs=./data/state.decision_logs.json",
                                  "ai_confluence=./data/state.ai_confluence.json",
                                  "portfolio_history=./data/state.portfolio_history.json"));
}

TEST(MetaGroups, GroupOfAKey) {
  // The pairs sit on the edges of the matching rules. portfolio_history must match whole and in
  // case, so portfolio_history2 falls to runtime. decision_log matches as a plain prefix, so
  // decision_logs_archive belongs to it too. The ai_confluence group needs the trailing
  // underscore, so the bare word ai_confluence goes to runtime, the group for whatever matches
  // nothing else.
  const std::pair<const char*, const char*> cases[] = {
      {"portfolio_history", "portfolio_history"}, {"portfolio_history2", "runtime"},
      {"Portfolio_history", "runtime"},           {"decision_log", "decision_logs"},
      {"decision_log:wallet-copy", "decision_logs"}, {"decision_logs_archive", "decision_logs"},
      {"ai_confluence", "runtime"},               {"ai_confluence_x", "ai_confluence"},
      {"runtime_config", "runtime"},              {"shadow_trades", "runtime"},
  };
  for (auto [key, group] : cases) EXPECT_EQ(StateStore::_meta_group_for_key(key), group) << key;
  EXPECT_EQ(StateStore::_meta_group_marker("runtime"), "meta:runtime");
  // Comparing the dumped text also checks that the kept keys stay in their order, with x filtered
  // out from between them.
  EXPECT_EQ(StateStore::_extract_meta_group_payload(
                Json{{"decision_log", 1}, {"x", 2}, {"decision_log:a", 3}}, "decision_logs")
                .dump(),
            R"({"decision_log":1,"decision_log:a":3})");
  // A meta value that is not an object yields an empty object instead of throwing, which lets a
  // save go on with a damaged document.
  EXPECT_EQ(StateStore::_extract_meta_group_payload(Json::array({1}), "runtime"), Json::object());
}

TEST_F(SplitLayout, WhatOneSaveWrites) {
  auto s = StateStore::open("data/state.json");
  // Opening the store has already created these files. Removing them makes their later presence or
  // absence proof of what a save wrote.
  for (auto f : kSplitFiles) fs::remove(fs::path("data") / f);
  Json doc = s->_read();
  // An empty set of sections means write nothing. It differs from leaving the argument out, which
  // writes all six files, as the last save of this test does.
  s->_write_sync(doc, StateStore::Sections{});
  for (auto f : kSplitFiles) EXPECT_FALSE(fs::exists(fs::path("data") / f)) << f;

  ffs.reset_counts();
  // Only timestamps names a known section here. An unknown group marker or section name is passed
  // over without an error and without creating a file.
  s->_write_sync(doc, StateStore::Sections{"timestamps", "meta:unknown", "other"});
  EXPECT_THAT(ffs.renamed_names(), ElementsAre("state.timestamps.json"));

  ffs.reset_counts();
  // Values of the wrong kind are planted in memory: a list for meta and a number for timestamps.
  // The save must still write each file as an object, so both come out as "{}" and the list item
  // is not carried into any group file.
  doc["meta"] = Json::array({1});
  doc["timestamps"] = 5;
  s->_write_sync(doc);
  EXPECT_THAT(ffs.renamed_names(), ElementsAre("state.timestamps.json", "state.managed_positions.json",
                                               "state.runtime.json", "state.decision_logs.json",
                                               "state.ai_confluence.json", "state.portfolio_history.json"));
  for (auto f : kSplitFiles) EXPECT_EQ(read_text(fs::path("data") / f), "{}") << f;
}

// With no files at all, a start writes the six split files and the stub, but does not create the
// older meta file. The second start must find nothing to change: a rename there would mean every
// start rewrites the state.
TEST_F(SplitLayout, FirstStartWritesEverySplitFileAndTheStubOnce) {
  auto s = StateStore::open("data/state.json");
  for (auto f : kSplitFiles) EXPECT_EQ(read_text(fs::path("data") / f), "{}") << f;
  EXPECT_EQ(read_text("data/state.json"), "{}");
  EXPECT_FALSE(fs::exists("data/state.meta.json"));
  EXPECT_EQ(s->_read(), s->_empty_state());

  s = restart();
  EXPECT_EQ(ffs.renames, 0);
  EXPECT_TRUE(logs.warnings().empty());
}

const char* kLegacyState = R"({
  "timestamps": {"a": 1.5, "b": 2},
  "managed_positions": {
    "m:YES": {"source": "wallet-copy", "size": 1},
    "m:Yes": {"size": 2}
  },
  "meta": {
    "runtime_config": {"copy_max_usd_size": 5, "tracked_wallets_auto": ["w"]},
    "decision_log": [{"action": "skip"}],
    "decision_log:whale-trading": [],
    "ai_confluence_last_result": {"k": "\u00e9t\u00e9"},
    "portfolio_history": [{"v": 1000.0}],
    "tracked_wallets_manual": ["x"],
    "paper_trading": {"balance": 1000}
  }
})";

// The expected texts pin the file format as well as the content: four-space indent, keys in
// document order, 1000.0 still written as a float and non-ASCII characters escaped. In
// runtime_config the value 5 moves from copy_max_usd_size to copy_order_usd_size.
TEST_F(SplitLayout, LegacySingleFileIsTakenOverByGroup) {
  write_text("data/state.json", kLegacyState);
  auto s = StateStore::open("data/state.json");
  EXPECT_EQ(read_text("data/state.timestamps.json"), R"({
    "a": 1.5,
    "b": 2
})");
  EXPECT_EQ(read_text("data/state.managed_positions.json"), R"({
    "m:YES": {
        "source": "wallet-copy",
        "size": 1
    }
})");
  EXPECT_EQ(read_text("data/state.runtime.json"), R"({
    "runtime_config": {
        "copy_order_usd_size": 5
    },
    "paper_trading": {
        "balance": 1000
    }
})");
  EXPECT_EQ(read_text("data/state.decision_logs.json"), R"({
    "decision_log": [
        {
            "action": "skip"
        }
    ],
    "decision_log:whale-trading": []
})");
  EXPECT_EQ(read_text("data/state.ai_confluence.json"), R"({
    "ai_confluence_last_result": {
        "k": "\u00e9t\u00e9"
    }
})");
  EXPECT_EQ(read_text("data/state.portfolio_history.json"), R"({
    "portfolio_history": [
        {
            "v": 1000.0
        }
    ]
})");
  EXPECT_EQ(read_text("data/state.json"), "{}");
  // A superset match, since loading may log other debug lines and their order does not matter
  // here.
  EXPECT_THAT(logs.debugs(), ::testing::IsSupersetOf({
                                 "Migrated: removed tracked_wallets_manual from global state meta",
                                 "Migrated: removed tracked_wallets_auto from global runtime_config",
                                 "Pruning redundant managed position entry: m:Yes",
                             }));
  // The document taken over from the single file must equal the one put together from the split
  // files. Zero renames on the restart also shows that the migrations leave nothing to do a second
  // time.
  const Json before = s->_read();

  s = restart();
  EXPECT_EQ(ffs.renames, 0);
  EXPECT_EQ(s->_read(), before);
  // The escape exists only on disk; in memory the text is UTF-8, here é as the bytes C3 A9.
  EXPECT_EQ(s->get_meta("ai_confluence_last_result")["k"], "\xC3\xA9t\xC3\xA9");
}

// Sections and meta are sourced separately. The timestamps still come from the state file, while
// its from_state and decision_log are passed over because the meta file holds keys. That is why
// the decision log file ends up as "{}" although the state file had an entry for it.
TEST_F(SplitLayout, LegacyMetaFileIsTheOnlySourceOfMetaKeys) {
  write_text("data/state.json", R"({"timestamps": {"a": 1}, "meta": {"from_state": 1, "decision_log": [1]}})");
  write_text("data/state.meta.json", R"({"from_meta": 2, "portfolio_history": [3]})");
  auto s = StateStore::open("data/state.json");
  EXPECT_EQ(s->_read()["meta"].dump(), R"({"from_meta":2,"portfolio_history":[3]})");
  EXPECT_EQ(read_text("data/state.timestamps.json"), "{\n    \"a\": 1\n}");
  EXPECT_EQ(read_text("data/state.runtime.json"), "{\n    \"from_meta\": 2\n}");
  EXPECT_EQ(read_text("data/state.decision_logs.json"), "{}");
  EXPECT_EQ(read_text("data/state.json"), "{}");
  EXPECT_EQ(read_text("data/state.meta.json"), "{}");
  restart();
  EXPECT_EQ(ffs.renames, 0);
}

// The legacy meta file is the only source of meta keys when it holds any, so
// the legacy state file's own meta keys do not load: both files are kept whole
// before their stubs, and a warning names the copy whose keys did not load.
TEST_F(SplitLayout, BothLegacyFilesAreKeptWholeBeforeTheirStubs) {
  // from_meta stands in both files, so it does load and must be absent from the warning, which
  // lists only runtime_config and decision_log.
  const std::string state_text =
      R"({"timestamps": {"a": 1}, "meta": {"runtime_config": {"x": 1}, "decision_log": [1], "from_meta": 2}})";
  const std::string meta_text = R"({"from_meta": 2, "portfolio_history": [3]})";
  write_text("data/state.json", state_text);
  write_text("data/state.meta.json", meta_text);
  auto s = StateStore::open("data/state.json");
  EXPECT_EQ(s->_read()["meta"].dump(), R"({"from_meta":2,"portfolio_history":[3]})");
  EXPECT_EQ(s->_read()["timestamps"], Json({{"a", 1}}));

  // The end of a copy's name varies, so copies are found by prefix, and the exact count of one
  // guards against a second copy made in the same start.
  const auto state_copy = files_starting("data", "state.json.legacy-");
  const auto meta_copy = files_starting("data", "state.meta.json.legacy-");
  ASSERT_EQ(state_copy.size(), 1u);
  ASSERT_EQ(meta_copy.size(), 1u);
  // Compared with the raw input text, not with parsed JSON: the copy has to hold the file as it
  // was, before any migration or reformatting.
  EXPECT_EQ(read_text("data/" + state_copy[0]), state_text);
  EXPECT_EQ(read_text("data/" + meta_copy[0]), meta_text);
  EXPECT_EQ(read_text("data/state.json"), "{}");
  EXPECT_EQ(read_text("data/state.meta.json"), "{}");
  EXPECT_THAT(logs.warnings(), ElementsAre("Legacy state file data/state.json held meta keys that did not load "
                                           "(runtime_config, decision_log); it is kept whole as data/" +
                                           state_copy[0]));

  // Later starts find the stubs and copy nothing more.
  restart();
  EXPECT_EQ(files_starting("data", "state.json.legacy-").size(), 1u);
  EXPECT_EQ(files_starting("data", "state.meta.json.legacy-").size(), 1u);
}

// The order is copy first, stub second. When the copy fails, the legacy file must stay untouched,
// because the stub would otherwise replace the only whole record of it. The failure costs a
// warning, not the load.
TEST_F(SplitLayout, NoStubWhenTheLegacyFileCannotBeKept) {
  write_text("data/state.json", kLegacyState);
  ffs.fail_keep_aside = true;
  auto s = StateStore::open("data/state.json");
  EXPECT_EQ(s->get_meta("paper_trading"), Json({{"balance", 1000}}));  // it loaded all the same
  EXPECT_EQ(read_text("data/state.json"), kLegacyState);
  ASSERT_EQ(logs.warnings().size(), 1u);
  EXPECT_THAT(logs.warnings()[0], ::testing::StartsWith("Failed to clear legacy state file data/state.json: could "
                                                        "not keep data/state.json as data/state.json.legacy-"));
  EXPECT_THAT(logs.warnings()[0], HasSubstr(" before replacing it: [Errno 28] No space left on device"));

  // The next start that can keep the copy takes the file over again and stubs it.
  ffs.fail_keep_aside = false;
  s = restart();
  EXPECT_EQ(s->get_meta("paper_trading"), Json({{"balance", 1000}}));
  const auto copy = files_starting("data", "state.json.legacy-");
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_EQ(read_text("data/" + copy[0]), kLegacyState);
  EXPECT_EQ(read_text("data/state.json"), "{}");
}

// A legacy file without content needs neither a copy nor a stub. "[]" must therefore stay "[]" and
// not become "{}", and the count is six renames, where a stub would make it seven.
TEST_F(SplitLayout, EmptyLegacyFilesAreLeftAsTheyAre) {
  for (const char* legacy : {"{}", "[]"}) {
    write_text("data/state.json", legacy);
    // Without this the second round would find the files from the first and have nothing to write.
    // On the first round they may not exist, which fs::remove reports by returning false, not by
    // throwing.
    for (auto f : kSplitFiles) fs::remove(fs::path("data") / f);
    auto s = restart();
    for (auto f : kSplitFiles) EXPECT_EQ(read_text(fs::path("data") / f), "{}") << legacy << " " << f;
    EXPECT_EQ(read_text("data/state.json"), legacy);
    EXPECT_EQ(ffs.renames, 6) << legacy;
  }
}

TEST_F(SplitLayout, SectionFilesHoldingNullOrAList) {
  StateStore::open("data/state.json");
  write_text("data/state.json", R"({"timestamps": {"legacy": 1}, "meta": {"k": 1}})");
  // null counts as no value, so the section falls back to the legacy file without a warning. The
  // list further down is a value of the wrong form and takes the other path: warned about and kept
  // aside.
  write_text("data/state.timestamps.json", "null");
  auto s = restart();
  EXPECT_EQ(s->_read()["timestamps"], Json({{"legacy", 1}}));
  EXPECT_EQ(ffs.renames, 7);  // all six files, then the stub over the legacy file
  EXPECT_EQ(s->get_meta("k"), nullptr);  // group files exist: legacy meta is ignored

  // A section file of the wrong form is set aside: named, kept beside it,
  // and written again empty.
  write_text("data/state.managed_positions.json", "[]");
  logs.clear();
  s = restart();
  EXPECT_EQ(s->get_all_managed_positions(), Json::object());
  EXPECT_THAT(logs.warnings(), ::testing::ElementsAre("State file data/state.managed_positions.json: set aside "
                                                      "managed_positions: it is a list, not an object; the file as "
                                                      "it was is kept beside it before its next write"));
  // Only the damaged section is written again. The copy kept beside it does not add to the rename
  // count.
  EXPECT_EQ(ffs.renames, 1);
  EXPECT_EQ(read_text("data/state.managed_positions.json"), "{}");
  const auto kept = files_starting("data", "state.managed_positions.json.corrupt-");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_text("data/" + kept[0]), "[]");
  // The section must be usable after the reset, and the change reaches the disk before the call
  // returns, as the read right after it shows.
  s->set_copied_position("a:YES", {{"source", "wallet-copy"}, {"added_at", 1}});
  EXPECT_THAT(read_text("data/state.managed_positions.json"), HasSubstr("a:YES"));
}

// The fallback works group by group. The null file lets decision_log come from the legacy meta,
// giving [7], while the key other belongs to runtime, whose file exists as "{}" and so decides
// that the key is absent.
TEST_F(SplitLayout, GroupFileHoldingNullTakesItsKeysFromTheLegacySource) {
  StateStore::open("data/state.json");
  write_text("data/state.json", R"({"timestamps": {}, "meta": {"decision_log": [7], "other": 1}})");
  write_text("data/state.decision_logs.json", "null");
  auto s = restart();
  EXPECT_EQ(s->get_meta("decision_log"), Json::array({7}));
  EXPECT_TRUE(s->get_meta("other").is_null());  // its group file was read
  EXPECT_EQ(read_text("data/state.decision_logs.json"), "{\n    \"decision_log\": [\n        7\n    ]\n}");
}

TEST_F(SplitLayout, UnreadableSectionIsKeptAsideAndWrittenAgain) {
  auto s = StateStore::open("data/state.json");
  s->mark("a");
  // The doubled comma makes the text invalid JSON. Closing the old store inside restart must not
  // write over it, or there would be nothing unreadable left to load.
  write_text("data/state.timestamps.json", "{\"a\": 1,,}");
  s = restart();
  ASSERT_EQ(logs.warnings().size(), 1u);
  EXPECT_THAT(logs.warnings()[0], HasSubstr("Failed to load timestamps from data/state.timestamps.json: "));
  // Nothing is salvaged from the broken text: the section starts empty, since the legacy file is
  // only a stub by now. The broken text lives on in the copy, whose path the error message names.
  EXPECT_EQ(read_text("data/state.timestamps.json"), "{}");
  std::string aside;
  for (auto& f : files_in("data"))
    if (f.starts_with("state.timestamps.json.corrupt-")) aside = f;
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(read_text("data/" + aside), "{\"a\": 1,,}");
  ASSERT_EQ(logs.errors().size(), 1u);
  EXPECT_THAT(logs.errors()[0], HasSubstr("data/" + aside));
}

TEST_F(SplitLayout, MisplacedMetaKeyMovesToItsOwnGroupFile) {
  StateStore::open("data/state.json");
  // decision_log is put in the wrong file on purpose. Loading merges the group files into one meta
  // object, so the key is found wherever it stood; saving sorts keys by name again.
  write_text("data/state.runtime.json", R"({"decision_log": [1], "paper_trading": {}})");
  auto s = restart();
  EXPECT_EQ(s->get_meta("decision_log"), Json::array({1}));
  // Setting a key writes only the file of that key's group. The runtime file is rewritten without
  // decision_log, and the decision log file stays "{}" until a key of its own group is set below.
  s->set_meta("paper_trading", {{"balance", 5}});
  EXPECT_EQ(read_text("data/state.runtime.json"), "{\n    \"paper_trading\": {\n        \"balance\": 5\n    }\n}");
  EXPECT_EQ(read_text("data/state.decision_logs.json"), "{}");
  s->set_meta("decision_log", Json::array({1, 2}));
  EXPECT_THAT(read_text("data/state.decision_logs.json"), HasSubstr("\"decision_log\""));
}

TEST_F(SplitLayout, CleanUpOfTheGlobalDocument) {
  // An entry goes only if it has no usable source itself (missing, empty or false) and a YES or NO
  // entry of the same market has one. So m:Yes, u:Up and y:yes go, the last two showing that
  // neither the other side nor a false source saves them. n:Yes stays because n:YES has no source,
  // s:Maybe because it has its own, and plain because it has no outcome part.
  Json managed = {
      // Redundant entries and the canonical entries that make them so.
      {"m:Yes", {{"size", 1}}},
      {"m:YES", {{"source", "wallet-copy"}}},
      {"n:Yes", {{"size", 1}}},
      {"n:YES", {{"size", 1}}},
      {"u:Up", {{"source", ""}}},
      {"u:NO", {{"source", "whale-trading"}}},
      {"y:yes", {{"source", false}}},
      {"y:YES", {{"source", "manual"}}},
      {"plain", {{"size", 1}}},
      {"s:Maybe", {{"source", "manual"}}},
      {"s:YES", {{"source", "manual"}}},
      // Bot sources restored from the other provenance fields.
      {"b1:YES", {{"source", "manual"}, {"bot_opened_source", "Whale_Trading"}}},
      {"b2:YES", {{"source", ""}, {"source_origin", "wallet_copy"}}},
      {"b3:YES", {{"source", "wallet_copy"}, {"bot_opened_source", "whale-trading"}}},
      {"b4:YES", {{"source", "manual"}, {"bot_opened_source", "whale-trading"}, {"source_origin", "wallet-copy"}}},
  };
  // Dropped keys are removed at the level where they stand: arb_event_ids both inside
  // runtime_config and at the top of meta. Only keep survives, and runtime_config remains as its
  // holder.
  Json meta = {{"runtime_config", {{"arb_event_ids", 1}, {"keep", 2}}},
               {"managed_positions", {{"stale", 1}}},
               {"top_news_stats", 1},
               {"arb_event_ids", 1}};
  write_text("data/state.json", Json({{"timestamps", Json::object()}, {"managed_positions", managed}, {"meta", meta}}).dump());
  auto s = StateStore::open("data/state.json");
  Json got = s->get_all_managed_positions();
  std::vector<std::string> keys;
  for (auto it = got.begin(); it != got.end(); ++it) keys.push_back(it.key());
  // The order is that of the input, not alphabetical, so pruning must not reorder the remaining
  // entries.
  EXPECT_THAT(keys, ElementsAre("m:YES", "n:Yes", "n:YES", "u:NO", "y:YES", "plain", "s:Maybe", "s:YES", "b1:YES",
                                "b2:YES", "b3:YES", "b4:YES"));
  // b1 shows that a manual source gives way to bot_opened_source, that Whale_Trading is normalised
  // to whale-trading, and that a missing source_origin is filled in.
  EXPECT_EQ(got["b1:YES"]["source"], "whale-trading");
  EXPECT_EQ(got["b1:YES"]["source_origin"], "whale-trading");
  EXPECT_EQ(got["b2:YES"]["source"], "wallet-copy");
  // An existing source_origin is left as spelled, even when the source taken from it is
  // normalised.
  EXPECT_EQ(got["b2:YES"]["source_origin"], "wallet_copy");
  // wallet_copy already counts as a bot source, so the entry is left whole: neither respelled nor
  // overruled by bot_opened_source.
  EXPECT_EQ(got["b3:YES"], managed["b3:YES"]);
  // With both fields present, bot_opened_source wins over source_origin, and the differing origin
  // is kept.
  EXPECT_EQ(got["b4:YES"]["source"], "whale-trading");
  EXPECT_EQ(got["b4:YES"]["source_origin"], "wallet-copy");
  EXPECT_EQ(s->_read()["meta"].dump(), R"({"runtime_config":{"keep":2}})");
  EXPECT_EQ(read_text("data/state.runtime.json"), "{\n    \"runtime_config\": {\n        \"keep\": 2\n    }\n}");

  restart();
  EXPECT_EQ(ffs.renames, 0);
}

// The same key is put in both files so that only the kind of store differs. Removing tracked
// wallets is a rule for the global document; in the strategy's own store the key is live data.
TEST_F(SplitLayout, StrategyStoresKeepTheKeysTheGlobalCleanUpRemoves) {
  write_text("data/copy_trading_state.json", R"({"timestamps": {}, "meta": {"tracked_wallets_manual": ["w"]}})");
  write_text("data/state.json", R"({"timestamps": {}, "meta": {"tracked_wallets_manual": ["w"]}})");
  auto copy = StrategyStateStore::open("copy_trading");
  auto global = StateStore::open("data/state.json");
  EXPECT_EQ(copy->get_meta("tracked_wallets_manual"), Json::array({"w"}));
  EXPECT_TRUE(global->get_meta("tracked_wallets_manual").is_null());
}

// A store opened on another file gets no split files, stub or clean-up, so opening must not write
// at all. The history also shows that the root may be a list, which the global store would not
// accept as a section.
TEST_F(SplitLayout, OtherStoresFindNothingToCleanUp) {
  write_text("data/trading_history.json", R"([{"t": 1}])");
  write_text("data/ai_model_health.json", R"({"window_size": 100, "updated_at": null, "models": {}})");
  ffs.reset_counts();
  auto history = StateStore::open("data/trading_history.json");
  auto health = AIModelHealthStore::open("data/ai_model_health.json");
  EXPECT_EQ(ffs.renames, 0);
  // The outer braces are the list handed to array(), and the inner pair of braces makes one object
  // with the key t.
  EXPECT_EQ(history->_read(), Json::array({{{"t", 1}}}));
  EXPECT_FALSE(history->save_pending());
  // The history is replaced whole.
  history->replace_document(Json::array({{{"t", 1}}, {{"t", 2}}}));
  EXPECT_EQ(read_text("data/trading_history.json"),
            "[\n    {\n        \"t\": 1\n    },\n    {\n        \"t\": 2\n    }\n]");
}

}  // namespace
}  // namespace quillmoor::app
