/*
 * Keeps one flag under a mutex: Set wakes all waiters, and Wait checks the flag through a
 * predicate, so a spurious wakeup never returns early.
 */
#include "runtime/Event.h"

#include <chrono>

void TEvent::Set() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
  }
  // Notifying after the lock is released lets a woken waiter take the mutex at once.
  cv_.notify_all();
}

void TEvent::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  set_ = false;
}

bool TEvent::IsSet() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return set_;
}

bool TEvent::Wait(int64_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (timeoutMs < 0) {
    cv_.wait(lock, [this] { return set_; });
    return true;
  }
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return set_; });
}
