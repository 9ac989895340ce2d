#pragma once
// A child process that holds a data folder's lock until it is killed: the
// other program a test needs beside it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/os/process_lock.hpp"

namespace quillmoor::platform::testing {

class FolderHolder {
 public:
  // Forks the child and waits until it says whether it took `folder`.
  explicit FolderHolder(const std::filesystem::path& folder) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const char said = os::lock_folder_for_process_life(folder).outcome == os::ProcessLock::Outcome::held ? 'y' : 'n';
      (void)!::write(ready[1], &said, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char said = 0;
    held_ = pid_ > 0 && ::read(ready[0], &said, 1) == 1 && said == 'y';
    ::close(ready[0]);
  }
  FolderHolder(const FolderHolder&) = delete;
  FolderHolder& operator=(const FolderHolder&) = delete;
  // Ended on every way out of the test: a child left behind holds the test's
  // output open and the runner would wait for it.
  ~FolderHolder() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  // Whether the child holds the folder.
  bool held() const { return held_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

}  // namespace quillmoor::platform::testing
