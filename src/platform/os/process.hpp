#pragma once
// The process tree on Linux: finding and ending the processes started from a
// given process, for the program's stop. Processes are read from /proc.
#include <sys/types.h>

#include <cstddef>
#include <vector>

namespace quillmoor::platform::os {

// The living processes descended from `root` (children, their children, ...),
// parents before their children; `root` itself is not among them. Processes
// that have ended but are not yet collected by their parent are left out.
std::vector<pid_t> descendant_pids(pid_t root);

// Ends every process descended from `root` at once (SIGKILL), `root` itself
// excepted. The tree is first frozen (SIGSTOP, parents first) so that no
// process escapes by starting another meanwhile, and each signal is sent
// only to the process that was found, never to one that took its id after it
// ended. Waits for nothing. Answers how many processes were sent the kill.
std::size_t kill_descendants(pid_t root);

}  // namespace quillmoor::platform::os
