#pragma once
// A clock that tests move by hand, and a guard that installs one.
#include <atomic>

#include "platform/clock.hpp"

namespace quillmoor::platform::testing {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(double wall = 1'700'000'000.0, double mono = 1000.0) : wall_(wall), mono_(mono) {}
  double time() const override { return wall_.load(); }
  double monotonic() const override { return mono_.load(); }
  // Moves both times forward (or back, with a negative amount).
  void advance(double seconds) {
    wall_.fetch_add(seconds);
    mono_.fetch_add(seconds);
  }
  // Sets the wall time alone (the monotonic time stays).
  void set_time(double wall) { wall_.store(wall); }

 private:
  std::atomic<double> wall_;
  std::atomic<double> mono_;
};

// Installs `clock` as the clock in force for its lifetime.
class ClockOverride {
 public:
  explicit ClockOverride(Clock& clock) { set_clock(&clock); }
  ~ClockOverride() { set_clock(nullptr); }
  ClockOverride(const ClockOverride&) = delete;
  ClockOverride& operator=(const ClockOverride&) = delete;
};

}  // namespace quillmoor::platform::testing
