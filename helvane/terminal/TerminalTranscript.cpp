/*
 * Records a terminal session's traffic: output, input and key events go as labeled blocks to the
 * log file and are mirrored to the console, either raw or with a direction prefix on each line.
 * Every public entry point takes Lock_ so the prefixed-line state (LastDirection_, AtLineStart_)
 * stays consistent, and MirrorPrefixed and EndPrefixedLine expect that lock to be held. Sensitive
 * input is replaced by a byte count before it reaches either sink.
 */
#include "helvane/terminal/TerminalTranscript.h"

#include "helvane/terminal/TerminalLogSink.h"
#include "helvane/terminal/TerminalText.h"

namespace helvane {

// Trims bytes up to 0x20 from both ends and lowercases ASCII letters; anything other than "raw"
// becomes "prefixed", so " RAW\n" gives "raw" and "" gives "prefixed".
std::string TTerminalTranscript::NormalizeConsoleMode(const std::string& mode) {
  size_t b = 0, e = mode.size();
  while (b < e && static_cast<unsigned char>(mode[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(mode[e - 1]) <= 0x20) --e;
  std::string m = mode.substr(b, e - b);
  for (char& c : m) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return m == "raw" ? "raw" : "prefixed";
}

TTerminalTranscript::TTerminalTranscript(TTerminalLogSink* logger, std::string sessionId, std::string label,
                                         bool logOutput, bool logInput, bool mirrorOutput, bool mirrorInput,
                                         const std::string& mode)
    : Logger_(logger),
      SessionId_(std::move(sessionId)),
      Label_(std::move(label)),
      LogOutput_(logOutput),
      LogInput_(logInput),
      MirrorOutput_(mirrorOutput),
      MirrorInput_(mirrorInput),
      ConsoleMode_(NormalizeConsoleMode(mode)) {}

std::string TTerminalTranscript::PrefixFor(const std::string& direction) const {
  return "[" + SessionId_ + " terminal " + direction + "] ";
}

void TTerminalTranscript::MirrorRaw(const std::string& data) {
  if (Logger_ != nullptr && !data.empty()) Logger_->WriteConsoleRaw(data);
}

void TTerminalTranscript::MirrorPrefixed(const std::string& direction, const std::string& data) {
  if (Logger_ == nullptr || data.empty()) return;
  std::string text = NormalizeTerminalLineEnds(data);
  std::string out;
  // A change of direction mid-line ends that line first, so OUT "abc" followed by IN puts the IN
  // text on its own prefixed line.
  if (!LastDirection_.empty() && LastDirection_ != direction && !AtLineStart_) {
    out.push_back('\n');
    AtLineStart_ = true;
  }
  LastDirection_ = direction;
  // The prefix is written at the first character after a newline, not at the newline itself, so a
  // chunk ending in '\n' leaves no dangling prefix.
  for (char c : text) {
    if (AtLineStart_) {
      out += PrefixFor(direction);
      AtLineStart_ = false;
    }
    out.push_back(c);
    if (c == '\n') AtLineStart_ = true;
  }
  if (!out.empty()) Logger_->WriteConsoleRaw(out);
}

void TTerminalTranscript::EndPrefixedLine() {
  if (!AtLineStart_ && Logger_ != nullptr) {
    Logger_->WriteConsoleRaw("\n");
    AtLineStart_ = true;
  }
}

// Empty chunks return before locking, so they are neither logged nor mirrored.
void TTerminalTranscript::OutputChunk(const std::string& data) {
  if (data.empty()) return;
  std::lock_guard<std::mutex> lock(Lock_);
  if (LogOutput_ && Logger_ != nullptr) Logger_->WriteFileBlock(Label_ + " terminal " + SessionId_ + " OUT: ", data);
  if (MirrorOutput_) {
    if (ConsoleMode_ == "raw") {
      MirrorRaw(data);
    } else {
      MirrorPrefixed("OUT", data);
    }
  }
}

void TTerminalTranscript::InputChunk(const std::string& data, bool sensitive) {
  // Only the size of sensitive data is shown; 5 bytes becomes "<sensitive input: 5 bytes>".
  std::string shown = sensitive ? "<sensitive input: " + std::to_string(data.size()) + " bytes>" : data;
  std::lock_guard<std::mutex> lock(Lock_);
  if (LogInput_ && Logger_ != nullptr) Logger_->WriteFileBlock(Label_ + " terminal " + SessionId_ + " IN: ", shown);
  if (MirrorInput_) {
    if (ConsoleMode_ == "prefixed") {
      MirrorPrefixed("IN", shown);
      // Each input chunk closes its own line, so the next output starts with a fresh prefix.
      EndPrefixedLine();
    } else {
      // Raw mode passes non-sensitive input through unchanged, but the placeholder gets a newline
      // to set it apart from the output around it.
      MirrorRaw(sensitive ? shown + "\n" : shown);
    }
  }
}

void TTerminalTranscript::InputKey(const std::string& displayKey, int32_t count) {
  std::string shown = "<key: " + displayKey + "; " + std::to_string(count) + " bytes>";
  std::lock_guard<std::mutex> lock(Lock_);
  if (LogInput_ && Logger_ != nullptr) {
    Logger_->WriteFileBlock(Label_ + " terminal " + SessionId_ + " KEY: ",
                            displayKey + " (" + std::to_string(count) + " bytes)");
  }
  if (MirrorInput_) {
    if (ConsoleMode_ == "prefixed") {
      MirrorPrefixed("KEY", shown);
      EndPrefixedLine();
    } else {
      MirrorRaw(shown + "\n");
    }
  }
}

}  // namespace helvane
