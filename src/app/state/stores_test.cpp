// The per-strategy stores and the model-health store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "app/state/state.hpp"
#include "app/state/test_util.hpp"

namespace quillmoor::app {
namespace {

using namespace state_testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Checks the named strategy stores and the model-health store through real files in the temporary
// working folder that StateTest makes current for each test. A test usually writes a file's raw
// text, opens a store on it, compares the loaded document, then changes the store and reads the
// file back. Stores on one path are shared while open, so a test that wants a fresh load closes
// all stores first. Without a running loop a change reaches the file at once; inside one, the test
// awaits close before it looks at the file.
class StrategyStores : public StateTest {};

TEST_F(StrategyStores, OneStorePerNameInTheDataFolder) {
  auto copy = StrategyStateStore::open("copy_trading");
  EXPECT_EQ(copy->path(), fs::path("data/copy_trading_state.json"));
  // Nothing has been set yet: opening alone creates the file, with its three empty sections.
  EXPECT_EQ(read_text("data/copy_trading_state.json"), kEmptyDocument);
  EXPECT_FALSE(copy->split_layout());

  auto monitor_a = StrategyStateStore::open("whale_monitor");
  auto monitor_b = StrategyStateStore::open("whale_monitor");
  EXPECT_EQ(monitor_a, monitor_b);
  // Both handles are one object, so a change made through the first shows through the second
  // without going by way of the file.
  monitor_a->set_meta("records", Json::array({1}));
  EXPECT_EQ(monitor_b->get_meta("records"), Json::array({1}));
  // Opened by its file path it is the same store.
  EXPECT_EQ(StateStore::open("data/whale_monitor_state.json"), std::static_pointer_cast<StateStore>(monitor_a));
}

// Only the trading history keeps a list as its document. A strategy or
// model-health file that holds one, or anything else but an object, starts
// its store empty with a warning naming the file, and is kept aside before
// the first write replaces it.
TEST_F(StrategyStores, AFileHoldingNoObjectStartsItsStoreEmptyAndIsKeptAside) {
  struct Case {
    const char* file;
    const char* text;
    std::function<std::shared_ptr<StateStore>()> open;
    std::function<void(StateStore&)> change;
  };
  // The null check shows that the rejected content left nothing behind; the set that follows is
  // the first write, which moves the bad file aside.
  auto set_key = [](StateStore& s) {
    EXPECT_EQ(s.get_meta("records"), nullptr);
    s.set_meta("records", Json::array());
  };
  const Case cases[] = {
      {"data/copy_trading_state.json", "[]", [] { return StrategyStateStore::open("copy_trading"); }, set_key},
      {"data/whale_trading_state.json", R"([{"whale_positions": {}}])",
       [] { return StrategyStateStore::open("whale_trading"); }, set_key},
      {"data/whale_monitor_state.json", "7", [] { return StrategyStateStore::open("whale_monitor"); }, set_key},
      {"data/ai_model_health.json", "[]", [] { return AIModelHealthStore::open(); },
       [](StateStore& s) { static_cast<AIModelHealthStore&>(s).append_sample("m", Json{{"timestamp", 1}}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Each round starts without the folder, so the count of copies kept aside below covers this
    // case alone.
    fs::remove_all("data");
    write_text(c.file, c.text);
    // Must be alive before the store opens, because the warning is logged while the file is
    // loaded.
    LogCapture logs;
    auto s = c.open();
    EXPECT_EQ(s->_read(), s->_empty_state());
    EXPECT_THAT(logs.warnings(), ElementsAre(std::string("State file ") + c.file +
                                             " does not hold a JSON object; its store starts empty"));
    c.change(*s);  // no loop: written at once
    const std::string name = fs::path(c.file).filename().string();
    // Only the start of the copy's name is fixed, so it is looked up by prefix; its text must
    // equal the original exactly.
    const auto aside = files_starting("data", name + ".corrupt-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_text("data/" + aside[0]), c.text);
    EXPECT_TRUE(StateStore::_load_json_file(c.file).is_object());
    // The store is closed before the next round deletes the folder under it.
    platform::run_until_complete(StateStore::close_all());
  }

  // The trading history keeps its list; asked for a section it has not, it names its file.
  fs::remove_all("data");
  write_text("data/trading_history.json", R"([{"id": 1}])");
  LogCapture logs;
  auto history = StateStore::open("data/trading_history.json");
  EXPECT_EQ(history->_read(), Json::array({Json{{"id", 1}}}));
  EXPECT_TRUE(logs.warnings().empty());
  try {
    // On a list document the read throws instead of giving null, so reaching the line after it is
    // the failure.
    history->get_meta("records");
    ADD_FAILURE() << "read";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "State file data/trading_history.json: the document has no section 'meta'");
  }
  EXPECT_TRUE(files_starting("data", "trading_history.json.corrupt-").empty());
}

class ModelHealth : public StateTest {};

// Compared as exact text: the key order, the indent of four and the missing final newline all
// count.
const char* kEmptyHealth = R"({
    "window_size": 100,
    "updated_at": null,
    "models": {}
})";

TEST_F(ModelHealth, NewStoreCreatesItsFile) {
  auto h = AIModelHealthStore::open();
  EXPECT_EQ(h->path(), fs::path("data/ai_model_health.json"));
  EXPECT_EQ(read_text("data/ai_model_health.json"), kEmptyHealth);
}

TEST(ModelHealthWindow, WindowFromTheStoredValue) {
  // Numbers lose their fraction (37.9 gives 37) and results below 10 are raised to 10, so 5, -3
  // and true all give 10. Zero and false give the default of 100, not the minimum. Text counts
  // only as a whole number, with outer spaces allowed: " -250 " is read and raised to 10, while
  // "1.5" falls back to 100.
  const std::pair<Json, long long> cases[] = {
      {5, 10},         {250, 250},      {"250", 250},         {" -250 ", 10},     {0, 100},
      {nullptr, 100},  {"abc", 100},    {37.9, 37},           {true, 10},         {false, 100},
      {-3, 10},        {Json::array(), 100}, {Json::array({1}), 100}, {"1.5", 100}, {"", 100},
      {0.0, 100},      {Json::object({{"a", 1}}), 100},
      {std::nan(""), 100},  {HUGE_VAL, 100}, {-HUGE_VAL, 100},
  };
  for (const auto& [value, window] : cases) EXPECT_EQ(AIModelHealthStore::_window_from(value), window) << value.dump();
}

TEST_F(ModelHealth, AppendKeepsTheNewestWindowOfSamples) {
  auto h = AIModelHealthStore::open("data/h.json");
  platform::run_until_complete([&]() -> platform::Task<void> {
    for (int i = 0; i < 100; ++i) h->append_sample("m", {{"timestamp", i}, {"valid", true}});
    // This is sample 101 for a window of 100, so timestamp 0 drops out and 1 to 100 remain.
    h->append_sample("m", {{"timestamp", 100}, {"valid", false}});
    co_await h->close();
  }());
  EXPECT_EQ(StateStore::_load_json_file("data/h.json")["models"]["m"]["samples"].size(), 100u);
  Json samples = h->get_samples("m");
  ASSERT_EQ(samples.size(), 100u);
  EXPECT_EQ(samples.front()["timestamp"], 1);
  EXPECT_EQ(samples.back()["timestamp"], 100);
  Json doc = h->_read();
  EXPECT_EQ(doc["updated_at"], 100);
  EXPECT_EQ(doc["models"]["m"]["updated_at"], 100);

  h->append_sample("n", {{"valid", true}});  // no timestamp: both times null
  doc = h->_read();
  EXPECT_TRUE(doc["updated_at"].is_null());
  EXPECT_TRUE(doc["models"]["n"]["updated_at"].is_null());
  // An append sets the time of its own model and of the document; the other model keeps its 100.
  EXPECT_EQ(doc["models"]["m"]["updated_at"], 100);
}

TEST_F(ModelHealth, LongerHistoryIsCutAtTheNextAppendOnly) {
  Json samples = Json::array();
  for (int i = 0; i < 150; ++i) samples.push_back({{"timestamp", i}});
  write_text("data/h.json", Json({{"window_size", 100}, {"models", {{"m", {{"samples", samples}}}}}}).dump());
  auto h = AIModelHealthStore::open("data/h.json");
  EXPECT_EQ(h->get_samples("m").size(), 150u);
  // Loading left all 150 samples in place. This append makes 151, and the newest 100 are those
  // stamped 51 to 150.
  h->append_sample("m", {{"timestamp", 150}});
  Json kept = h->get_samples("m");
  ASSERT_EQ(kept.size(), 100u);
  EXPECT_EQ(kept.front()["timestamp"], 51);
  EXPECT_EQ(kept.back()["timestamp"], 150);
}

TEST_F(ModelHealth, SamplesThatAreNoObjectsAreIgnored) {
  auto h = AIModelHealthStore::open("data/h.json");
  // Installed after the open, so that the write creating the file is not counted: zero renames
  // then means the ignored samples caused no write.
  FakeFileSystem ffs;
  h->append_sample("m", "text");
  h->append_sample("m", Json::array({1}));
  EXPECT_EQ(ffs.renames, 0);
  EXPECT_EQ(h->get_models(), Json::object());
  // Reading samples of an unknown model adds no entry.
  EXPECT_EQ(h->get_samples("absent"), Json::array());
  EXPECT_EQ(h->get_models(), Json::object());
}

TEST_F(ModelHealth, LoadingNormalisesTheFile) {
  // Covers each repair at load: blank names go, also those of Unicode spaces, while " m " keeps
  // its spaces; an entry that is no object goes; samples that are no list become an empty one;
  // unknown keys go; the window text becomes a number.
  write_text("data/h.json", R"({
    "models": {
      "": {"samples": []},
      "   ": {"samples": []},
      "\u3000\u00a0": {"samples": []},
      " m ": {"samples": [{"timestamp": 1}], "updated_at": 1, "extra": true},
      "list": [],
      "bad_samples": {"samples": {"a": 1}}
    },
    "other": 1,
    "updated_at": 7,
    "window_size": "250"
  })");
  auto h = AIModelHealthStore::open("data/h.json");
  // Comparing the dumped text also fixes the order of the keys, which differs from the order in
  // the file.
  EXPECT_EQ(h->_read().dump(),
            R"({"window_size":250,"updated_at":7,"models":{" m ":{"samples":[{"timestamp":1}],"updated_at":1},)"
            R"("bad_samples":{"samples":[],"updated_at":null}}})");

  platform::run_until_complete(StateStore::close_all());
  write_text("data/list.json", "[1, 2]");
  EXPECT_EQ(AIModelHealthStore::open("data/list.json")->_read(), AIModelHealthStore::open("data/list.json")->_empty_state());
}

TEST_F(ModelHealth, InfiniteWindowFallsBackLikeAnyUnreadableValue) {
  LogCapture logs;
  write_text("data/h.json", R"({"window_size": Infinity, "updated_at": NaN, "models": {"m": {"samples": [1]}}})");
  auto h = AIModelHealthStore::open("data/h.json");
  // Numbers that are not finite read as null, which falls back the same way.
  EXPECT_THAT(logs.warnings(),
              ElementsAre("State file data/h.json holds 2 number(s) that are not finite; they are read as null."));
  Json doc = h->_read();
  EXPECT_EQ(doc["window_size"], 100);
  EXPECT_TRUE(doc["updated_at"].is_null());
  // Loading keeps a stored sample that is no object, although append_sample would ignore it.
  EXPECT_EQ(h->get_samples("m"), Json::array({1}));
}

TEST_F(ModelHealth, BlankIdentifierIsStoredAndDroppedAtTheNextLoad) {
  auto h = AIModelHealthStore::open("data/h.json");
  h->append_sample("  ", {{"timestamp", 5}});
  EXPECT_THAT(read_text("data/h.json"), HasSubstr("\"  \": {"));
  // Without this the next open would return the live store, and the load that drops the blank name
  // would not run.
  platform::run_until_complete(StateStore::close_all());
  auto again = AIModelHealthStore::open("data/h.json");
  EXPECT_EQ(again->get_models(), Json::object());
  // The document's time is taken from the file, not worked out from the models left, so it
  // outlives the dropped one.
  EXPECT_EQ(again->_read()["updated_at"], 5);
}

TEST_F(ModelHealth, UnreadableFileGivesTheEmptyDocument) {
  LogCapture logs;
  // The text breaks off after the colon, so parsing fails, unlike valid JSON of the wrong kind.
  write_text("data/h.json", "{\"window_size\": ");
  auto h = AIModelHealthStore::open("data/h.json");
  EXPECT_EQ(h->_read(), h->_empty_state());
  // Stops the test here if there is no warning, since the next line reads the first one.
  ASSERT_EQ(logs.warnings().size(), 1u);
  EXPECT_THAT(logs.warnings()[0], HasSubstr("Failed to load state from data/h.json: "));
}

}  // namespace
}  // namespace quillmoor::app
