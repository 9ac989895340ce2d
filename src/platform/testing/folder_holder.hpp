#pragma once
// A child process that holds a lock until it is killed: the other program a
// test needs beside it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/os/process_lock.hpp"

namespace quillmoor::platform::testing {

// A child that takes a lock with `take` and holds it until it is ended.
class LockHolder {
 public:
  // Forks the child and waits until it says whether `take` took the lock.
  explicit LockHolder(const std::function<bool()>& take) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const char said = take() ? 'y' : 'n';
      (void)!::write(ready[1], &said, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char said = 0;
    held_ = pid_ > 0 && ::read(ready[0], &said, 1) == 1 && said == 'y';
    ::close(ready[0]);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  // Ended on every way out of the test: a child left behind holds the test's
  // output open and the runner would wait for it.
  ~LockHolder() { end(); }

  // Kills the child and waits for its end; pid() is -1 after it.
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Whether the child holds the lock.
  bool held() const { return held_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

// A child that holds a data folder's lock.
class FolderHolder : public LockHolder {
 public:
  explicit FolderHolder(const std::filesystem::path& folder)
      : LockHolder([&folder] {
          return os::lock_folder_for_process_life(folder).outcome == os::ProcessLock::Outcome::held;
        }) {}
};

}  // namespace quillmoor::platform::testing
