// Records what flows through one session (output, typed input, keys) in the log file and mirrors
// it on the console, raw or as labelled lines. Sensitive input is only ever shown as its length.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace helvane {

class TTerminalLogSink;

class TTerminalTranscript {
 public:
  // mode: "raw" or "prefixed" after trimming and lower-casing; anything else means "prefixed".
  TTerminalTranscript(TTerminalLogSink* logger, std::string sessionId, std::string label, bool logOutput,
                      bool logInput, bool mirrorOutput, bool mirrorInput, const std::string& mode);

  // Logger failures pass to the caller; the mirror state keeps what the interrupted call set.
  void OutputChunk(const std::string& data);
  void InputChunk(const std::string& data, bool sensitive);
  void InputKey(const std::string& displayKey, int32_t count);

  const std::string& ConsoleMode() const { return ConsoleMode_; }

  static std::string NormalizeConsoleMode(const std::string& mode);

 private:
  std::string PrefixFor(const std::string& direction) const;
  void MirrorRaw(const std::string& data);
  void MirrorPrefixed(const std::string& direction, const std::string& data);
  void EndPrefixedLine();

  std::mutex Lock_;
  TTerminalLogSink* Logger_;
  std::string SessionId_;
  std::string Label_;
  bool LogOutput_, LogInput_, MirrorOutput_, MirrorInput_;
  std::string ConsoleMode_;
  bool AtLineStart_ = true;
  std::string LastDirection_;
};

}  // namespace helvane
