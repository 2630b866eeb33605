// Snapshots and results that a terminal session hands to the runner and the tools.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "helvane/terminal/TerminalKeyEncoder.h"

namespace helvane {

// Taken under the session's state lock, so its fields describe one consistent moment.
struct TTerminalSessionInfo {
  std::string SessionId;
  int32_t ProcessId = 0;
  bool Running = false;
  bool Closing = false;
  bool Closed = false;
  // Reported as null while Running is true.
  int32_t ExitCode = 0;
  uint16_t Columns = 0;
  uint16_t Rows = 0;
  // Raw byte sequence numbers: the buffer holds bytes from BufferStartSeq up to, not including,
  // OutputEndSeq.
  uint64_t BufferStartSeq = 0;
  uint64_t OutputEndSeq = 0;
  uint64_t ReadCursorSeq = 0;
  bool OutputDropped = false;
  std::string Error;
  // Either "alternate" or "normal".
  std::string ScreenMode;
  uint64_t ScreenVersion = 0;
  uint64_t ScrollbackStartSeq = 0;
  uint64_t ScrollbackNextSeq = 0;
  bool ApplicationCursorKeys = false;
};

using TTerminalSessionInfoArray = std::vector<TTerminalSessionInfo>;

// Output holds the bytes from FromSeq up to NextSeq; MissedOutput means the requested position was
// older than the buffer's start.
struct TTerminalReadResult {
  TTerminalSessionInfo Info;
  uint64_t FromSeq = 0;
  uint64_t NextSeq = 0;
  uint64_t EndSeq = 0;
  std::string Output;  // raw bytes
  bool MoreAvailable = false;
  bool MissedOutput = false;
  bool WaitTimedOut = false;
};

struct TTerminalObserveResult {
  TTerminalSessionInfo Info;
  std::string Text;
  bool Changed = false;
  bool Quiet = false;
  bool WaitTimedOut = false;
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

// BytesWritten is the backend's count for the encoded bytes, and ApplicationCursorKeys is the mode
// the encoding used.
struct TTerminalKeyWriteResult {
  int32_t BytesWritten = 0;
  TTerminalKeyEncoding Encoding;
  bool ApplicationCursorKeys = false;
};

}  // namespace helvane
