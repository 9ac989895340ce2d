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
#include <variant>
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

// A job handed to the pool: the function and the slot for its value, owned
// by the job (shared by the worker and the awaiting task), never by the
// awaiting coroutine's frame.
class PoolJob {
 public:
  virtual ~PoolJob() = default;
  // Runs the function and keeps its value; throws what the function throws.
  virtual void run() = 0;
};

template <class F>
class PoolJobOf final : public PoolJob {
 public:
  using Result = std::invoke_result_t<F&>;
  explicit PoolJobOf(F fn) : fn_(std::move(fn)) {}
  void run() override {
    if constexpr (std::is_void_v<Result>)
      fn_();
    else
      value_.emplace(fn_());
  }
  Result take() {
    if constexpr (!std::is_void_v<Result>) return std::move(*value_);
  }

 private:
  F fn_;
  std::optional<std::conditional_t<std::is_void_v<Result>, std::monostate, Result>> value_;
};

enum class PoolWait {
  abandonable,  // a cancel resumes the awaiting task at once
  to_end,       // the awaiting task resumes only when the job has ended
};

// Queues `job` on `pool` and resumes the awaiting coroutine on its own
// executor when the job ends (rethrowing what it threw there) or, with
// `abandonable`, when the awaiting task is cancelled first.
Task<void> await_job(WorkerPool& pool, std::shared_ptr<PoolJob> job, PoolWait wait);

template <class F>
auto run_job(WorkerPool& pool, F fn, PoolWait wait) -> Task<std::invoke_result_t<F&>> {
  auto job = std::make_shared<PoolJobOf<F>>(std::move(fn));
  // A named operation: g++ 12 destroys temporaries inside a co_await
  // expression twice.
  auto waiting = await_job(pool, job, wait);
  co_await std::move(waiting);
  co_return job->take();
}

}  // namespace detail

// Runs `fn` on `pool`, answering its value (or rethrowing its exception) on
// the loop. `fn` must own what it uses (copies, shared pointers): never a
// reference into the awaiting frame, `this` of a loop object or settings.
//
// The wait is abandonable: when the awaiting task is cancelled (a stop, or a
// lost race such as `auto racing = std::move(op) || sleep_for(d)`), it
// resumes at once with the cancellation, while `fn` runs to its end on the
// pool and its result is dropped (logged at debug level when it threw). Use
// it for reads and for work whose outcome the caller can do without or
// repeat: a state write that is then written again, a credential request.
template <class F>
auto run_blocking(WorkerPool& pool, F fn) -> Task<std::invoke_result_t<F&>> {
  return detail::run_job(pool, std::move(fn), detail::PoolWait::abandonable);
}

// Like run_blocking, but the awaiting task resumes only when `fn` has ended,
// even when it was cancelled meanwhile: it gets the outcome, and the
// cancellation is raised at its next await. Use it where the caller must
// know the outcome of a state-changing call (an order post, a transaction
// submission), and never race it against a timer.
template <class F>
auto run_blocking_to_end(WorkerPool& pool, F fn) -> Task<std::invoke_result_t<F&>> {
  return detail::run_job(pool, std::move(fn), detail::PoolWait::to_end);
}

}  // namespace quillmoor::platform
