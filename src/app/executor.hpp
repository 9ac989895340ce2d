#pragma once
// The one shared pool of worker threads in which all blocking work of the
// process runs (state-file writes, order-book and relayer calls).
#include <utility>

#include "platform/pool.hpp"

namespace quillmoor::app {

inline constexpr std::size_t SHARED_POOL_WORKERS = 30;
inline constexpr const char* SHARED_POOL_THREAD_PREFIX = "shared_io_worker";

// The current pool, created on first use (and again after a shutdown).
platform::WorkerPool& get_shared_executor();

// Refuses further work and empties the slot; queued work still runs. With
// `wait` the call returns when all of it has finished.
void shutdown_shared_executor(bool wait = false);

// Runs `fn` in the shared pool and answers its value on the loop. The wait is
// abandonable: a cancel resumes the caller at once and `fn` runs to its end
// with its result dropped (platform/pool.hpp says which form to use when).
template <class F>
auto run_blocking(F fn) {
  return platform::run_blocking(get_shared_executor(), std::move(fn));
}

// The same, resuming the caller only when `fn` has ended, cancelled or not:
// for callers that must see the outcome of a state-changing call.
template <class F>
auto run_blocking_to_end(F fn) {
  return platform::run_blocking_to_end(get_shared_executor(), std::move(fn));
}

}  // namespace quillmoor::app
