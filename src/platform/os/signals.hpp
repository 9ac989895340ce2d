#pragma once
// The stop signals on Linux, in place of the console's control events: SIGINT
// (Ctrl+C, or a stop request sent by another program), SIGTERM (a stop
// request) and SIGHUP (the terminal was closed). They are blocked in every
// thread and taken by one thread that waits for them, so a stop is handled
// whatever the other threads are doing.
#include <functional>

namespace quillmoor::platform::os {

struct StopSignal {
  int signo = 0;
  // SIGINT typed at the terminal (the terminal driver sent it) rather than
  // sent by a program.
  bool from_terminal = false;
};

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread. Called first thing
// in main, before any thread exists, so that every thread started afterwards
// inherits the mask and none of them is interrupted by these signals.
void block_stop_signals();

// Starts the one background thread that waits for the blocked stop signals
// (those already pending included) and calls `on_signal` for each, on that
// thread, one after the other. The thread runs for the life of the process
// and does not keep it alive.
void start_stop_signal_thread(std::function<void(const StopSignal&)> on_signal);

}  // namespace quillmoor::platform::os
