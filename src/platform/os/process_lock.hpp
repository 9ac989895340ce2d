#pragma once
// Files and folders that one process at a time may hold, for the whole of its
// life.
#include <sys/types.h>

#include <filesystem>

namespace quillmoor::platform::os {

struct ProcessLock {
  enum class Outcome {
    held,       // this process holds it now, until it ends
    taken,      // another process holds it: `holder` names it (0 when unknown)
    failed,     // the file cannot be opened or locked: `error` is the errno
  };
  Outcome outcome = Outcome::held;
  pid_t holder = 0;
  int error = 0;
  // The device and inode of what is locked (held), or of the folder another
  // process holds (taken, folders only).
  dev_t device = 0;
  ino_t inode = 0;
};

// Takes the exclusive lock of the file `path` (created, mode 0600, when
// missing) for the rest of the process's life: the descriptor stays open and
// is never closed, so that any end of the process, a kill included, lets go
// of it, and a process started from this one does not inherit it. Never
// waits for the lock. Nothing in the process may open the file again (a
// close of any descriptor of it would let go of the lock).
ProcessLock lock_for_process_life(const std::filesystem::path& path);

// Takes the exclusive lock of the folder `dir` itself (not of a file in it)
// for the rest of the process's life, as lock_for_process_life does: a lock
// that no file in the folder can take away, whatever name the folder is
// reached by (a link, "..", a bind mount). Never waits. `dir` must be a
// folder (ENOTDIR otherwise); a second lock of a folder this process holds
// already is refused as taken by this process, so the caller keeps track of
// what it holds.
ProcessLock lock_folder_for_process_life(const std::filesystem::path& dir);

// The process that holds the folder `dir` as lock_folder_for_process_life
// takes it, as the kernel lists its locks; 0 when none is listed (or `dir`
// is no folder). Only looks: takes nothing.
pid_t folder_lock_holder(const std::filesystem::path& dir);

}  // namespace quillmoor::platform::os
