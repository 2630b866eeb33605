// The exception type raised by the terminal units; its message is shown to the tool's caller as is.
#pragma once

#include <stdexcept>
#include <string>

namespace helvane {

class ETerminalError : public std::runtime_error {
 public:
  explicit ETerminalError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace helvane
