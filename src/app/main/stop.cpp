// The once-only stop of the process tree, and the stop signals.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <utility>

#include "app/executor.hpp"
#include "app/main/main.hpp"
#include "app/state/state.hpp"
#include "platform/loop.hpp"
#include "platform/os/process.hpp"
#include "platform/os/signals.hpp"

namespace quillmoor::app {

namespace {

// Set by the first stop; never reset (but by tests).
std::atomic<bool> _shutdown_requested{false};
// Whether the main thread is running the event loop.
std::atomic<bool> loop_served{false};

constexpr auto STATE_FLUSH_BOUND = std::chrono::milliseconds(5000);

std::mutex& exit_hook_mutex() {
  static std::mutex m;
  return m;
}
std::function<void(int)>& exit_hook() {
  static std::function<void(int)> hook;
  return hook;
}

// What the state stores hold and have not written yet goes to disk: through
// the event loop while it runs (at most 5 s), at once on the loop's own
// thread. Before the loop runs no store is open.
void flush_state_stores() {
  if (!platform::in_loop_thread() && !loop_served.load()) return;
  StateStore::close_all_blocking(STATE_FLUSH_BOUND);
}

void print_line(const char* line) {
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

ServingLoop::ServingLoop() { loop_served.store(true); }
ServingLoop::~ServingLoop() { loop_served.store(false); }

void _request_process_tree_kill() { platform::os::kill_descendants(::getpid()); }

void _terminate_process_tree_now(int exit_code) {
  // A test-and-set that a second request (from any thread, or re-entered on
  // the same one) passes at once.
  if (_shutdown_requested.exchange(true)) return;
  try {
    _request_process_tree_kill();
  } catch (...) {
  }
  // The stores are written before the exit: a position just opened, the
  // decision log and the paper account are not lost. Writes are atomic, so a
  // flush cut short by the bound truncates nothing.
  try {
    flush_state_stores();
  } catch (...) {
  }
  try {
    shutdown_shared_executor(false);
  } catch (...) {
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::function<void(int)> hook;
  {
    std::lock_guard lk(exit_hook_mutex());
    hook = exit_hook();
  }
  if (hook) {
    hook(exit_code);
    return;
  }
  std::_Exit(exit_code);
}

void _install_signal_shutdown_handler() {
  platform::os::start_stop_signal_thread([](const platform::os::StopSignal& sig) {
    if (sig.signo == SIGINT) {
      print_line(sig.from_terminal ? "Ctrl+C received. Stopping the full bot process tree..."
                                   : "Stop signal received. Stopping the full bot process tree...");
    } else if (sig.signo == SIGTERM) {
      print_line("Stop signal received. Stopping the full bot process tree...");
    }
    // SIGHUP: the terminal is gone, there is nobody to tell.
    _terminate_process_tree_now(128 + sig.signo);
  });
}

namespace main_testing {

void set_exit_hook(std::function<void(int)> hook) {
  std::lock_guard lk(exit_hook_mutex());
  exit_hook() = std::move(hook);
}

void reset_stop() { _shutdown_requested.store(false); }

}  // namespace main_testing

}  // namespace quillmoor::app
