#include "platform/os/process_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace quillmoor::platform::os {

namespace {

// The process holding the whole-file lock of the inode (`device`, `inode`),
// as the kernel lists its locks; 0 when it is not listed or not named. Only
// read to name a holder in a refusal.
pid_t folder_lock_holder(dev_t device, ino_t inode) {
  std::ifstream locks("/proc/locks");
  char wanted[64];
  std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", major(device), minor(device),
                static_cast<unsigned long long>(inode));
  for (std::string line; std::getline(locks, line);) {
    // "1: FLOCK  ADVISORY  WRITE 4242 fe:00:1234 0 EOF"; a waiter's line has "->" after the number.
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, where;
    if (!(fields >> number >> kind)) continue;
    if (kind == "->" && !(fields >> kind)) continue;
    if (kind != "FLOCK" || !(fields >> mode >> access >> pid >> where)) continue;
    if (where != wanted) continue;
    char* end = nullptr;
    const long id = std::strtol(pid.c_str(), &end, 10);
    if (end != pid.c_str() && *end == '\0' && id > 0) return static_cast<pid_t>(id);
  }
  return 0;
}

}  // namespace

pid_t folder_lock_holder(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  return folder_lock_holder(st.st_dev, st.st_ino);
}

ProcessLock lock_for_process_life(const std::filesystem::path& path) {
  using Outcome = ProcessLock::Outcome;
  // A record lock, whose holder the kernel names to whoever is refused it.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return {Outcome::failed, 0, errno};
  // Its owner's alone, whatever the umask (it holds nothing, but sits among
  // files that do).
  (void)::fchmod(fd, 0600);
  // A holder that lets go between the refusal and the question is asked
  // about again; a few rounds settle it.
  for (int round = 0; round < 5; ++round) {
    struct flock want {};
    want.l_type = F_WRLCK;
    want.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLK, &want) == 0) {  // fd stays open
      struct stat st {};
      (void)::fstat(fd, &st);
      return {Outcome::held, 0, 0, st.st_dev, st.st_ino};
    }
    if (errno != EACCES && errno != EAGAIN) break;
    struct flock seen {};
    seen.l_type = F_WRLCK;
    seen.l_whence = SEEK_SET;
    if (::fcntl(fd, F_GETLK, &seen) != 0) break;
    if (seen.l_type != F_UNLCK) {
      ::close(fd);
      return {Outcome::taken, seen.l_pid > 0 ? seen.l_pid : 0, 0};
    }
  }
  const int err = errno;
  ::close(fd);
  return {Outcome::failed, 0, err};
}

ProcessLock lock_folder_for_process_life(const std::filesystem::path& dir) {
  using Outcome = ProcessLock::Outcome;
  // A folder opens for reading only, and a whole-file lock (unlike a record
  // lock) takes that.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {Outcome::failed, 0, errno};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return {Outcome::failed, 0, err};
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {Outcome::held, 0, 0, st.st_dev, st.st_ino};  // fd stays open
  const int err = errno;
  ::close(fd);
  if (err != EWOULDBLOCK) return {Outcome::failed, 0, err};
  return {Outcome::taken, folder_lock_holder(st.st_dev, st.st_ino), 0, st.st_dev, st.st_ino};
}

}  // namespace quillmoor::platform::os
