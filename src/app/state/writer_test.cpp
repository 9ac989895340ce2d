// The background writer: coalescing, changes during a write, failure and
// retry, close and close_all with their bounds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <thread>

#include "app/paths.hpp"
#include "app/state/state.hpp"
#include "app/state/test_util.hpp"
#include "platform/async_mutex.hpp"
#include "platform/testing/manual_clock.hpp"

namespace quillmoor::app {
namespace {

using namespace state_testing;
using namespace std::chrono_literals;
using platform::run_until_complete;
using platform::Task;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class Writer : public StateTest {
 protected:
  // Pauses between write attempts end at once unless a test moves the clock
  // itself (some of them run on the loop's own thread).
  Writer() { clock.set_auto_advance(true); }
  // Waits until the writer (or its job) sleeps, then moves the clock by `s`.
  Task<void> advance_when_sleeping(double s) {
    co_await wait_until([&] { return clock.pending_sleeps() == 1; });
    EXPECT_EQ(clock.next_sleep_in(), s);
    clock.advance(s);
  }

  platform::testing::ManualClock clock;
  platform::testing::ClockOverride installed{clock};
  FakeFileSystem ffs;
  LogCapture logs;
};

TEST_F(Writer, ChangesOfOneLoopStepCostOneWrite) {
  auto s = StateStore::open("data/h.json");
  auto g = StateStore::open("data/state.json");
  ffs.reset_counts();
  run_until_complete([&]() -> Task<void> {
    for (int i = 0; i < 1000; ++i) {
      s->set_meta("k" + std::to_string(i), i);
      g->set_meta("k" + std::to_string(i), i);
    }
    co_await wait_until([&] { return ffs.renames >= 2; });
    co_await s->close();
    co_await g->close();
  }());
  EXPECT_THAT(ffs.renamed_names(), ::testing::UnorderedElementsAre("h.json", "state.runtime.json"));
  EXPECT_EQ(StateStore::_load_json_file("data/h.json")["meta"]["k999"], 999);
  EXPECT_EQ(StateStore::_load_json_file("data/state.runtime.json").size(), 1000u);
  EXPECT_FALSE(s->writer_running());
}

TEST_F(Writer, InPlaceMetaChangeIsMarkedAndWrittenLikeSetMeta) {
  auto g = StateStore::open("data/state.json");
  g->set_meta("decision_log", Json::array({1}));
  ffs.reset_counts();
  run_until_complete([&]() -> Task<void> {
    g->update_meta("decision_log", [](Json& v) { v.insert(v.begin(), 0); });
    g->update_meta("decision_log:webhook", [](Json& v) { v = Json::array({0}); });
    EXPECT_EQ(g->dirty_sections(), StateStore::Sections{"meta:decision_logs"});
    co_await wait_until([&] { return ffs.renames >= 1; });
    co_await g->close();
  }());
  EXPECT_THAT(ffs.renamed_names(), ElementsAre("state.decision_logs.json"));
  EXPECT_EQ(StateStore::_load_json_file("data/state.decision_logs.json").dump(),
            Json({{"decision_log", {0, 1}}, {"decision_log:webhook", {0}}}).dump());
}

TEST_F(Writer, ChangeDuringAWriteIsWrittenByOneMoreWrite) {
  auto g = StateStore::open("data/state.json");
  ffs.reset_counts();
  Gate gate;
  std::atomic<int> writes{0};
  ffs.before_write = [&] {
    if (writes++ == 0) gate.wait();
  };
  run_until_complete([&]() -> Task<void> {
    g->set_meta("a", 1);
    co_await wait_until([&] { return gate.entered.load(); });
    g->mark("t");  // while the first write is in the pool
    g->set_meta("a", 2);
    gate.release();
    co_await wait_until([&] { return ffs.renames >= 3; });
    co_await g->close();
  }());
  ffs.before_write = nullptr;
  EXPECT_THAT(ffs.renamed_names(), ElementsAre("state.runtime.json", "state.timestamps.json", "state.runtime.json"));
  EXPECT_EQ(StateStore::_load_json_file("data/state.runtime.json"), Json({{"a", 2}}));
  EXPECT_TRUE(StateStore::_load_json_file("data/state.timestamps.json").contains("t"));
  EXPECT_TRUE(g->dirty_sections().empty());
}

TEST_F(Writer, FailedWriteKeepsTheStoreDirtyAndIsRetried) {
  auto g = StateStore::open("data/state.json");
  ffs.reset_counts();
  ffs.fail_next_renames = 3;
  clock.set_auto_advance(false);
  run_until_complete([&]() -> Task<void> {
    g->set_meta("a", 1);
    co_await advance_when_sleeping(0.5);  // the pauses between the three attempts
    co_await advance_when_sleeping(0.5);
    co_await wait_until([&] { return logs.contains(40, "Error in state writer: "); });
    EXPECT_EQ(g->dirty_sections(), StateStore::Sections{"meta:runtime"});
    // The writer retries once the clock has moved 1 s on, not before.
    co_await wait_until([&] { return clock.pending_sleeps() == 1; });
    clock.advance(0.5);
    co_await platform::real_sleep_for(5ms);
    EXPECT_EQ(ffs.renames, 0);
    co_await advance_when_sleeping(0.5);
    co_await wait_until([&] { return ffs.renames >= 1; });
    co_await g->close();
  }());
  auto errors = logs.errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_THAT(errors[0], HasSubstr("StateStore: Critical failure writing meta group runtime to data/state.runtime.json"));
  EXPECT_THAT(errors[1], HasSubstr("Error in state writer: [Errno 13] Permission denied"));
  EXPECT_EQ(StateStore::_load_json_file("data/state.runtime.json"), Json({{"a", 1}}));
  EXPECT_TRUE(g->dirty_sections().empty());
}

// A file whose last write failed is listed, with its error and the time its
// failures began, until a write of it succeeds; the longest failing first.
// The other stores wait to be written again after it, and are listed so
// until they are.
TEST_F(Writer, AFileWhoseLastWriteFailedIsListedUntilItIsWrittenAgain) {
  auto g = StateStore::open("data/state.json");
  auto h = StateStore::open("data/h.json");
  EXPECT_EQ(StateStore::save_status(), (Json{{"ok", true}, {"failures", Json::array()}}));
  EXPECT_EQ(StateStore::save_refusal(), std::nullopt);
  clock.set_auto_advance(false);
  const double start = clock.time();
  const std::string runtime = (dir() / "data" / "state.runtime.json").string();
  const std::string history = (dir() / "data" / "h.json").string();
  ffs.fail_next_opens = 1 << 20;  // no temporary file can be made: each write fails at once
  run_until_complete([&]() -> Task<void> {
    g->set_meta("a", 1);
    co_await wait_until([&] { return StateStore::save_failures().size() == 2; });
    const std::vector<StateSaveFailure> first = StateStore::save_failures();
    if (first.size() == 2) {
      EXPECT_EQ(first[0].file, runtime);
      EXPECT_EQ(first[1].file, history);
      EXPECT_EQ(first[1].error,
                "waits to be written again after the failed write of " + runtime + ": " + first[0].error);
      EXPECT_EQ(first[1].since, start);
    }
    clock.advance(5);
    h->set_meta("b", 1);
    co_await wait_until([&] { return StateStore::save_failures().size() == 2; });
    // Both writers try again a second later and fail again: each file keeps the time its failures began.
    co_await wait_until([&] { return clock.pending_sleeps() == 2; });
    const int failed = ffs.open_failures;
    clock.advance(1);
    co_await wait_until([&] { return ffs.open_failures >= failed + 2; });
    const std::vector<StateSaveFailure> failures = StateStore::save_failures();
    EXPECT_EQ(failures.size(), 2u);
    if (failures.size() == 2) {
      EXPECT_EQ(failures[0].file, runtime);
      EXPECT_EQ(failures[0].since, start);
      EXPECT_THAT(failures[0].error,
                  ::testing::MatchesRegex(R"(\[Errno 13\] Permission denied: 'data/state\.runtime\.json\.[0-9a-f]+\.tmp')"));
      EXPECT_EQ(failures[1].file, history);
      EXPECT_EQ(failures[1].since, start + 5);
      EXPECT_EQ(StateStore::save_refusal(), "State cannot be saved: " + runtime + ": " + failures[0].error);
      EXPECT_EQ(StateStore::save_status(),
                (Json{{"ok", false},
                      {"failures", Json::array({Json{{"file", runtime}, {"error", failures[0].error}, {"since", start}},
                                                Json{{"file", history}, {"error", failures[1].error},
                                                     {"since", start + 5}}})}}));
    }
    // Writable again: the next tries write both files, and nothing is listed.
    ffs.fail_next_opens = 0;
    co_await wait_until([&] { return clock.pending_sleeps() == 2; });
    clock.advance(1);
    co_await wait_until([&] { return StateStore::save_failures().empty(); });
    co_await g->close();
    co_await h->close();
  }());
  EXPECT_EQ(StateStore::_load_json_file("data/state.runtime.json"), Json({{"a", 1}}));
  EXPECT_EQ(StateStore::_load_json_file("data/h.json")["meta"], Json({{"b", 1}}));
  EXPECT_EQ(StateStore::save_status()["ok"], true);
}

// The data folder removed under the running program, a change made
// meanwhile, the folder made again: once a write succeeds, every store's
// files are written again whole, and the status is ok only once they hold
// their last state (before, only the file of the change came back).
TEST_F(Writer, AfterAFailedWriteEveryStoreIsWrittenAgainOnceWritesSucceed) {
  auto g = StateStore::open("data/state.json");
  auto copy = StrategyStateStore::open("copy_trading");
  auto history = StateStore::open("history/trading_history.json");
  const Json wallets = Json::array({"0xabc"});
  run_until_complete([&]() -> Task<void> {
    g->mark("signal-1");
    g->set_meta("decision_log", Json::array({Json{{"action", "open"}}}));
    g->set_copied_position("m:YES", Json{{"size", 1}});
    copy->set_meta("tracked_wallets_manual", wallets);
    history->replace_document(Json::array({Json{{"slug", "m"}}}));
    co_await wait_until([&] { return !g->save_pending() && !copy->save_pending() && !history->save_pending(); });
    co_await g->close();

    // A store's write may still be making its file beside the removal; the
    // folder is gone once a removal finds it empty. Each try yields to the
    // loop, and the wait gives up (failing) rather than spin forever.
    co_await wait_until([] {
      std::error_code gone;
      fs::remove_all("data", gone);
      return !gone;
    });
    g->set_meta("runtime_config", Json{{"default_usd_size", 2}});
    co_await wait_until([&] { return StateStore::save_status()["ok"] == false; });
    const Json shown = StateStore::save_status();
    std::vector<std::string> listed;
    for (const auto& f : shown["failures"]) listed.push_back(fs::path(f["file"].get<std::string>()).filename());
    // The failing file first, then the stores still to be written again.
    EXPECT_THAT(listed, ElementsAre("state.runtime.json", "copy_trading_state.json", "trading_history.json")) << shown;
    EXPECT_EQ(StateStore::save_refusal().value_or("").rfind("State cannot be saved: " + (dir() / "data").string() +
                                                           "/state.runtime.json: [Errno 2] No such file or directory",
                                                           0),
              0u);

    fs::create_directory("data");
    co_await wait_until([&] { return StateStore::save_status()["ok"] == true; });
    // Every file holds its store's last state once the status says so.
    EXPECT_TRUE(StateStore::_load_json_file("data/state.timestamps.json").contains("signal-1"));
    EXPECT_EQ(StateStore::_load_json_file("data/state.decision_logs.json")["decision_log"][0]["action"], "open");
    EXPECT_EQ(StateStore::_load_json_file("data/state.managed_positions.json")["m:YES"]["size"], 1);
    EXPECT_EQ(StateStore::_load_json_file("data/state.runtime.json")["runtime_config"]["default_usd_size"], 2);
    EXPECT_EQ(StateStore::_load_json_file("data/copy_trading_state.json")["meta"]["tracked_wallets_manual"], wallets);
    EXPECT_EQ(StateStore::_load_json_file("history/trading_history.json"), Json::array({Json{{"slug", "m"}}}));
    co_await g->close();
    co_await copy->close();
    co_await history->close();
  }());
}

// The folder removed and made again before any write: no write fails, but
// the next one finds the folder made anew (held by this program now) and
// every store with it is written again at once.
TEST_F(Writer, AFolderMadeAnewIsFoundByTheNextWriteAndEveryFileIsWrittenAgain) {
  auto g = StateStore::open("data/state.json");
  auto copy = StrategyStateStore::open("copy_trading");
  guard_written_folders(true);
  ASSERT_EQ(hold_written_folder("data").outcome, FolderHold::Outcome::held);
  run_until_complete([&]() -> Task<void> {
    g->mark("signal-1");
    copy->set_meta("tracked_wallets_manual", Json::array({"0xabc"}));
    // Both written, and no write under way.
    co_await g->close();
    co_await copy->close();
    fs::remove_all("data");
    fs::create_directory("data");
    g->set_meta("runtime_config", Json{{"default_usd_size", 2}});
    auto on_disk = [](const char* file) { return fs::exists(file) && !read_text(file).empty(); };
    co_await wait_until(
        [&] { return on_disk("data/state.timestamps.json") && on_disk("data/copy_trading_state.json"); });
    co_await g->close();
    co_await copy->close();
    EXPECT_TRUE(StateStore::_load_json_file("data/state.timestamps.json").contains("signal-1"));
    EXPECT_EQ(StateStore::_load_json_file("data/copy_trading_state.json")["meta"]["tracked_wallets_manual"],
              Json::array({"0xabc"}));
    EXPECT_EQ(StateStore::save_status(), (Json{{"ok", true}, {"failures", Json::array()}}));
  }());
  guard_written_folders(false);
}

TEST_F(Writer, CloseWritesWhatAFailedWriteLeftBehind) {
  auto s = StateStore::open("data/h.json");
  ffs.fail_next_renames = 3;
  run_until_complete([&]() -> Task<void> {
    s->set_meta("a", 1);
    co_await wait_until([&] { return logs.contains(40, "Error in state writer: "); });
    co_await s->close();
  }());
  EXPECT_EQ(StateStore::_load_json_file("data/h.json")["meta"], Json({{"a", 1}}));
}

TEST_F(Writer, WithoutALoopTheWriteHappensBeforeReturning) {
  auto g = StateStore::open("data/state.json");
  ffs.reset_counts();
  g->_schedule_save();  // nothing dirty: nothing written
  EXPECT_EQ(ffs.renames, 0);
  EXPECT_FALSE(g->save_pending());

  ffs.fail_next_renames = 3;
  EXPECT_ANY_THROW(g->set_meta("a", 1));
  EXPECT_EQ(g->dirty_sections(), StateStore::Sections{"meta:runtime"});
  EXPECT_FALSE(g->save_pending());
  g->mark("t");
  // The first write that succeeds after a failure is followed by a whole
  // write of every file.
  EXPECT_THAT(ffs.renamed_names(),
              ElementsAre("state.timestamps.json", "state.runtime.json", "state.timestamps.json",
                          "state.managed_positions.json", "state.runtime.json", "state.decision_logs.json",
                          "state.ai_confluence.json", "state.portfolio_history.json"));
  EXPECT_TRUE(g->dirty_sections().empty());
  EXPECT_EQ(StateStore::save_refusal(), std::nullopt);
}

TEST_F(Writer, CloseOfAnIdleStoreLogsItsStepsAndWritesNothing) {
  auto s = StateStore::open("data/h.json");
  ffs.reset_counts();
  logs.clear();
  run_until_complete(s->close());
  EXPECT_THAT(logs.debugs(), ElementsAre("StateStore: Closing h.json...",
                                         "StateStore: No pending changes for h.json, skipping final save.",
                                         "StateStore: Closed h.json."));
  EXPECT_EQ(ffs.renames, 0);
}

TEST_F(Writer, SaveRequestedJustBeforeCloseIsOnDiskWhenCloseReturns) {
  auto s = StateStore::open("data/h.json");
  logs.clear();
  run_until_complete([&]() -> Task<void> {
    s->set_meta("a", 1);
    co_await s->close();
    EXPECT_EQ(StateStore::_load_json_file("data/h.json")["meta"], Json({{"a", 1}}));
    EXPECT_FALSE(s->writer_running());
    // The store stays usable: a later change starts a new writer.
    s->set_meta("a", 2);
    co_await wait_until([&] { return StateStore::_load_json_file("data/h.json")["meta"]["a"] == 2; });
    co_await s->close();
  }());
  EXPECT_TRUE(logs.contains(10, "StateStore: Waiting for writer task to finish for h.json..."));
  EXPECT_TRUE(logs.warnings().empty());
}

TEST_F(Writer, CloseAllIsBoundedWhenAWriteHangs) {
  auto s = StateStore::open("data/h.json");
  ffs.reset_counts();
  Gate gate;
  std::atomic<int> writes{0};
  ffs.before_write = [&] {
    if (writes++ == 0) gate.wait();
  };
  run_until_complete([&]() -> Task<void> {
    s->set_meta("v", 1);
    co_await wait_until([&] { return gate.entered.load(); });
    s->set_meta("v", 2);
    co_await StateStore::close_all();
    // The final save wrote the newest document while the old write hung.
    EXPECT_EQ(StateStore::_load_json_file("data/h.json")["meta"]["v"], 2);
    gate.release();
    co_await wait_until([&] { return ffs.removes >= 1; });  // the stale write is dropped
  }());
  ffs.before_write = nullptr;
  EXPECT_EQ(StateStore::_load_json_file("data/h.json")["meta"]["v"], 2);
  EXPECT_EQ(ffs.renames, 1);
  EXPECT_THAT(logs.warnings(), ElementsAre("StateStore: Writer task for h.json timed out or was cancelled",
                                           "Error during close_all for state stores: "));
  EXPECT_THAT(files_in("data"), ElementsAre("h.json"));
}

// The global store, whose first write ("a": 1) hangs in the pool until the
// test releases it.
class HeldWrite : public Writer {
 protected:
  void SetUp() override {
    Writer::SetUp();
    g = StateStore::open("data/state.json");
    ffs.reset_counts();
    ffs.before_write = [this] {
      if (writes++ == 0) gate.wait();
    };
  }
  void TearDown() override {
    gate.release();  // never leave a pool thread waiting on a gate that goes
    Writer::TearDown();
  }
  Task<void> start_held_write() {
    g->set_meta("a", 1);
    co_await wait_until([&] { return gate.entered.load(); });
  }
  // Releases the held write and waits until it has ended by dropping its
  // temporary file: an older snapshot than one that landed meanwhile.
  Task<void> release_and_see_it_dropped() {
    const int removed = ffs.removes;
    gate.release();
    co_await wait_until([&] { return ffs.removes > removed; });
  }

  std::shared_ptr<StateStore> g;
  Gate gate;
  std::atomic<int> writes{0};
};

TEST_F(HeldWrite, FlushAbandonsItAndItNeverLandsOverTheFlush) {
  run_until_complete([&]() -> Task<void> {
    co_await start_held_write();
    g->set_meta("a", 2);
    EXPECT_TRUE(StateStore::close_all_blocking());  // on the loop: cancels the writer, writes at once
    // The writer's wait ended at once: the store's lock is free while the
    // old write still hangs, and nothing is left to write.
    co_await wait_until([&] { return !g->_get_lock()->locked(); });
    EXPECT_TRUE(g->dirty_sections().empty());
    co_await release_and_see_it_dropped();
  }());
  EXPECT_EQ(StateStore::_load_json_file("data/state.runtime.json"), Json({{"a", 2}}));
  EXPECT_THAT(ffs.renamed_names(), ElementsAre("state.runtime.json"));
}

TEST_F(HeldWrite, ItsSectionsAreWrittenAgainWhenTheFlushFailed) {
  run_until_complete([&]() -> Task<void> {
    co_await start_held_write();
    ffs.refuse_target = "state.runtime.json";
    EXPECT_TRUE(StateStore::close_all_blocking());  // the flush of that file fails
    co_await wait_until([&] { return !g->_get_lock()->locked(); });
    EXPECT_EQ(g->dirty_sections(), StateStore::Sections{"meta:runtime"});
    ffs.refuse_target.clear();
    g->mark("t");  // the next save writes both
    co_await wait_until([&] { return ffs.renames >= 2; });
    co_await release_and_see_it_dropped();
  }());
  EXPECT_THAT(ffs.renamed_names(), ::testing::UnorderedElementsAre("state.runtime.json", "state.timestamps.json"));
  EXPECT_EQ(StateStore::_load_json_file("data/state.runtime.json"), Json({{"a", 1}}));
  EXPECT_TRUE(g->dirty_sections().empty());
}

TEST_F(Writer, CloseAllFlushesEveryStoreLogsFailuresAndEmptiesTheCache) {
  auto a = StateStore::open("data/a.json");
  auto b = StateStore::open("data/b.json");
  ffs.refuse_target = "a.json";
  run_until_complete([&]() -> Task<void> {
    co_await StateStore::close_all();  // nothing pending: no warning
    EXPECT_TRUE(logs.warnings().empty());
    a->set_meta("x", 1);
    b->set_meta("x", 2);
    co_await StateStore::close_all();
    co_await StateStore::close_all();  // again: nothing left to do
  }());
  EXPECT_EQ(StateStore::_load_json_file("data/b.json")["meta"], Json({{"x", 2}}));
  auto warnings = logs.warnings();
  ASSERT_GE(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], HasSubstr("Error during close_all for state stores: [Errno 13] Permission denied"));
  // A fresh construction reads the file again into a new store.
  auto b2 = StateStore::open("data/b.json");
  EXPECT_NE(b, b2);
  EXPECT_EQ(b2->get_meta("x"), 2);
  ffs.refuse_target.clear();
}

TEST_F(Writer, CloseAllFromAnotherThread) {
  auto s = StateStore::open("data/h.json");
  std::atomic<int> result{-1};
  run_until_complete([&]() -> Task<void> {
    s->set_meta("a", 1);
    std::thread stopper([&] { result = StateStore::close_all_blocking(10000ms) ? 1 : 0; });
    co_await wait_until([&] { return result.load() != -1; });
    stopper.join();
    std::thread again([&] { result = StateStore::close_all_blocking(10000ms) ? 2 : 0; });
    co_await wait_until([&] { return result.load() == 2 || result.load() == 0; });
    again.join();
  }());
  EXPECT_EQ(result, 2);
  EXPECT_EQ(StateStore::_load_json_file("data/h.json")["meta"], Json({{"a", 1}}));
  EXPECT_NE(StateStore::open("data/h.json"), s);
}

TEST_F(Writer, CloseAllOnTheLoopThreadFlushesAtOnce) {
  auto s = StateStore::open("data/h.json");
  run_until_complete([&]() -> Task<void> {
    s->set_meta("a", 1);
    EXPECT_TRUE(StateStore::close_all_blocking());
    EXPECT_EQ(StateStore::_load_json_file("data/h.json")["meta"], Json({{"a", 1}}));
    co_return;
  }());
}

}  // namespace
}  // namespace quillmoor::app

namespace quillmoor::app {
namespace {

// A change's awaited write: changes made before a write takes its snapshot
// share it; a change made while a write runs waits for the next one, and a
// write that fails answers its waiters with the failure.
TEST_F(Writer, AWaitedWriteIsTheNextOneAndIsSharedByTheChangesBeforeIt) {
  auto g = StateStore::open("data/state.json");
  ffs.reset_counts();
  Gate gate;
  std::atomic<int> writes{0};
  ffs.before_write = [&] {
    if (writes++ == 0) gate.wait();
  };
  std::vector<std::string> answered;
  auto change = [&](std::string key, int value) -> Task<void> {
    g->set_meta(key, value);
    auto writing = g->write_pending();
    co_await std::move(writing);
    // On disk when answered.
    answered.push_back(key + "=" + StateStore::_load_json_file("data/state.runtime.json")[key].dump());
  };
  auto late = [&]() -> Task<void> {
    co_await wait_until([&] { return gate.entered.load(); });
    auto c = change("c", 3);  // while the first write is in the pool
    auto releasing = [&]() -> Task<void> {
      co_await wait_until([&] { return !answered.empty() || g->save_pending(); });
      gate.release();
    };
    using namespace boost::asio::experimental::awaitable_operators;
    auto both = std::move(c) && releasing();
    co_await std::move(both);
  };
  run_until_complete([&]() -> Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto all = change("a", 1) && change("b", 2) && late();
    co_await std::move(all);
    co_await g->close();
  }());
  ffs.before_write = nullptr;
  EXPECT_THAT(answered, ElementsAre("b=2", "a=1", "c=3"));  // the last to wait is answered first
  EXPECT_EQ(ffs.renames, 2);

  ffs.fail_next_opens = 1 << 20;
  std::string failure = "answered";
  try {
    run_until_complete([&]() -> Task<void> {
      g->set_meta("d", 4);
      auto writing = g->write_pending();
      co_await std::move(writing);
    }());
  } catch (const StateFileError& e) {
    failure = e.what();
  }
  EXPECT_THAT(failure, HasSubstr("Permission denied"));
  ffs.fail_next_opens = 0;
}

// A change to two stores waits for the one write each of them makes of it:
// both join their write before the first wait, so the second store is not
// written again once the first store's write has ended.
TEST_F(Writer, AChangeToTwoStoresWaitsForOneWriteOfEach) {
  auto a = StateStore::open("data/a.json");
  auto b = StateStore::open("data/b.json");
  FakeFileSystem ffs;
  run_until_complete([&]() -> Task<void> {
    StateChange change;
    a->set_meta("k", 1);
    b->set_meta("k", 1);
    change.stop();
    auto saving = change.saved();
    co_await std::move(saving);
    EXPECT_THAT(ffs.renamed_names(), ::testing::UnorderedElementsAre("a.json", "b.json"));
    co_await a->close();
    co_await b->close();
  }());
  EXPECT_EQ(StateStore::_load_json_file("data/b.json")["meta"]["k"], 1);
}

// What a change did is put back part by part; a part changed since by
// something else stays as that left it.
TEST_F(Writer, ARecordedChangeIsPutBackExceptWhereAnotherChangedItSince) {
  auto g = StateStore::open("data/state.json");
  auto s = StrategyStateStore::open("copy_trading");
  g->set_meta("kept", 1);
  g->mark("signal");
  g->set_copied_position("m:YES", Json{{"size", 1}});
  s->set_meta("list", Json::array({"x"}));
  const Json global_before = g->_read(), strategy_before = s->_read();
  StateChange change;
  g->set_meta("kept", 2);
  g->set_meta("added", true);
  g->clear_timestamps();
  g->remove_copied_position("m:YES");
  s->set_meta("list", Json::array());
  s->set_meta("other", 5);
  change.stop();
  EXPECT_EQ(change.stores().size(), 2u);
  s->set_meta("other", 6);  // another change, after this one
  change.put_back();
  EXPECT_EQ(g->_read(), global_before);
  Json expected = strategy_before;
  expected["meta"]["other"] = 6;
  EXPECT_EQ(s->_read(), expected);
}

}  // namespace
}  // namespace quillmoor::app
