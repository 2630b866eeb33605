// Sends a session's transcript and the runner's lines to the server logger.
#pragma once

#include "helvane/ServerLog.h"
#include "helvane/terminal/TerminalLogSink.h"

namespace helvane {

class TTerminalServerLogSink : public TTerminalLogSink {
 public:
  explicit TTerminalServerLogSink(TServerLogger& logger) : Logger_(logger) {}
  void Write(const std::string& line) override { Logger_.Write(line); }
  void WriteFileBlock(const std::string& prefix, const std::string& text) override {
    Logger_.WriteFileBlock(prefix, text);
  }
  void WriteConsoleRaw(const std::string& bytes) override { Logger_.WriteConsoleRaw(bytes); }

 private:
  TServerLogger& Logger_;
};

}  // namespace helvane
