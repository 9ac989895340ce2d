/*
 * Reads a file whole through one descriptor: open, check with fstat, then read in chunks up to the
 * bound. Checking the descriptor and not the path ties the checks to the very file that is read.
 */
#include "platform/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

namespace quillmoor::platform {

FileRead read_regular_file(const std::filesystem::path& path, std::size_t max_bytes, const FileReadHook& on_read) {
  using Outcome = FileRead::Outcome;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {Outcome::open_failed, errno, {}};
  // Closes the descriptor on each way out, also when on_read throws. A returned errno is copied
  // before this runs.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {Outcome::stat_failed, errno, {}};
  if (!S_ISREG(st.st_mode)) return {Outcome::not_regular, 0, {}};
  const auto size = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
  if (size > max_bytes) return {Outcome::too_large, EFBIG, {}, size};
  FileRead out;
  out.text.reserve(size);
  char buf[65536];
  for (;;) {
    // One byte past the bound at most: enough to tell that the file grew past it.
    const std::size_t room = max_bytes - std::min(max_bytes, out.text.size()) + 1;
    // With a bound of 10 and 10 bytes held, room is 1: a read of 0 ends the file, one more byte
    // makes 11 and refuses it.
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, room));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {Outcome::read_failed, errno, {}};
    if (n == 0) break;
    out.text.append(buf, static_cast<std::size_t>(n));
    if (out.text.size() > max_bytes) return {Outcome::too_large, EFBIG, {}, out.text.size()};
  }
  if (on_read) on_read(fd, st, out.text);
  return out;
}

}  // namespace quillmoor::platform
