/*
 * Polls a condition against a steady-clock deadline, sleeping between checks, and reports whether
 * it held.
 */
#include "testsupport/wait.h"

#include <thread>

namespace ambtest {

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    // Rechecks once at the deadline, so a change during the last sleep still counts.
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace ambtest
