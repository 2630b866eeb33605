// One interactive terminal: a PTY backend with its program, a reader thread that moves output
// into a numbered raw buffer, the screen model and the transcript, and the operations tool calls
// perform on it. Closing is done by exactly one closer: the session's Close or the reader itself
// when the program ends.
//
// Locks: Control, Read or Observe may be held while State is taken, never the reverse; the
// backend and the transcript are never called with State held.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "helvane/terminal/TerminalPtyBackend.h"
#include "helvane/terminal/TerminalSessionRecords.h"

namespace helvane {

class TTerminalScreen;
class TTerminalVTParser;
class TTerminalObservationState;
class TTerminalTranscript;
class TTerminalOutputBuffer;

class TTerminalSession {
 public:
  static constexpr uint32_t kReadChunkBytes = 8192;

  // Takes ownership of backend (already started) and transcript, then starts the reader thread.
  TTerminalSession(std::string sessionId, std::unique_ptr<TTerminalPtyBackend> backend,
                   std::unique_ptr<TTerminalTranscript> transcript, uint16_t columns, uint16_t rows,
                   uint32_t maximumOutputBytes, uint32_t scrollbackLines);
  // Stops the reader and closes the backend if nobody did. Never run on the reader thread.
  ~TTerminalSession();
  TTerminalSession(const TTerminalSession&) = delete;
  TTerminalSession& operator=(const TTerminalSession&) = delete;

  const std::string& SessionId() const { return SessionId_; }

  TTerminalSessionInfo Snapshot();
  TTerminalReadResult Read(uint64_t from, uint32_t waitMs, uint32_t maximumBytes);
  TTerminalReadResult ReadNext(uint32_t waitMs, uint32_t maximumBytes);
  TTerminalObserveResult Observe(uint32_t waitMs, uint32_t quietMs, uint32_t maximumBytes);
  int32_t Write(const std::string& data, bool sensitive);
  TTerminalKeyWriteResult WriteKey(const std::string& key, bool ctrl, bool alt, bool shift);
  void Resize(uint16_t columns, uint16_t rows);
  void Signal(TTerminalSignal signal);
  void Close();

  bool CanPrune();

 private:
  TTerminalSessionInfo SnapshotLocked() const;
  TTerminalReadResult ReadFrom(uint64_t from, uint32_t waitMs, uint32_t maximumBytes);
  int32_t WriteInternal(const std::string& data, bool sensitive, const std::string* displayKey);
  void CheckWritableLocked() const;
  void WorkerExecute();
  void HandleChunk(const std::string& chunk);
  // Closes the backend and records the session as closed; a failure to close becomes the session
  // error unless one is already recorded. The caller holds ControlLock_.
  void FinishingClose();
  // Transcript failures are reported once on stderr and never end the session or fail a write.
  template <typename F>
  void Record(F&& f);

  std::mutex StateLock_;
  std::mutex ControlLock_;
  std::mutex ReadLock_;
  std::mutex ObserveLock_;
  std::string SessionId_;
  std::unique_ptr<TTerminalPtyBackend> Backend_;
  std::unique_ptr<TTerminalTranscript> Transcript_;
  std::unique_ptr<TTerminalScreen> Screen_;
  std::unique_ptr<TTerminalVTParser> Parser_;
  std::unique_ptr<TTerminalObservationState> Observation_;
  std::unique_ptr<TTerminalOutputBuffer> Buffer_;
  std::thread Worker_;
  std::atomic<bool> StopRequested_{false};
  // Set as soon as a close is asked for, before it waits for the control lock: writes, resizes and
  // signals still queued for that lock are then refused instead of going ahead of the close.
  std::atomic<bool> CloseRequested_{false};
  bool WorkerStarted_ = false;
  bool Running_ = true;
  bool Closing_ = false;
  bool Closed_ = false;
  bool CloseDone_ = false;
  int32_t ExitCode_ = 0;
  uint16_t Columns_;
  uint16_t Rows_;
  uint64_t ReadCursorSeq_ = 0;
  bool OutputDropped_ = false;
  std::string Error_;
  uint64_t LastOutputTick_ = 0;
  bool WorkerFinished_ = false;
  std::atomic<bool> TranscriptFailureReported_{false};
};

}  // namespace helvane
