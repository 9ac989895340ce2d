// The lock of a file for a process's life: one holder at a time, named to
// the process it refuses, and let go by any end of the holder, a kill too.
#include "platform/os/process_lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/testing/temp_dir.hpp"

namespace quillmoor::platform::os {
namespace {

using Outcome = ProcessLock::Outcome;

TEST(ProcessLock, OneHolderNamedToOthersAndLetGoByAKill) {
  testing::TempDir dir;
  const auto file = dir / "state.lock";
  // The holder: a child that takes the lock, says so and waits to be killed.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    const bool held = lock_for_process_life(file).outcome == Outcome::held;
    const char said = held ? 'y' : 'n';
    (void)!::write(ready[1], &said, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char said = 0;
  ASSERT_EQ(::read(ready[0], &said, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(said, 'y');

  const ProcessLock refused = lock_for_process_life(file);
  EXPECT_EQ(refused.outcome, Outcome::taken);
  EXPECT_EQ(refused.holder, holder);

  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_EQ(lock_for_process_life(file).outcome, Outcome::held);

  const ProcessLock unreachable = lock_for_process_life(dir / "no-such-folder" / "lock");
  EXPECT_EQ(unreachable.outcome, Outcome::failed);
  EXPECT_EQ(unreachable.error, ENOENT);
}

}  // namespace
}  // namespace quillmoor::platform::os
