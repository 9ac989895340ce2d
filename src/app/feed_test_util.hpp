#pragma once
// Shared pieces of the market and user feeds' tests.
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "platform/log/log.hpp"

namespace quillmoor::app::feed_testing {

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
