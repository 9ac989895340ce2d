#pragma once
// Test support: runs an operation on the loop while the test clock moves on
// by itself, for code that reads the time and pauses between polls, retries
// or cycles. At every turn of the loop the clock moves `step` seconds on and
// `at_turn` runs (it may change what the code under test will see next).
// The clock moves only while the operation runs; its end stops the driver.
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <memory>
#include <type_traits>
#include <utility>

#include "platform/loop.hpp"
#include "platform/task.hpp"
#include "platform/tasks.hpp"
#include "platform/testing/manual_clock.hpp"

namespace quillmoor::app::testing {

template <class T>
T run_clocked(platform::testing::ManualClock& clock, platform::Task<T> op, std::function<void()> at_turn = {},
              double step = 0.05) {
  namespace asio = boost::asio;
  auto done = std::make_shared<bool>(false);
  auto driver = [](std::shared_ptr<bool> done, platform::testing::ManualClock* clock, std::function<void()> at_turn,
                   double step) -> platform::Task<void> {
    while (!*done) {
      clock->advance(step);
      if (at_turn) at_turn();
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  };
  platform::TaskRegistry tasks;
  tasks.spawn("test clock", driver(done, &clock, std::move(at_turn), step));
  // The driver ends at its next turn once the operation has ended.
  auto finish = [&] {
    *done = true;
    platform::run_until_complete(tasks.wait_all(std::chrono::seconds(10)));
  };
  if constexpr (std::is_void_v<T>) {
    try {
      platform::run_until_complete(std::move(op));
    } catch (...) {
      finish();
      throw;
    }
    finish();
  } else {
    std::optional<T> out;
    try {
      out.emplace(platform::run_until_complete(std::move(op)));
    } catch (...) {
      finish();
      throw;
    }
    finish();
    return std::move(*out);
  }
}

// Runs the loop, and the tasks on it, until `done` holds, the clock moving on
// as in run_clocked.
inline void run_clocked_until(platform::testing::ManualClock& clock, std::function<bool()> done,
                              std::function<void()> at_turn = {}, double step = 0.05) {
  auto waiting = [](std::function<bool()> done) -> platform::Task<void> {
    while (!done())
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  };
  run_clocked(clock, waiting(std::move(done)), std::move(at_turn), step);
}

}  // namespace quillmoor::app::testing
