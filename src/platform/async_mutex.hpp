#pragma once
// A lock for coroutines on the event loop: FIFO hand-over, and a waiter that
// is cancelled while waiting leaves the queue without ever holding the lock.
#include <list>
#include <memory>

#include "platform/task.hpp"

namespace quillmoor::platform {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = o.m_;
        o.m_ = nullptr;
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_) m_->unlock();
      m_ = nullptr;
    }
    bool owns() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock. Throws the cancellation error if the awaiting task is
  // cancelled before the lock was handed to it.
  Task<void> lock();
  // Waits for the lock and answers a guard that releases it.
  Task<Guard> scoped_lock();
  bool try_lock();
  void unlock();
  bool locked() const { return locked_; }
  std::size_t waiting() const { return waiters_.size(); }

 private:
  struct Waiter;
  bool locked_ = false;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace quillmoor::platform
