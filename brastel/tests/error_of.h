// Runs a piece of code that is expected to throw and returns the message it threw, so a test can
// compare whole error texts; "<no error>" when nothing was thrown.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace brastel_test {

inline std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace brastel_test
