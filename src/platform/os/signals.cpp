#include "platform/os/signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <thread>
#include <utility>

namespace quillmoor::platform::os {

namespace {

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void block_stop_signals() {
  const sigset_t set = stop_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void start_stop_signal_thread(std::function<void(const StopSignal&)> on_signal) {
  std::thread([handler = std::move(on_signal)] {
    pthread_setname_np(pthread_self(), "stop_signals");
    const sigset_t set = stop_signal_set();
    for (;;) {
      siginfo_t info{};
      if (sigwaitinfo(&set, &info) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The terminal driver sends the Ctrl+C of the foreground process group
      // as the kernel; kill() by a program carries the sender.
      handler(StopSignal{info.si_signo, info.si_signo == SIGINT && info.si_code == SI_KERNEL});
    }
  }).detach();
}

}  // namespace quillmoor::platform::os
