// Waiting in tests for something another thread or process does.
#pragma once

#include <chrono>
#include <functional>

namespace ambtest {

// Checks the condition until it holds or the time-out has passed, pausing `step` between checks;
// returns the condition's last value. Tests assert the result: a wait that ran out is a failure.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10),
               std::chrono::milliseconds step = std::chrono::milliseconds(10));

}  // namespace ambtest
