#pragma once
// Test support for the state store tests: a temporary working folder, a log
// capture and a file system with injected failures. (Time and the pauses
// between write attempts follow platform::testing::ManualClock.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/state/internal.hpp"
#include "app/state/state.hpp"
#include "platform/log/log.hpp"
#include "platform/loop.hpp"
#include "platform/testing/poll.hpp"

namespace quillmoor::app::state_testing {

namespace fs = std::filesystem;

// A test clock's start: 50 s into a 100-second period (a mark made then does
// not prune).
constexpr double T0 = 1700000050.0;

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The text of a stored file holding `v`.
inline std::string stored(const Json& v) {
  return platform::value::dump_json(v, platform::value::DumpOptions::indented(4));
}

inline void write_text(const fs::path& p, const std::string& text) {
  if (!p.parent_path().empty()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The names in `dir` that begin with `prefix`, sorted.
inline std::vector<std::string> files_starting(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (auto& f : files_in(dir))
    if (f.starts_with(prefix)) out.push_back(f);
  return out;
}

struct LogLine {
  int level;
  std::string message;
};

// Records every line of the "app.state" logger (debug included) while alive;
// the recorded lines do not reach the console.
class LogCapture {
 public:
  LogCapture() {
    sink() = this;
    platform::get_logger("app.state").set_level(platform::Level::DEBUG);
    static bool installed = [] {
      platform::get_logger("app.state").add_filter(std::make_shared<Filter>());
      return true;
    }();
    (void)installed;
  }
  ~LogCapture() {
    sink() = nullptr;
    platform::get_logger("app.state").clear_level();
  }
  std::vector<LogLine> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::vector<std::string> messages(int level) const {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.level == level) out.push_back(l.message);
    return out;
  }
  std::vector<std::string> warnings() const { return messages(30); }
  std::vector<std::string> errors() const { return messages(40); }
  std::vector<std::string> debugs() const { return messages(10); }
  bool contains(int level, const std::string& text) const {
    for (auto& m : messages(level))
      if (m.find(text) != std::string::npos) return true;
    return false;
  }
  void clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }

 private:
  struct Filter : platform::Filter {
    bool filter(platform::LogRecord& r) override {
      LogCapture* c = sink().load();
      if (!c) return true;  // no capture: the record goes on as usual
      std::lock_guard lk(c->mu_);
      c->lines_.push_back({r.levelno, r.message()});
      return false;
    }
  };
  static std::atomic<LogCapture*>& sink() {
    static std::atomic<LogCapture*> s{nullptr};
    return s;
  }
  mutable std::mutex mu_;
  std::vector<LogLine> lines_;
};

// The real file operations, with counters, injected failures and hooks.
// Holds the writing thread inside its write until released.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<bool> entered{false};
  void wait() {
    entered = true;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return open; });
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

class FakeFileSystem : public StateFileSystem {
 public:
  FakeFileSystem() { set_state_file_system(this); }
  ~FakeFileSystem() override { set_state_file_system(nullptr); }

  std::atomic<int> opens{0}, renames{0}, rename_failures{0}, open_failures{0};
  std::atomic<int> fail_next_renames{0};  // refuse this many renames (EACCES)
  std::atomic<int> fail_next_opens{0};    // refuse this many temp-file creations
  // Open this many temporary files for reading only, so that writing to them fails (EBADF).
  std::atomic<int> read_only_next_opens{0};
  std::mutex mu;
  std::vector<fs::path> renamed_targets;
  // The name each descriptor of a new file was opened for.
  std::map<int, std::string> opened_names;
  std::atomic<int> removes{0};
  // Runs before each rename (in the writing thread).
  std::function<void(const fs::path& from, const fs::path& to)> before_rename;
  // Runs before each temporary file is written (in the writing thread).
  std::function<void()> before_write;
  // Renames onto a file of this name are refused.
  std::string refuse_target;
  // Copies kept aside fail while this is set.
  std::atomic<bool> fail_keep_aside{false};
  std::atomic<int> kept_aside{0};
  // Reading a file of this name fails with this error number.
  std::string refuse_read;
  int refuse_read_errno = EACCES;
  // A file system without hard links: every link fails with EPERM.
  std::atomic<bool> no_hard_links{false};
  // A full disk for new files whose name holds this text: half of what is
  // written gets there, then ENOSPC.
  std::string no_space_for;
  std::atomic<int> no_space_failures{0};

  int open_new(const fs::path& path) override {
    ++opens;
    if (fail_next_opens > 0) {
      --fail_next_opens;
      ++open_failures;
      throw std::runtime_error("[Errno 13] Permission denied: '" + path.string() + "'");
    }
    if (read_only_next_opens > 0) {
      --read_only_next_opens;
      int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) throw std::runtime_error("cannot create " + path.string());
      return fd;
    }
    const int fd = StateFileSystem::open_new(path);
    std::lock_guard lk(mu);
    opened_names[fd] = path.filename().string();
    return fd;
  }
  void write_and_close(int fd, std::string_view data) override {
    if (before_write) before_write();
    bool full = false;
    {
      std::lock_guard lk(mu);
      if (auto it = opened_names.find(fd); it != opened_names.end()) {
        full = !no_space_for.empty() && it->second.find(no_space_for) != std::string::npos;
        opened_names.erase(it);
      }
    }
    if (full) {
      ++no_space_failures;
      (void)!::write(fd, data.data(), data.size() / 2);
      ::close(fd);
      throw FileOperationError(ENOSPC, "[Errno 28] No space left on device");
    }
    StateFileSystem::write_and_close(fd, data);
  }
  std::atomic<int> noreplace_renames{0};
  void rename_noreplace(const fs::path& from, const fs::path& to) override {
    StateFileSystem::rename_noreplace(from, to);
    ++noreplace_renames;
  }
  void link(const fs::path& from, const fs::path& to) override {
    if (no_hard_links)
      throw FileOperationError(EPERM,
                               "[Errno 1] Operation not permitted: '" + from.string() + "' -> '" + to.string() + "'");
    StateFileSystem::link(from, to);
  }
  void remove(const fs::path& path) override {
    ++removes;
    StateFileSystem::remove(path);
  }
  void rename(const fs::path& from, const fs::path& to) override {
    if (before_rename) before_rename(from, to);
    if (!refuse_target.empty() && to.filename() == refuse_target) {
      ++rename_failures;
      throw std::runtime_error("[Errno 13] Permission denied: '" + from.string() + "' -> '" + to.string() + "'");
    }
    if (fail_next_renames > 0) {
      --fail_next_renames;
      ++rename_failures;
      throw std::runtime_error("[Errno 13] Permission denied: '" + from.string() + "' -> '" + to.string() + "'");
    }
    StateFileSystem::rename(from, to);
    ++renames;
    std::lock_guard lk(mu);
    renamed_targets.push_back(to);
  }
  void keep_aside(const fs::path& from, const fs::path& to) override {
    if (fail_keep_aside) throw std::runtime_error("[Errno 28] No space left on device: '" + to.string() + "'");
    StateFileSystem::keep_aside(from, to);
    ++kept_aside;
  }
  std::string read(const fs::path& path) override {
    if (!refuse_read.empty() && path.filename() == refuse_read)
      state_internal::throw_unreadable(path, refuse_read_errno);
    return StateFileSystem::read(path);
  }
  std::vector<std::string> renamed_names() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& p : renamed_targets) out.push_back(p.filename().string());
    return out;
  }
  void reset_counts() {
    renames = 0;
    opens = 0;
    std::lock_guard lk(mu);
    renamed_targets.clear();
  }
};

// A fresh working folder for one test; the previous one is restored after.
class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    std::string tmpl = (fs::temp_directory_path() / "qm_state_XXXXXX").string();
    dir_ = fs::path(::mkdtemp(tmpl.data()));
    fs::current_path(dir_);
  }
  void TearDown() override {
    platform::run_until_complete(StateStore::close_all());
    fs::current_path(old_cwd_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir() const { return dir_; }

 private:
  fs::path old_cwd_;
  fs::path dir_;
};

// Waits on the loop until `pred` holds; fails the test after `bound`. Polls
// on real time, whatever clock is installed.
inline platform::Task<void> wait_until(std::function<bool()> pred,
                                       std::chrono::milliseconds bound = std::chrono::milliseconds(10000)) {
  auto polling = platform::testing::poll_until(std::move(pred), bound);
  if (!co_await std::move(polling)) ADD_FAILURE() << "condition not reached";
}

inline const char* kEmptyDocument = R"({
    "timestamps": {},
    "managed_positions": {},
    "meta": {}
})";

}  // namespace quillmoor::app::state_testing
