#include "platform/pool.hpp"

#include <pthread.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <set>

#include "platform/log/log.hpp"
#include "platform/error.hpp"

namespace quillmoor::platform {

struct WorkerPool::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> queue;
  std::size_t idle = 0;
  bool shut = false;
};

WorkerPool::WorkerPool(std::size_t max_workers, std::string thread_name_prefix)
    : max_workers_(max_workers == 0 ? 1 : max_workers),
      prefix_(std::move(thread_name_prefix)),
      state_(std::make_shared<State>()) {}

WorkerPool::~WorkerPool() {
  bool already;
  {
    std::lock_guard lk(state_->mu);
    already = state_->shut;
  }
  if (!already) shutdown(true);
}

void WorkerPool::submit(Job job) {
  if (!try_submit(std::move(job))) throw PoolShutdownError();
}

bool WorkerPool::try_submit(Job job) {
  std::lock_guard lk(state_->mu);
  if (state_->shut) return false;
  state_->queue.push_back(std::move(job));
  if (state_->idle < state_->queue.size() && threads_.size() < max_workers_) start_worker_locked();
  state_->cv.notify_one();
  return true;
}

void WorkerPool::start_worker_locked() {
  auto st = state_;
  std::string name = prefix_ + "_" + std::to_string(threads_.size());
  threads_.emplace_back([st, name] {
    // Linux keeps 15 characters of a thread name: keep the index visible.
    std::string os_name = name;
    if (os_name.size() > 15) {
      auto idx = name.substr(name.rfind('_'));
      os_name = name.substr(0, 15 - idx.size()) + idx;
    }
    pthread_setname_np(pthread_self(), os_name.c_str());
    std::unique_lock lk(st->mu);
    for (;;) {
      ++st->idle;
      st->cv.wait(lk, [&] { return !st->queue.empty() || st->shut; });
      --st->idle;
      if (st->queue.empty()) return;  // shut down and drained
      Job job = std::move(st->queue.front());
      st->queue.pop_front();
      lk.unlock();
      try {
        job();
      } catch (...) {
        // Jobs report their own failures; the worker survives.
      }
      lk.lock();
    }
  });
}

void WorkerPool::shutdown(bool wait) {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(state_->mu);
    state_->shut = true;
    threads.swap(threads_);
  }
  state_->cv.notify_all();
  for (auto& t : threads) {
    if (wait)
      t.join();
    else
      t.detach();
  }
}

bool WorkerPool::is_shutdown() const {
  std::lock_guard lk(state_->mu);
  return state_->shut;
}

std::size_t WorkerPool::thread_count() const {
  std::lock_guard lk(state_->mu);
  return threads_.size();
}

// ---------------------------------------------------------------------------
// Waiting for a job on the loop

namespace detail {

namespace {

namespace asio = boost::asio;
using Handler = asio::any_completion_handler<void(std::exception_ptr)>;

Logger& pool_log() { return get_logger("platform.pool"); }

// What a job posts its end through. The loop's service closes it when the
// loop shuts down (at its destruction, the end of the process included):
// from then on nothing is posted, so a job that outlives the loop never
// touches it.
struct LoopGate {
  std::mutex mu;
  std::optional<asio::any_io_executor> ex;  // empty once closed

  template <class F>
  bool post(F&& f) {
    std::lock_guard lk(mu);
    if (!ex) return false;
    asio::post(*ex, std::forward<F>(f));
    return true;
  }
};

// One task waiting for a job. Touched on its loop only, and by the loop's
// shutdown (when the loop no longer runs).
struct Wait {
  // Filled in place and emptied by reset(): the handler's move assignment
  // cannot be used (in Boost 1.81 it recurses without end).
  std::optional<Handler> handler;
  asio::cancellation_slot slot;
  std::optional<asio::executor_work_guard<asio::any_io_executor>> work;  // keeps the loop running meanwhile
  bool done = false;  // resumed (or about to be): the job's end finds nothing to do
};

// The waits of one loop, so that its shutdown destroys their handlers there,
// never a worker thread later.
class PoolWaits final : public asio::execution_context::service {
 public:
  using key_type = PoolWaits;
  static inline asio::execution_context::id id;

  explicit PoolWaits(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), gate(std::make_shared<LoopGate>()) {}

  void shutdown() override {
    {
      std::lock_guard lk(gate->mu);
      gate->ex.reset();
    }
    for (auto& w : waits) {
      w->done = true;
      w->slot = {};
      w->handler.reset();
      w->work.reset();
    }
    waits.clear();
  }

  std::shared_ptr<LoopGate> gate;
  std::set<std::shared_ptr<Wait>> waits;
};

// Resumes the waiting task with `error` (empty: the job's value is ready).
void resume(PoolWaits& service, const std::shared_ptr<Wait>& w, std::exception_ptr error) {
  if (w->slot.is_connected()) w->slot.clear();
  w->work.reset();
  service.waits.erase(w);
  if (!w->handler) return;
  Handler handler(std::move(*w->handler));
  w->handler.reset();
  std::move(handler)(error);
}

void log_dropped(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    pool_log().debug("A blocking job whose wait was abandoned failed: {}", platform::error_text(e));
  } catch (...) {
    pool_log().debug("A blocking job whose wait was abandoned failed with an unknown error");
  }
}

}  // namespace

Task<void> await_job(WorkerPool& pool, std::shared_ptr<PoolJob> job, PoolWait mode) {
  auto ex = co_await asio::this_coro::executor;
  auto& service = asio::use_service<PoolWaits>(asio::query(ex, asio::execution::context));
  {
    std::lock_guard lk(service.gate->mu);
    if (!service.gate->ex) service.gate->ex.emplace(ex);
  }
  // The initiation is a named local: g++ 12 destroys a lambda temporary
  // inside a co_await expression twice.
  auto initiation = [&pool, &service, job = std::move(job), ex, mode](Handler handler) mutable {
    auto w = std::make_shared<Wait>();
    w->work.emplace(ex);
    w->handler.emplace(std::move(handler));
    service.waits.insert(w);
    if (mode == PoolWait::abandonable) {
      w->slot = asio::get_associated_cancellation_slot(*w->handler);
      if (w->slot.is_connected()) {
        std::weak_ptr<Wait> weak = w;
        w->slot.assign([weak, &service, ex](asio::cancellation_type type) {
          if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial)) ==
              asio::cancellation_type::none)
            return;
          auto w = weak.lock();
          if (!w || w->done) return;
          w->done = true;
          // Posted: the slot's handler must not clear itself.
          asio::post(ex, [w, &service] {
            resume(service, w, std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)));
          });
        });
      }
    }
    auto gate = service.gate;
    bool queued = pool.try_submit([job = std::move(job), w, gate, &service] {
      std::exception_ptr error;
      try {
        job->run();
      } catch (...) {
        error = std::current_exception();
      }
      // Refused once the loop has shut down: its waits went with it. The
      // error is handed over, not shared: this thread keeps no reference to
      // it, so its last release (and its destructor) is on the loop that
      // reads it.
      gate->post([w, error = std::move(error), &service]() mutable {
        if (w->done) {
          log_dropped(std::move(error));
          return;
        }
        w->done = true;
        resume(service, w, std::move(error));
      });
    });
    if (!queued) {
      w->done = true;
      asio::post(ex, [w, &service] { resume(service, w, std::make_exception_ptr(PoolShutdownError())); });
    }
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(initiation,
                                                                                           asio::use_awaitable);
}

}  // namespace detail
}  // namespace quillmoor::platform
