// The once-only stop, with the process's exit replaced: what the stores hold
// reaches the disk before the exit, the processes started from this one are
// killed, and only the first request acts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/log_capture_test_util.hpp"
#include "app/main/main.hpp"
#include "app/state/state.hpp"
#include "platform/async_mutex.hpp"
#include "platform/loop.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app {
namespace {

namespace fs = std::filesystem;

std::string file_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stored value of the meta key `key` in the single-file store at `file`.
platform::value::Json stored_meta(const fs::path& file, const std::string& key) {
  const std::string text = file_text(file);
  if (text.empty()) return nullptr;
  auto doc = platform::value::Json::parse(text);
  return doc["meta"].contains(key) ? doc["meta"][key] : platform::value::Json(nullptr);
}

bool gone_or_zombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return text.empty() || close == std::string::npos || text[close + 2] == 'Z';
}

class Stop : public ::testing::Test {
 protected:
  void SetUp() override {
    main_testing::reset_stop();
    main_testing::set_exit_hook([this](int code) {
      // What the disk holds at the moment of the exit.
      disk_at_exit = stored_meta(file, "fill");
      codes.push_back(code);
      exited.store(true);
    });
  }
  void TearDown() override {
    main_testing::set_exit_hook({});
    main_testing::reset_stop();
    platform::run_until_complete(StateStore::close_all());
  }

  // Forks a child that forks a grandchild; both wait to be killed.
  void start_children() {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    child = ::fork();
    if (child == 0) {
      const pid_t grand = ::fork();
      if (grand == 0)
        for (;;) ::pause();
      (void)!::write(fds[1], &grand, sizeof grand);
      for (;;) ::pause();
    }
    ASSERT_EQ(::read(fds[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
    ::close(fds[0]);
    ::close(fds[1]);
  }

  platform::testing::TempDir dir;
  fs::path file = dir.path() / "other.json";
  std::vector<int> codes;
  std::atomic<bool> exited{false};
  platform::value::Json disk_at_exit;
  pid_t child = -1, grandchild = -1;
};

TEST_F(Stop, SignalThreadStopFlushesTheStoresKillsTheChildrenAndExitsOnceWithTheFirstCode) {
  start_children();
  auto store = StateStore::open(file);
  // The store's writer is held at its lock until the stop's flush has begun
  // to close the store: nothing but the flush can put the change on disk
  // before the exit.
  testing::NamedLogCapture state_logs({"app.state"});
  const std::string closing = "StateStore: Signalling writer to stop for " + file.filename().string() + "...";
  auto closing_began = [&] {
    const auto lines = state_logs.messages(10);
    return std::find(lines.begin(), lines.end(), closing) != lines.end();
  };
  platform::run_until_complete([&]() -> platform::Task<void> {
    ServingLoop serving;
    auto locking = store->_get_lock()->scoped_lock();
    platform::AsyncMutex::Guard writer_held = co_await std::move(locking);
    // On the loop the change is only queued for the store's writer.
    store->set_meta("fill", "BUY 10 @ 0.42");
    std::thread signal_thread([] {
      _terminate_process_tree_now(143);
      _terminate_process_tree_now(130);  // a later request does nothing
    });
    while (!exited.load()) {
      if (closing_began()) writer_held.release();
      auto pause = platform::real_sleep_for(std::chrono::milliseconds(1));
      co_await std::move(pause);
    }
    signal_thread.join();
  }());
  EXPECT_EQ(codes, (std::vector<int>{143}));
  EXPECT_EQ(disk_at_exit, "BUY 10 @ 0.42");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  for (int i = 0; i < 2000 && !gone_or_zombie(grandchild); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(gone_or_zombie(grandchild));
}

TEST_F(Stop, StopOnTheLoopThreadWritesWhatTheWriterHasNotYetTaken) {
  auto store = StateStore::open(file);
  platform::run_until_complete([&]() -> platform::Task<void> {
    store->set_meta("fill", "SELL 3");
    _terminate_process_tree_now(0);  // in the same loop step: the writer never ran
    co_return;
  }());
  EXPECT_EQ(codes, (std::vector<int>{0}));
  EXPECT_EQ(disk_at_exit, "SELL 3");
}

}  // namespace
}  // namespace quillmoor::app
