// The entry of every test binary: GoogleTest's, with one check on top. A test
// keeps its files in a temporary folder of its own: the checkout's data/
// folder is where a development build keeps the user's real settings and
// state, and the data/ of the folder the tests run in (the build tree under
// ctest, or wherever a person starts the binary) is the place a store opened
// by a relative path lands. A test after which anything new stands in either
// folder fails, naming what it left. A folder that another program holds (a
// bot running from the checkout) is that program's while it holds it: what
// appears there then (its writes, its temporary files, its lock) is its own,
// never a test's, and changes no result.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "platform/os/process_lock.hpp"
#include "quillmoor_build.hpp"

namespace {

namespace fs = std::filesystem;

class DataFolderGuard : public ::testing::EmptyTestEventListener {
 public:
  explicit DataFolderGuard(std::vector<fs::path> folders) : folders_(std::move(folders)) {}

  void OnTestStart(const ::testing::TestInfo&) override {
    held_before_ = held_by_others();
    before_ = entries(held_before_);
  }

  // GoogleTest calls the listeners' OnTestEnd in the reverse order of their
  // adding: this one runs before the result is printed, so the failure is
  // this test's.
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::set<fs::path> held = held_by_others();
    held.insert(held_before_.begin(), held_before_.end());
    std::string created;
    for (const auto& entry : entries(held))
      if (!before_.contains(entry)) created += "\n  " + entry;
    if (!created.empty())
      ADD_FAILURE() << "The test left these in a data folder it must not use (its files belong in a temporary "
                       "folder of its own):"
                    << created;
  }

 private:
  // The folders that another process holds now.
  std::set<fs::path> held_by_others() const {
    std::set<fs::path> out;
    for (const auto& folder : folders_) {
      const pid_t holder = quillmoor::platform::os::folder_lock_holder(folder);
      if (holder > 0 && holder != ::getpid()) out.insert(folder);
    }
    return out;
  }

  // Each folder itself (when it is there) and everything below it, but for
  // the folders in `skipped`.
  std::set<std::string> entries(const std::set<fs::path>& skipped) const {
    std::set<std::string> out;
    for (const auto& folder : folders_) {
      std::error_code ec;
      if (skipped.contains(folder) || !fs::is_directory(folder, ec)) continue;
      out.insert(folder.string());
      for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
           !ec && it != end; it.increment(ec))
        out.insert(it->path().string());
    }
    return out;
  }

  std::vector<fs::path> folders_;
  std::set<std::string> before_;
  std::set<fs::path> held_before_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::vector<fs::path> folders{fs::weakly_canonical(fs::path(QUILLMOOR_SOURCE_ROOT) / "data")};
  std::error_code ec;
  const fs::path here = fs::weakly_canonical(fs::current_path(ec) / "data", ec);
  if (!ec && here != folders.front()) folders.push_back(here);
  ::testing::UnitTest::GetInstance()->listeners().Append(new DataFolderGuard(std::move(folders)));
  return RUN_ALL_TESTS();
}
