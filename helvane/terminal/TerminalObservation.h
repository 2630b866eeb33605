// What a person looking at the terminal can see now that they had not seen at the last
// observation: new scrollback lines plus the current screen, cut to a byte budget from the front.
#pragma once

#include <cstdint>
#include <string>

namespace helvane {

class TTerminalScreen;

struct TTerminalObservationCapture {
  std::string Text;
  bool Changed = false;
  bool AlternateScreen = false;
  uint64_t RawBytesProcessed = 0;
  uint64_t RawBytesSinceObservation = 0;
  uint64_t ScrollbackFromSeq = 0;
  uint64_t ScrollbackNextSeq = 0;
  bool ScrollbackMissed = false;
  uint32_t RenderedBytes = 0;
  uint32_t OmittedBytes = 0;
  uint64_t ScreenVersion = 0;
};

class TTerminalObservationState {
 public:
  bool HasVisibleChanges(const TTerminalScreen* screen) const;
  // Moves the state forward to the screen's present content and the given output end.
  TTerminalObservationCapture Capture(const TTerminalScreen* screen, uint64_t outputEnd, uint32_t maximumBytes);

  // Keeps the longest tail of text that starts on a character boundary and fits, behind a notice
  // that counts the bytes left out. maximumBytes 0 means no limit.
  static std::string LimitTail(const std::string& text, uint32_t maximumBytes, uint32_t& omitted);

  uint64_t LastScrollbackSeq() const { return LastScrollbackSeq_; }
  uint64_t LastOutputEndSeq() const { return LastOutputEndSeq_; }
  uint64_t LastScreenVersion() const { return LastScreenVersion_; }

 private:
  uint64_t LastScrollbackSeq_ = 0;
  uint64_t LastOutputEndSeq_ = 0;
  uint64_t LastScreenVersion_ = 0;
};

}  // namespace helvane
