// The process tree: a child and its child are found and killed; a process
// that left the tree (its parent ended) is no longer ours and survives.
#include "platform/os/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace quillmoor::platform::os {
namespace {

// Whether `pid` has ended (gone, or ended and waiting to be collected).
bool has_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close == std::string::npos || text[close + 2] == 'Z' || text[close + 2] == 'X';
}

bool ends_soon(pid_t pid) {
  for (int i = 0; i < 5000 && !has_ended(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return has_ended(pid);
}

// Forks a child that forks a process of its own; answers (child, its child).
// With `orphan`, the child ends at once and leaves its child to another parent.
std::pair<pid_t, pid_t> fork_pair(bool orphan) {
  int fds[2];
  if (::pipe(fds) != 0) return {-1, -1};
  const pid_t child = ::fork();
  if (child == 0) {
    const pid_t grand = ::fork();
    if (grand == 0)
      for (;;) ::pause();
    (void)!::write(fds[1], &grand, sizeof grand);
    if (orphan) ::_exit(0);
    for (;;) ::pause();
  }
  pid_t grand = -1;
  (void)!::read(fds[0], &grand, sizeof grand);
  ::close(fds[0]);
  ::close(fds[1]);
  return {child, grand};
}

TEST(ProcessTree, DescendantsAreFoundParentsFirstAndKilled) {
  auto [child, grand] = fork_pair(false);
  ASSERT_GT(grand, 0);
  const auto found = descendant_pids(::getpid());
  ASSERT_EQ(found, (std::vector<pid_t>{child, grand}));

  EXPECT_EQ(kill_descendants(::getpid()), 2u);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(ends_soon(grand));
  EXPECT_TRUE(descendant_pids(::getpid()).empty());
}

TEST(ProcessTree, ProcessThatLeftTheTreeIsNotKilled) {
  auto [child, orphan] = fork_pair(true);
  ASSERT_GT(orphan, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);  // the orphan's parent is gone
  EXPECT_TRUE(descendant_pids(::getpid()).empty());
  EXPECT_EQ(kill_descendants(::getpid()), 0u);
  EXPECT_FALSE(has_ended(orphan));
  ::kill(orphan, SIGKILL);
}

}  // namespace
}  // namespace quillmoor::platform::os
