#pragma once
// A clock that tests move by hand, and a guard that installs one.
//
// Time reads and sleeps both follow it: platform::sleep_for/sleep_seconds and
// platform::blocking_sleep_for end when the clock is advanced to or past
// their deadline (due sleeps in deadline order, an async sleep resumed on its
// loop), so a minute of back-offs runs in microseconds. Cancelling a sleeping
// task still ends its sleep at once. A test waits until the component sleeps
// (pending_sleeps() with poll_until, or run_sleeps_until below), then
// advances.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "platform/loop.hpp"
#include "platform/testing/poll.hpp"

namespace quillmoor::platform::testing {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(double wall = 1'700'000'000.0, double mono = 1000.0) : wall_(wall), mono_(mono) {}
  // Ends the sleeps still pending (as if their time had come), so that no
  // thread stays blocked on a clock that is gone.
  ~ManualClock() override { end_due(std::nullopt); }
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  double time() const override { return wall_.load(); }
  double monotonic() const override { return mono_.load(); }

  bool add_sleep(double seconds, std::weak_ptr<ClockSleep> sleep) override {
    const double length = seconds > 0 ? seconds : 0.0;
    bool at_once;
    {
      std::lock_guard lk(mu_);
      history_.push_back(seconds);
      sleeps_.emplace(std::pair{mono_.load() + length, next_++}, std::move(sleep));
      at_once = auto_advance_ || length == 0.0;
    }
    if (at_once) advance(length);
    return true;
  }

  // Moves both times forward (or back, with a negative amount); the sleeps
  // whose deadline is reached end, in deadline order (ties in start order).
  void advance(double seconds) {
    {
      std::lock_guard lk(mu_);
      wall_.store(wall_.load() + seconds);
      mono_.store(mono_.load() + seconds);
    }
    end_due(mono_.load());
  }
  // Sets the wall time alone (the monotonic time, and so the sleeps, stay).
  void set_time(double wall) { wall_.store(wall); }

  // Sleeps started and not yet ended (nor given up).
  std::size_t pending_sleeps() const {
    std::lock_guard lk(mu_);
    return static_cast<std::size_t>(std::count_if(sleeps_.begin(), sleeps_.end(),
                                                  [](const auto& e) { return !e.second.expired(); }));
  }
  // Seconds from now until the earliest pending sleep ends; none when no
  // sleep is pending.
  std::optional<double> next_sleep_in() const {
    std::lock_guard lk(mu_);
    for (const auto& [key, sleep] : sleeps_)
      if (!sleep.expired()) return key.first - mono_.load();
    return std::nullopt;
  }
  // The length of every sleep started under this clock, in start order.
  std::vector<double> sleep_history() const {
    std::lock_guard lk(mu_);
    return history_;
  }
  void clear_sleep_history() {
    std::lock_guard lk(mu_);
    history_.clear();
  }
  // On: every sleep ends as it starts, moving the clock on by its length
  // (for code that pauses on the test's own thread, where nobody else could
  // advance the clock). The lengths stay in sleep_history().
  void set_auto_advance(bool on) {
    std::lock_guard lk(mu_);
    auto_advance_ = on;
  }

 private:
  // Wakes the sleeps due at `now` (all of them without a time), in order.
  void end_due(std::optional<double> now) {
    std::vector<std::shared_ptr<ClockSleep>> due;
    {
      std::lock_guard lk(mu_);
      auto it = sleeps_.begin();
      while (it != sleeps_.end() && (!now || it->first.first <= *now)) {
        if (auto s = it->second.lock()) due.push_back(std::move(s));
        it = sleeps_.erase(it);
      }
    }
    for (auto& s : due) s->wake();
  }

  std::atomic<double> wall_;
  std::atomic<double> mono_;
  mutable std::mutex mu_;
  // (deadline, start number) -> the sleep.
  std::map<std::pair<double, std::uint64_t>, std::weak_ptr<ClockSleep>> sleeps_;
  std::uint64_t next_ = 0;
  std::vector<double> history_;
  bool auto_advance_ = false;
};

// Installs `clock` as the clock in force for its lifetime, then puts back
// the one that was in force before.
class ClockOverride {
 public:
  explicit ClockOverride(Clock& clock) : previous_(&platform::clock()) { set_clock(&clock); }
  ~ClockOverride() { set_clock(previous_); }
  ClockOverride(const ClockOverride&) = delete;
  ClockOverride& operator=(const ClockOverride&) = delete;

 private:
  Clock* previous_;
};

// Waits until `done()` holds, polling on real time for at most `bound`
// (poll_until), and meanwhile plays the part of time for the code under
// test: whenever a sleep that ends within `longest` seconds is pending,
// `at_sleep(length)` runs (the component is inside its sleep then) and the
// clock advances to that sleep's end. A longer sleep, such as a 30 s bound,
// is left to the test. Answers false on the bound.
inline Task<bool> run_sleeps_until(ManualClock& clock, std::function<bool()> done,
                                   std::function<void(double)> at_sleep = {},
                                   std::chrono::milliseconds bound = std::chrono::seconds(10),
                                   double longest = std::numeric_limits<double>::infinity()) {
  auto polling = poll_until(
      [&] {
        if (done()) return true;
        if (auto in = clock.next_sleep_in(); in && *in <= longest) {
          if (at_sleep) at_sleep(*in);
          clock.advance(std::max(*in, 0.0));
        }
        return false;
      },
      bound);
  co_return co_await std::move(polling);
}

}  // namespace quillmoor::platform::testing
