// The lock of a file, or of a folder, for a process's life: one holder at a
// time, named to the process it refuses, and let go by any end of the holder,
// a kill too; the holder of a folder can be asked without taking it.
#include "platform/os/process_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/testing/folder_holder.hpp"
#include "platform/testing/temp_dir.hpp"

namespace quillmoor::platform::os {
namespace {

using Outcome = ProcessLock::Outcome;

TEST(ProcessLock, OneHolderNamedToOthersAndLetGoByAKill) {
  testing::TempDir dir;
  const auto file = dir / "state.lock";
  testing::LockHolder child([&] { return lock_for_process_life(file).outcome == Outcome::held; });
  const pid_t holder = child.pid();
  ASSERT_GT(holder, 0);
  EXPECT_TRUE(child.held());

  const ProcessLock refused = lock_for_process_life(file);
  EXPECT_EQ(refused.outcome, Outcome::taken);
  EXPECT_EQ(refused.holder, holder);

  child.end();
  EXPECT_EQ(lock_for_process_life(file).outcome, Outcome::held);

  const ProcessLock unreachable = lock_for_process_life(dir / "no-such-folder" / "lock");
  EXPECT_EQ(unreachable.outcome, Outcome::failed);
  EXPECT_EQ(unreachable.error, ENOENT);
}

// The lock of the folder itself: no file in it can be removed or renamed to
// let a second holder in, every name of the folder reaches the one lock, and
// the refusal names the holder.
TEST(FolderLock, OneHolderWhateverTheFolderIsCalledNamedToOthersAndLetGoByAKill) {
  testing::TempDir dir;
  const auto folder = dir / "data";
  std::filesystem::create_directory(folder);
  std::ofstream(folder / "state.json") << "{}";
  EXPECT_EQ(folder_lock_holder(folder), 0);  // nobody holds it yet
  testing::FolderHolder child(folder);
  const pid_t holder = child.pid();
  ASSERT_GT(holder, 0);
  EXPECT_TRUE(child.held());

  std::filesystem::remove(folder / "state.json");
  std::filesystem::create_directory_symlink(folder, dir / "link");
  for (const auto& name : {folder, dir / "link", dir / "data" / ".." / "data"}) {
    SCOPED_TRACE(name.string());
    const ProcessLock refused = lock_folder_for_process_life(name);
    EXPECT_EQ(refused.outcome, Outcome::taken);
    EXPECT_EQ(refused.holder, holder);
    EXPECT_EQ(folder_lock_holder(name), holder);  // asked without taking it
  }

  child.end();
  const ProcessLock held = lock_folder_for_process_life(dir / "link");
  ASSERT_EQ(held.outcome, Outcome::held);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(held.device, st.st_dev);
  EXPECT_EQ(held.inode, st.st_ino);
  // This process holds it now: another lock of it is refused as this process's.
  EXPECT_EQ(lock_folder_for_process_life(folder).holder, ::getpid());
  EXPECT_EQ(folder_lock_holder(folder), ::getpid());

  std::ofstream(dir / "file") << "x";
  EXPECT_EQ(lock_folder_for_process_life(dir / "file").error, ENOTDIR);
  EXPECT_EQ(lock_folder_for_process_life(dir / "missing").error, ENOENT);
  EXPECT_EQ(folder_lock_holder(dir / "file"), 0);
  EXPECT_EQ(folder_lock_holder(dir / "missing"), 0);
}

}  // namespace
}  // namespace quillmoor::platform::os
