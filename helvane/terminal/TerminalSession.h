// One interactive terminal: a PTY backend with its program, a reader thread that moves output
// into a numbered raw buffer, the screen model and the transcript, and the operations tool calls
// perform on it. Closing is done by exactly one closer: the session's Close or the reader itself
// when the program ends. The reader sleeps in the backend's WaitForActivity between chunks; a
// close sets Closed_ and then wakes it with WakeReader.
//
// Lock order: the runner's table lock, then one of ControlLock_, ReadLock_ or ObserveLock_, then
// StateLock_; any of them may be skipped, none is taken out of this order, and nothing is taken
// while StateLock_ is held. The backend and the transcript are never called with StateLock_ held,
// and the transcript's own lock is taken with no session lock held.
#pragma once

#include <atomic>
#include <condition_variable>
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
  // The most the reader still delivers after the program ended: well above what a terminal holds.
  static constexpr uint32_t kDrainAfterEndBytes = 1048576;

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
  // A close has been asked for; it may still wait for a write, resize or signal to finish.
  bool CloseRequested() const { return CloseRequested_.load(); }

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

  // Guards what the reader thread and tool calls share: the flags from Running_ to
  // WorkerFinished_, ExitCode_, the size, the raw buffer and ReadCursorSeq_, Error_,
  // LastOutputTick_, and every use of the screen, the parser and the observation state. Held only
  // briefly; the last lock taken (see the order above). The owned objects and SessionId_ are set
  // by the constructor and never replaced; the atomics below need no lock.
  std::mutex StateLock_;
  // Signalled, with or without StateLock_, whenever output arrives, the screen is resized or the
  // session stops running or closes; waiting reads and observations sleep on it under StateLock_.
  std::condition_variable StateChanged_;
  // Serialises what connection threads do to the backend (write, key, resize, signal) with the
  // one close of the backend, whether the session's Close or the reader thread runs it. Taken
  // before StateLock_; the reader thread takes it only to close the backend itself.
  std::mutex ControlLock_;
  // Serialises Read and ReadNext, so the read cursor moves one read at a time. Held across a
  // waiting read; taken before StateLock_.
  std::mutex ReadLock_;
  // Serialises Observe, so the observation state advances one observation at a time. Held across
  // a waiting observation; taken before StateLock_.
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
  // Set by the constructor before the session is shared; read by Close.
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
