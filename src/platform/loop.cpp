#include "platform/loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cmath>
#include <memory>

namespace quillmoor::platform {

namespace asio = boost::asio;

namespace {
thread_local bool t_in_loop = false;
}

boost::asio::io_context& loop() {
  static boost::asio::io_context ctx{1};
  return ctx;
}

bool in_loop_thread() { return t_in_loop; }

LoopThreadMark::LoopThreadMark() : previous_(t_in_loop) { t_in_loop = true; }
LoopThreadMark::~LoopThreadMark() { t_in_loop = previous_; }

void run_loop() {
  LoopThreadMark mark;
  loop().restart();
  loop().run();
}

namespace detail {
void run_task_to_end(Task<void> task) {
  std::exception_ptr error;
  bool done = false;
  auto& ctx = loop();
  ctx.restart();
  boost::asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  {
    LoopThreadMark mark;
    while (!done && ctx.run_one() > 0) {
    }
  }
  if (error) std::rethrow_exception(error);
}
}  // namespace detail

bool is_cancellation(const std::exception& e) {
  if (auto* se = dynamic_cast<const boost::system::system_error*>(&e)) {
    return se->code() == boost::asio::error::operation_aborted;
  }
  // A race (`a || b`) whose every branch failed, as both do when the racing
  // task is cancelled, throws the first branch's error wrapped.
  if (auto* me = dynamic_cast<const asio::multiple_exceptions*>(&e)) return is_cancellation(me->first_exception());
  return false;
}

bool is_cancellation(std::exception_ptr e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return is_cancellation(ex);
  } catch (...) {
    return false;
  }
}

namespace {

// A sleep on a clock that ends sleeps itself. The clock's wake posts to the
// loop, which ends the wait on the timer; the timer's own cancellation
// (through the awaiting task) ends it as a cancel.
struct LoopSleep final : ClockSleep, std::enable_shared_from_this<LoopSleep> {
  explicit LoopSleep(const asio::any_io_executor& ex) : ex(ex) {}
  void wake() override {
    asio::post(ex, [self = shared_from_this()] {
      self->woken = true;
      if (self->timer) self->timer->cancel();
    });
  }
  asio::any_io_executor ex;
  // Loop thread only: the timer while its sleep waits, and whether the clock
  // ended the sleep.
  asio::steady_timer* timer = nullptr;
  bool woken = false;
};

}  // namespace

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  auto ex = co_await asio::this_coro::executor;
  auto sleep = std::make_shared<LoopSleep>(ex);
  asio::steady_timer timer(ex, asio::steady_timer::time_point::max());
  sleep->timer = &timer;
  struct Detach {
    LoopSleep* s;
    ~Detach() { s->timer = nullptr; }
  } detach{sleep.get()};
  if (!clock().add_sleep(std::chrono::duration<double>(d).count(), sleep)) {
    timer.expires_after(d);
    co_await timer.async_wait(asio::use_awaitable);
    co_return;
  }
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!sleep->woken) throw boost::system::system_error(asio::error::operation_aborted);
}

Task<void> sleep_seconds(double seconds) { co_await sleep_for(to_duration(seconds)); }

Task<void> real_sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<void> real_sleep_seconds(double seconds) { co_await real_sleep_for(to_duration(seconds)); }

}  // namespace quillmoor::platform
