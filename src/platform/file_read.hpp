#pragma once
// Reading a whole regular file without blocking on what stands in its place.
#include <cstddef>
#include <filesystem>
#include <string>

namespace quillmoor::platform {

struct FileRead {
  enum class Outcome {
    read,         // `text` holds the file
    open_failed,  // `error` holds the errno of each failure
    stat_failed,
    not_regular,  // a folder, a FIFO, a device
    read_failed,
    too_large,    // longer than the bound the caller gave
  };
  Outcome outcome = Outcome::read;
  int error = 0;
  std::string text;
};

// Opens `path` without blocking (so that a FIFO put in the file's place
// cannot hang the reader; nothing changes for a regular file), checks that
// what it opened is a regular file and reads it to its end. Never throws for
// a file-system failure: the outcome says which step failed.
FileRead read_regular_file(const std::filesystem::path& path);

// The same for a file that is at most `max_bytes` long: a longer one (by its
// size, or by what it gives while it is read) is `too_large`, and no more than
// `max_bytes` + 1 bytes of it are read.
FileRead read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace quillmoor::platform
