// A manual-reset event: once set it stays set, waking every waiter, until it is reset.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

class TEvent {
 public:
  explicit TEvent(bool initiallySet = false) : set_(initiallySet) {}
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;

  void Set();
  void Reset();
  bool IsSet() const;
  // Waits until the event is set or the time-out passes; returns whether it is set.
  // A negative time-out waits without limit.
  bool Wait(int64_t timeoutMs);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool set_;
};
