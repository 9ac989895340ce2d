#include "platform/os/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace quillmoor::platform::os {

namespace {

struct ProcEntry {
  pid_t ppid = 0;
  char state = '?';
};

// The parent and state of one process from /proc/<pid>/stat; none when it is
// gone. The command name stands in parentheses and may hold anything, so the
// fields are read after the last ")".
std::optional<ProcEntry> read_proc_entry(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  const std::string text(buf, static_cast<std::size_t>(n));
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 4 >= text.size()) return std::nullopt;
  ProcEntry e;
  e.state = text[close + 2];
  e.ppid = static_cast<pid_t>(std::strtol(text.c_str() + close + 4, nullptr, 10));
  return e;
}

// Every process of the system: pid -> (parent, state).
std::map<pid_t, ProcEntry> process_table() {
  std::map<pid_t, ProcEntry> table;
  DIR* dir = ::opendir("/proc");
  if (!dir) return table;
  while (dirent* d = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(d->d_name, &end, 10);
    if (pid <= 0 || !end || *end != '\0') continue;
    if (auto e = read_proc_entry(static_cast<pid_t>(pid))) table[static_cast<pid_t>(pid)] = *e;
  }
  ::closedir(dir);
  return table;
}

bool is_gone(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

// Sends `sig` to `pid` only while it is still the child of `parent`: the
// check and the signal go through one process handle, so an id taken over by
// another process after the check is never signalled. Where process handles
// are missing, the signal goes by id after the check.
bool signal_child_of(pid_t pid, pid_t parent, int sig) {
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  auto still_child = [&] {
    auto e = read_proc_entry(pid);
    return e && e->ppid == parent && !is_gone(e->state);
  };
  if (fd < 0) return still_child() && ::kill(pid, sig) == 0;
  bool sent = false;
  if (still_child()) sent = ::syscall(SYS_pidfd_send_signal, static_cast<int>(fd), sig, nullptr, 0) == 0;
  ::close(static_cast<int>(fd));
  return sent;
}

}  // namespace

std::vector<pid_t> descendant_pids(pid_t root) {
  const auto table = process_table();
  std::multimap<pid_t, pid_t> children;
  for (const auto& [pid, e] : table)
    if (!is_gone(e.state)) children.emplace(e.ppid, pid);
  std::vector<pid_t> out;
  std::vector<pid_t> level{root};
  std::set<pid_t> seen{root};
  while (!level.empty()) {
    std::vector<pid_t> next;
    for (pid_t parent : level) {
      auto [lo, hi] = children.equal_range(parent);
      for (auto it = lo; it != hi; ++it)
        if (seen.insert(it->second).second) {
          out.push_back(it->second);
          next.push_back(it->second);
        }
    }
    level = std::move(next);
  }
  return out;
}

std::size_t kill_descendants(pid_t root) {
  // Freeze: a stopped process starts no other and collects none of its
  // children, so the tree stays as found. Scans repeat until one finds
  // nothing new (a process may have started another between two scans).
  std::map<pid_t, pid_t> frozen;  // pid -> parent
  std::vector<pid_t> order;       // as frozen: parents before their children
  for (int pass = 0; pass < 16; ++pass) {
    const auto table = process_table();
    bool fresh = false;
    for (pid_t pid : descendant_pids(root)) {
      if (frozen.count(pid)) continue;
      auto it = table.find(pid);
      if (it == table.end()) continue;
      const pid_t parent = it->second.ppid;
      if (parent != root && !frozen.count(parent)) continue;  // its parent is not held yet: next pass
      if (signal_child_of(pid, parent, SIGSTOP)) {
        frozen[pid] = parent;
        order.push_back(pid);
        fresh = true;
      }
    }
    if (!fresh) break;
  }
  // Children first: a parent that ended first would hand its children to
  // another parent before they are reached.
  std::size_t killed = 0;
  for (auto it = order.rbegin(); it != order.rend(); ++it)
    if (signal_child_of(*it, frozen[*it], SIGKILL)) ++killed;
  return killed;
}

}  // namespace quillmoor::platform::os
