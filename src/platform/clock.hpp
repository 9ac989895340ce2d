#pragma once
// The one injectable clock. Production code reads time only through clock();
// tests install a ManualClock (platform/testing) to move it.

namespace quillmoor::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time: seconds since the Unix epoch, with fraction.
  virtual double time() const = 0;
  // Monotonic seconds from an arbitrary origin.
  virtual double monotonic() const = 0;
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

}  // namespace quillmoor::platform
