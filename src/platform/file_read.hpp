#pragma once
// Reading a whole regular file without blocking on what stands in its place,
// and never more of it than its reader can use.
#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quillmoor::platform {

struct FileRead {
  enum class Outcome {
    read,         // `text` holds the file
    open_failed,  // `error` holds the errno of each failure
    stat_failed,
    not_regular,  // a folder, a FIFO, a device
    read_failed,
    too_large,    // more than the bound; `error` is EFBIG, `size` what was seen
  };
  Outcome outcome = Outcome::read;
  int error = 0;
  std::string text;
  // too_large: the file's size as it stood, or the bytes read when it grew
  // past the bound while being read.
  std::size_t size = 0;
};

// Opens `path` without blocking (so that a FIFO put in the file's place
// cannot hang the reader; nothing changes for a regular file), checks that
// what it opened is a regular file of at most `max_bytes` and reads it to its
// end, never more than `max_bytes` (a file that grows past the bound while it
// is read is refused too). Never throws for a file-system failure: the
// outcome says which step failed.
//
// `on_read`, when given, is called once the whole file is read, with the
// descriptor it was read from still open, what fstat said of it and its
// text, so that its mode can be checked and mended on the very file that was
// read (never on whatever the path names a moment later). What it throws
// passes on.
using FileReadHook = std::function<void(int fd, const struct stat& st, std::string_view text)>;
FileRead read_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                           const FileReadHook& on_read = {});

}  // namespace quillmoor::platform
