// Where a session's transcript and the runner's log lines go: the server logger in production,
// a recording fake in tests.
#pragma once

#include <string>

namespace helvane {

class TTerminalLogSink {
 public:
  virtual ~TTerminalLogSink() = default;
  // A stamped line to the console and the log file.
  virtual void Write(const std::string& line) = 0;
  // A block of text to the log file only, every line stamped and prefixed.
  virtual void WriteFileBlock(const std::string& prefix, const std::string& text) = 0;
  // Bytes to the console unchanged.
  virtual void WriteConsoleRaw(const std::string& bytes) = 0;
};

}  // namespace helvane
