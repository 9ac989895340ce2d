#pragma once
// Waiting in a test for a condition that another task or thread brings about.
#include <chrono>
#include <functional>
#include <utility>

#include "platform/loop.hpp"
#include "platform/task.hpp"

namespace quillmoor::platform::testing {

// Polls `done` on the loop every `step` of real time, whatever clock is
// installed (a manual clock must not drive the test's own waits), until it
// holds; false once `bound` has passed without it (a safety net against a
// hang, not a timing check).
inline Task<bool> poll_until(std::function<bool()> done, std::chrono::milliseconds bound = std::chrono::seconds(10),
                             std::chrono::milliseconds step = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    auto pausing = real_sleep_for(step);
    co_await std::move(pausing);
  }
  co_return true;
}

}  // namespace quillmoor::platform::testing
