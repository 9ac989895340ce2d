#pragma once
// The one injectable clock. Production code reads time and pauses only
// through it; tests install a ManualClock (platform/testing) to move it.
//
// Sleeps follow the clock in force: on the system clock they wait on real
// time; a clock that ends sleeps itself (the test clock) ends each one when it
// is moved to or past the sleep's deadline. Waits that bound a transport or a
// shutdown stay on real time (platform::real_sleep_for, loop.hpp).
#include <chrono>
#include <memory>

namespace quillmoor::platform {

// One sleep waiting on a clock that ends sleeps itself.
class ClockSleep {
 public:
  virtual ~ClockSleep() = default;
  // Called once, when the clock reaches the sleep's deadline, on the thread
  // that moves the clock (which may be inside Clock::add_sleep itself).
  virtual void wake() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time: seconds since the Unix epoch, with fraction.
  virtual double time() const = 0;
  // Monotonic seconds from an arbitrary origin.
  virtual double monotonic() const = 0;
  // A clock that ends sleeps itself keeps `sleep` and wakes it once its
  // monotonic time has moved `seconds` on, and answers true. It holds the
  // sleep weakly: a sleep given up early (cancelled) is dropped, never woken.
  // The system clock answers false: the sleeper waits on real time.
  virtual bool add_sleep(double seconds, std::weak_ptr<ClockSleep> sleep);
};

class SystemClock final : public Clock {
 public:
  double time() const override;
  double monotonic() const override;
};

// The clock in force (the system clock unless a test installed another).
Clock& clock();

// Installs `c` as the clock in force; nullptr restores the system clock.
// The caller keeps `c` alive while it is installed.
void set_clock(Clock* c);

// Shorthands.
inline double now() { return clock().time(); }
inline double monotonic() { return clock().monotonic(); }

// Seconds as a steady-clock duration: NaN and negative values read as 0,
// anything beyond 1e9 s (infinity included) as 1e9 s.
std::chrono::steady_clock::duration to_duration(double seconds);

// Blocks the calling thread for `d` by the clock in force: the pause of the
// synchronous clients and file writes between attempts and polls, on pool
// threads (never on the event loop, which it would stop). Under a test clock
// it returns once the clock is moved past its deadline.
void blocking_sleep_for(std::chrono::steady_clock::duration d);
void blocking_sleep_seconds(double seconds);

}  // namespace quillmoor::platform
