#include "app/executor.hpp"

#include <mutex>
#include <vector>

#include "platform/log/log.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define QUILLMOOR_KEEP_ALIVE(p) __lsan_ignore_object(p)
#else
#define QUILLMOOR_KEEP_ALIVE(p) ((void)(p))
#endif

namespace quillmoor::app {

namespace {
std::mutex g_mu;
platform::WorkerPool* g_pool = nullptr;
// Pools that were shut down without waiting are kept, never destroyed: a
// thread of the stop path may still be handing them work as the process ends.
std::vector<platform::WorkerPool*> g_retired;

platform::Logger& executor_log() { return platform::get_logger("app.executor"); }
}  // namespace

platform::WorkerPool& get_shared_executor() {
  std::lock_guard lk(g_mu);
  if (g_pool) return *g_pool;
  g_pool = new platform::WorkerPool(SHARED_POOL_WORKERS, SHARED_POOL_THREAD_PREFIX);
  executor_log().debug("Initialized shared ThreadPoolExecutor with 30 workers.");
  return *g_pool;
}

void shutdown_shared_executor(bool wait) {
  platform::WorkerPool* pool;
  {
    std::lock_guard lk(g_mu);
    pool = g_pool;
    if (!pool) return;
    g_pool = nullptr;
    g_retired.push_back(pool);
  }
  // Kept on purpose: the leak checker is told so about exactly this pool.
  QUILLMOOR_KEEP_ALIVE(pool);
  executor_log().debug("Shutting down shared ThreadPoolExecutor (wait={})...", wait);
  pool->shutdown(wait);
  executor_log().debug("Shared ThreadPoolExecutor shut down.");
}

}  // namespace quillmoor::app
