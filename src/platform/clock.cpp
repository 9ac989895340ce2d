/*
 * Holds the process-wide pointer to the clock in force and the blocking sleep built on it. A sleep
 * is first offered to that clock; if refused, the thread sleeps in real time, otherwise it blocks
 * until the clock calls wake().
 */
#include "platform/clock.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quillmoor::platform {

bool Clock::add_sleep(double, std::weak_ptr<ClockSleep>) { return false; }

double SystemClock::time() const {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double SystemClock::monotonic() const {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

namespace {
SystemClock g_system_clock;
std::atomic<Clock*> g_clock{&g_system_clock};
}  // namespace

Clock& clock() { return *g_clock.load(std::memory_order_acquire); }

// The release store pairs with the acquire load in clock(), so a thread that sees the new pointer
// also sees the clock set up before it.
void set_clock(Clock* c) { g_clock.store(c ? c : &g_system_clock, std::memory_order_release); }

std::chrono::steady_clock::duration to_duration(double seconds) {
  // Written as a negation so that NaN, which fails every comparison, also becomes 0.
  if (!(seconds > 0)) seconds = 0;
  if (seconds > 1e9) seconds = 1e9;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

void blocking_sleep_for(std::chrono::steady_clock::duration d) {
  struct Blocked final : ClockSleep {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
    void wake() override {
      std::lock_guard lk(mu);
      woken = true;
      cv.notify_all();
    }
  };
  auto sleep = std::make_shared<Blocked>();
  if (!clock().add_sleep(std::chrono::duration<double>(d).count(), sleep)) {
    std::this_thread::sleep_for(d);
    return;
  }
  std::unique_lock lk(sleep->mu);
  // The flag covers a wake that came before this wait began.
  sleep->cv.wait(lk, [&] { return sleep->woken; });
}

void blocking_sleep_seconds(double seconds) { blocking_sleep_for(to_duration(seconds)); }

}  // namespace quillmoor::platform
