#pragma once
// A fixed pool of worker threads for blocking work, and run_blocking() to use
// it from a coroutine without blocking the event loop.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/task.hpp"

namespace quillmoor::platform {

// Raised when work is handed to a pool that has been shut down.
class PoolShutdownError : public std::runtime_error {
 public:
  PoolShutdownError() : std::runtime_error("cannot schedule new work after shutdown") {}
};

class WorkerPool {
 public:
  using Job = std::function<void()>;

  // Workers start on demand, up to `max_workers`; each thread is named
  // `thread_name_prefix` + "_" + its index (cut to the 15 characters Linux keeps).
  WorkerPool(std::size_t max_workers, std::string thread_name_prefix);
  // Shuts down and waits, unless a shutdown already happened.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a job. Throws PoolShutdownError after shutdown.
  void submit(Job job);
  // Like submit, answering false instead of throwing.
  bool try_submit(Job job);

  // Refuses further work. Queued and running work is never cancelled: with
  // `wait` the call returns when all of it has finished, otherwise at once
  // while the workers finish it.
  void shutdown(bool wait);

  bool is_shutdown() const;
  std::size_t max_workers() const { return max_workers_; }
  std::size_t thread_count() const;
  const std::string& thread_name_prefix() const { return prefix_; }

 private:
  struct State;
  void start_worker_locked();
  std::size_t max_workers_;
  std::string prefix_;
  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

namespace detail {
// Runs `job` on `pool` and resumes the awaiting coroutine on its own executor;
// an exception thrown by the job is rethrown there.
Task<void> run_on_pool(WorkerPool& pool, std::function<void()> job);
}  // namespace detail

// Runs `fn` on `pool`, answering its value (or rethrowing its exception) on
// the loop. The awaiting task is not interrupted by cancellation: blocking work
// cannot be abandoned halfway, so the task resumes when `fn` returns.
template <class F>
auto run_blocking(WorkerPool& pool, F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await detail::run_on_pool(pool, [&fn] { fn(); });
  } else {
    std::optional<R> out;
    co_await detail::run_on_pool(pool, [&fn, &out] { out.emplace(fn()); });
    co_return std::move(*out);
  }
}

}  // namespace quillmoor::platform
