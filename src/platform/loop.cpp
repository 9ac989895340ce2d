#include "platform/loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cmath>

namespace quillmoor::platform {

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

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

std::chrono::steady_clock::duration to_duration(double seconds) {
  if (!(seconds > 0)) seconds = 0;
  if (seconds > 1e9) seconds = 1e9;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

Task<void> sleep_seconds(double seconds) { co_await sleep_for(to_duration(seconds)); }

}  // namespace quillmoor::platform
