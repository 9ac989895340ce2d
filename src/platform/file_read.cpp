#include "platform/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace quillmoor::platform {

FileRead read_regular_file(const std::filesystem::path& path) {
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
  FileRead out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {Outcome::read_failed, errno, {}};
    if (n == 0) break;
    out.text.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace quillmoor::platform
