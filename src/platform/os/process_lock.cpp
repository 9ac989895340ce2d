#include "platform/os/process_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quillmoor::platform::os {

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
    if (::fcntl(fd, F_SETLK, &want) == 0) return {Outcome::held, 0, 0};  // fd stays open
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

}  // namespace quillmoor::platform::os
