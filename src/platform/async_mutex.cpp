#include "platform/async_mutex.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace quillmoor::platform {

namespace asio = boost::asio;

struct AsyncMutex::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool granted = false;
};

bool AsyncMutex::try_lock() {
  if (locked_) return false;
  locked_ = true;
  return true;
}

Task<void> AsyncMutex::lock() {
  if (!locked_) {
    locked_ = true;
    co_return;
  }
  auto w = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  waiters_.push_back(w);
  boost::system::error_code ec;
  co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // unlock() hands the lock over by setting `granted` before waking us, so a
  // cancellation that races with the hand-over still leaves us the owner and
  // the caller's guard releases it.
  if (w->granted) co_return;
  waiters_.remove(w);
  throw boost::system::system_error(asio::error::operation_aborted);
}

Task<AsyncMutex::Guard> AsyncMutex::scoped_lock() {
  co_await lock();
  co_return Guard(this);
}

void AsyncMutex::unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  auto w = waiters_.front();
  waiters_.pop_front();
  w->granted = true;  // ownership passes directly: locked_ stays true
  w->timer.cancel();
}

}  // namespace quillmoor::platform
