#pragma once
// Reading a whole regular file without blocking on what stands in its place.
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

}  // namespace quillmoor::platform
