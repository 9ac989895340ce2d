#pragma once
// Test support: records the lines of chosen loggers (debug included) while
// alive; recorded lines do not reach the console.
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log/log.hpp"

namespace quillmoor::app::testing {

class NamedLogCapture {
 public:
  struct Line {
    std::string logger;
    int level;
    std::string message;
  };

  explicit NamedLogCapture(std::vector<std::string> loggers) : loggers_(std::move(loggers)) {
    active() = this;
    for (auto& name : loggers_) {
      install(name);
      platform::get_logger(name).set_level(platform::Level::DEBUG);
    }
  }
  ~NamedLogCapture() {
    active() = nullptr;
    for (auto& name : loggers_) platform::get_logger(name).clear_level();
  }
  NamedLogCapture(const NamedLogCapture&) = delete;
  NamedLogCapture& operator=(const NamedLogCapture&) = delete;

  std::vector<Line> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // The messages at `level` (10 debug, 20 info, 30 warning, 40 error).
  std::vector<std::string> messages(int level) const {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.level == level) out.push_back(l.message);
    return out;
  }
  // Every message of every level, one per line.
  std::string all_text() const {
    std::string out;
    for (auto& l : lines()) out += l.message + "\n";
    return out;
  }
  void clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }

 private:
  // Records into the active capture only when it asked for this filter's
  // logger (filters stay for the process, so a logger another capture asked
  // for earlier passes its lines on).
  struct Filter : platform::Filter {
    explicit Filter(std::string logger) : logger(std::move(logger)) {}
    bool filter(platform::LogRecord& r) override {
      NamedLogCapture* c = active().load();
      if (!c || std::find(c->loggers_.begin(), c->loggers_.end(), logger) == c->loggers_.end()) return true;
      std::lock_guard lk(c->mu_);
      c->lines_.push_back({r.name, r.levelno, r.message()});
      return false;
    }
    const std::string logger;
  };
  static std::atomic<NamedLogCapture*>& active() {
    static std::atomic<NamedLogCapture*> a{nullptr};
    return a;
  }
  // One filter per logger for the life of the process.
  static void install(const std::string& name) {
    static std::mutex m;
    static std::map<std::string, bool> done;
    std::lock_guard lk(m);
    if (done[name]) return;
    platform::get_logger(name).add_filter(std::make_shared<Filter>(name));
    done[name] = true;
  }

  std::vector<std::string> loggers_;
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

}  // namespace quillmoor::app::testing
