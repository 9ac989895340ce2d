#pragma once
// The one event loop of the process and helpers to drive it.
#include <chrono>
#include <exception>
#include <functional>
#include <optional>

#include "platform/clock.hpp"
#include "platform/task.hpp"

namespace boost::asio {
class io_context;
}

namespace quillmoor::platform {

// The process-wide io_context. Every coroutine of the program runs on it.
boost::asio::io_context& loop();

// True while run_loop() (or run_until_complete) executes on the calling thread.
bool in_loop_thread();

// Runs the loop on the calling thread until it runs out of work or is stopped.
void run_loop();

// Marks the calling thread as the loop thread for its lifetime (tests that
// drive their own io_context use it).
class LoopThreadMark {
 public:
  LoopThreadMark();
  ~LoopThreadMark();
  LoopThreadMark(const LoopThreadMark&) = delete;
  LoopThreadMark& operator=(const LoopThreadMark&) = delete;

 private:
  bool previous_;
};

namespace detail {
void run_task_to_end(Task<void> task);
}

// Spawns `task` on loop(), runs the loop until the task ends and returns its
// value or rethrows its exception. For tests and start-up code.
template <class T>
T run_until_complete(Task<T> task) {
  std::optional<T> out;
  detail::run_task_to_end([](Task<T> t, std::optional<T>& o) -> Task<void> {
    o.emplace(co_await std::move(t));
  }(std::move(task), out));
  return std::move(*out);
}

inline void run_until_complete(Task<void> task) { detail::run_task_to_end(std::move(task)); }

// Whether an exception is the cancellation of the awaiting operation (also
// when a race of operations reports it wrapped); catch blocks rethrow these
// so a cancel always reaches the task's top.
bool is_cancellation(const std::exception& e);
bool is_cancellation(std::exception_ptr e);

// Sleeps on the loop by the clock in force (clock.hpp): every pause of program
// logic (retry back-offs, poll intervals, reconnect delays) uses these, so a
// test clock ends them when it is advanced past their deadline. A
// cancellation of the awaiting task ends the sleep at once by throwing the
// cancellation error.
Task<void> sleep_for(std::chrono::steady_clock::duration d);
Task<void> sleep_seconds(double seconds);

// Sleeps on real time whatever clock is in force: for the bounds of a
// transport or a shutdown and for tests that poll. Cancellable the same way.
Task<void> real_sleep_for(std::chrono::steady_clock::duration d);
Task<void> real_sleep_seconds(double seconds);

}  // namespace quillmoor::platform
