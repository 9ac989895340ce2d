#include "platform/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace quillmoor::platform {

FileRead read_regular_file(const std::filesystem::path& path) {
  return read_regular_file(path, std::numeric_limits<std::size_t>::max() - 1);
}

FileRead read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  using Outcome = FileRead::Outcome;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {Outcome::open_failed, errno, {}};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {Outcome::stat_failed, errno, {}};
  if (!S_ISREG(st.st_mode)) return {Outcome::not_regular, 0, {}};
  if (st.st_size > 0 && static_cast<std::uintmax_t>(st.st_size) > max_bytes) return {Outcome::too_large, 0, {}};
  FileRead out;
  char buf[65536];
  for (;;) {
    // One byte past the bound tells a file that grew while it was read.
    const std::size_t room = max_bytes - out.text.size() + 1;
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, room));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {Outcome::read_failed, errno, {}};
    if (n == 0) break;
    out.text.append(buf, static_cast<std::size_t>(n));
    if (out.text.size() > max_bytes) return {Outcome::too_large, 0, {}};
  }
  return out;
}

}  // namespace quillmoor::platform
