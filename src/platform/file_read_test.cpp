// Reading a small file whole: a regular file within its bound, refused at
// once when anything else stands in its place or it is too large.
#include "platform/file_read.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/testing/temp_dir.hpp"

namespace quillmoor::platform {
namespace {

namespace fs = std::filesystem;
using Outcome = FileRead::Outcome;

TEST(ReadRegularFile, ReadsWithinItsBoundAndRefusesAtOnceWhatItCannotUse) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::function<fs::path()> arrange;
    std::size_t bound;
    Outcome outcome;
    int error;
    std::string text;
    std::size_t size;
  };
  const Case cases[] = {
      {"a file of the bound's size", [&] { return dir.write("ten", "0123456789"); }, 10, Outcome::read, 0,
       "0123456789", 0},
      {"an empty file", [&] { return dir.write("empty", ""); }, 10, Outcome::read, 0, "", 0},
      {"one byte past the bound", [&] { return dir.write("eleven", "0123456789a"); }, 10, Outcome::too_large,
       EFBIG, "", 11},
      // Sparse: refused by its size, before a byte is read.
      {"a huge sparse file",
       [&] {
         const fs::path p = dir.write("huge", "");
         fs::resize_file(p, std::uintmax_t{1} << 33);
         return p;
       },
       std::size_t{1} << 20, Outcome::too_large, EFBIG, "", std::size_t{1} << 33},
      // A file whose size says 0 and that holds more: the read stops at the bound.
      {"a file that holds more than its size says", [] { return fs::path("/proc/self/status"); }, 16,
       Outcome::too_large, EFBIG, "", 17},
      // Nobody writes to it: an open that waited for a writer would hang here.
      {"a FIFO",
       [&] {
         const fs::path p = dir / "fifo";
         EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
         return p;
       },
       10, Outcome::not_regular, 0, "", 0},
      {"a link to /dev/zero",
       [&] {
         const fs::path p = dir / "zero";
         fs::create_symlink("/dev/zero", p);
         return p;
       },
       10, Outcome::not_regular, 0, "", 0},
      {"a folder", [&] { return dir.path(); }, 10, Outcome::not_regular, 0, "", 0},
      {"nothing there", [&] { return dir / "missing"; }, 10, Outcome::open_failed, ENOENT, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FileRead read = read_regular_file(c.arrange(), c.bound);
    EXPECT_EQ(read.outcome, c.outcome);
    EXPECT_EQ(read.error, c.error);
    EXPECT_EQ(read.text, c.text);
    EXPECT_EQ(read.size, c.size);
  }
}

}  // namespace
}  // namespace quillmoor::platform
