#include "platform/pool.hpp"

#include <pthread.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

namespace detail {

Task<void> run_on_pool(WorkerPool& pool, std::function<void()> job) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  // The initiation is a named local: g++ 12 destroys a lambda temporary
  // inside a co_await expression twice.
  auto initiation = [&pool, &job, ex](auto handler) {
        using H = decltype(handler);
        auto h = std::make_shared<H>(std::move(handler));
        auto work = std::make_shared<asio::executor_work_guard<asio::any_io_executor>>(ex);
        bool queued = pool.try_submit([h, work, job = std::move(job)] {
          std::exception_ptr error;
          try {
            job();
          } catch (...) {
            error = std::current_exception();
          }
          asio::post(work->get_executor(), [h, work, error]() mutable {
            std::move(*h)(error);
            work->reset();
          });
        });
        if (!queued) {
          asio::post(ex, [h]() mutable { std::move(*h)(std::make_exception_ptr(PoolShutdownError())); });
        }
      };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(initiation,
                                                                                           asio::use_awaitable);
}

}  // namespace detail
}  // namespace quillmoor::platform
