#pragma once
// Shared pieces of the market and user feeds' tests.
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "platform/log/log.hpp"
#include "platform/loop.hpp"
#include "platform/task.hpp"

namespace quillmoor::app::feed_testing {

// Polls `pred` on the loop until it holds; false after `bound` (a safety net
// against a hang, not a timing check).
inline platform::Task<bool> until(std::function<bool()> pred,
                                  std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await platform::real_sleep_for(std::chrono::milliseconds(2));
  }
  co_return true;
}

// Collects the log lines of the run as "LEVEL message"; `at_info`, when
// given, is a logger raised to INFO meanwhile.
struct LogCapture {
  struct Plain : platform::Formatter {
    std::string format(const platform::LogRecord& r) const override { return r.levelname() + " " + r.message(); }
  };
  std::ostringstream out;
  std::string raised;
  explicit LogCapture(std::string at_info = {}) : raised(std::move(at_info)) {
    auto h = std::make_shared<platform::Handler>(std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
    h->set_formatter(std::make_shared<Plain>());
    platform::clear_root_handlers();
    platform::add_root_handler(h);
    if (!raised.empty()) platform::get_logger(raised).set_level(platform::Level::INFO);
  }
  ~LogCapture() {
    platform::clear_root_handlers();
    if (!raised.empty()) platform::get_logger(raised).clear_level();
  }
  std::string text() const { return out.str(); }
};

}  // namespace quillmoor::app::feed_testing
