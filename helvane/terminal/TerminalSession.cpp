/*
 * Runs one interactive terminal. The constructor builds the screen, parser, observation state and
 * numbered output buffer, then starts a reader thread. That thread pulls chunks from the backend,
 * appends them to the buffer, feeds the parser and wakes waiters on StateChanged_. Read and
 * ReadNext copy windows of the buffer and move the read cursor, while Observe waits for a settled
 * visible change on the screen and captures it. Write, WriteKey, Resize and Signal go through
 * ControlLock_ and are refused once a close has begun. Whichever of Close or the reader first sets
 * Closing_ while CloseDone_ is false runs FinishingClose; the other waits for it or returns.
 */
#include "helvane/terminal/TerminalSession.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "helvane/terminal/TerminalError.h"
#include "helvane/terminal/TerminalObservation.h"
#include "helvane/terminal/TerminalOutputBuffer.h"
#include "helvane/terminal/TerminalScreen.h"
#include "helvane/terminal/TerminalText.h"
#include "helvane/terminal/TerminalTranscript.h"
#include "helvane/terminal/TerminalVTParser.h"
#include "runtime/Tick.h"

namespace helvane {

TTerminalSession::TTerminalSession(std::string sessionId, std::unique_ptr<TTerminalPtyBackend> backend,
                                   std::unique_ptr<TTerminalTranscript> transcript, uint16_t columns,
                                   uint16_t rows, uint32_t maximumOutputBytes, uint32_t scrollbackLines)
    : SessionId_(std::move(sessionId)),
      Backend_(std::move(backend)),
      Transcript_(std::move(transcript)),
      Columns_(columns),
      Rows_(rows) {
  // The screen is made first because the parser is given a pointer to it.
  Screen_ = std::make_unique<TTerminalScreen>(columns, rows, scrollbackLines);
  Parser_ = std::make_unique<TTerminalVTParser>(Screen_.get());
  Observation_ = std::make_unique<TTerminalObservationState>();
  Buffer_ = std::make_unique<TTerminalOutputBuffer>(maximumOutputBytes);
  // Starting the clock at construction means Observe's quiet test measures from the open when the
  // program has printed nothing yet.
  LastOutputTick_ = TickMs();
  // The thread starts only after every member it touches exists; it shares them with the caller
  // from here on.
  Worker_ = std::thread([this] { WorkerExecute(); });
  WorkerStarted_ = true;
}

TTerminalSession::~TTerminalSession() {
  StopRequested_ = true;
  // Close joins the reader unless the reader had already closed the backend itself, in which case
  // Close returns early and the join below waits for the reader to leave its loop.
  Close();
  if (Worker_.joinable()) Worker_.join();
  // The parser and observation state go before the screen they work on; the backend and transcript
  // go last.
  Observation_.reset();
  Parser_.reset();
  Screen_.reset();
  Backend_.reset();
  Transcript_.reset();
}

template <typename F>
void TTerminalSession::Record(F&& f) {
  if (!Transcript_) return;
  try {
    f(*Transcript_);
  } catch (const std::exception& e) {
    // exchange makes the report happen once even when the reader and a writer fail at the same
    // time; later failures are silently dropped.
    if (!TranscriptFailureReported_.exchange(true)) {
      std::fprintf(stderr, "terminal %s: transcript could not be written: %s\n", SessionId_.c_str(), e.what());
    }
  }
}

// ---- snapshots ----

TTerminalSessionInfo TTerminalSession::SnapshotLocked() const {
  // The caller holds StateLock_, so every field comes from one consistent moment.
  TTerminalSessionInfo info;
  info.SessionId = SessionId_;
  // A missing backend reports process id 0.
  info.ProcessId = Backend_ ? Backend_->ProcessId : 0;
  info.Running = Running_;
  info.Closing = Closing_;
  info.Closed = Closed_;
  info.ExitCode = ExitCode_;
  info.Columns = Columns_;
  info.Rows = Rows_;
  info.BufferStartSeq = Buffer_->StartSeq();
  info.OutputEndSeq = Buffer_->EndSeq();
  info.ReadCursorSeq = ReadCursorSeq_;
  info.OutputDropped = OutputDropped_;
  info.Error = Error_;
  info.ScreenMode = Screen_->AlternateActive() ? "alternate" : "normal";
  info.ScreenVersion = Screen_->Version();
  info.ScrollbackStartSeq = Screen_->ScrollbackStartSeq();
  info.ScrollbackNextSeq = Screen_->ScrollbackNextSeq();
  info.ApplicationCursorKeys = Screen_->ApplicationCursorKeys();
  return info;
}

TTerminalSessionInfo TTerminalSession::Snapshot() {
  std::lock_guard<std::mutex> state(StateLock_);
  return SnapshotLocked();
}

// ---- reader thread ----

void TTerminalSession::HandleChunk(const std::string& chunk) {
  {
    std::lock_guard<std::mutex> state(StateLock_);
    // A positive result from Append marks that older output was discarded; OutputDropped_ is never
    // cleared afterwards.
    if (Buffer_->Append(chunk) > 0) OutputDropped_ = true;
    // Parsing runs under the same lock as the append, so a reader or observer never sees buffer
    // and screen disagree.
    Parser_->Feed(chunk);
    LastOutputTick_ = TickMs();
  }
  // Waiters in ReadFrom and Observe are woken after the lock is released; the transcript write
  // follows with no session lock held, as the lock order requires.
  StateChanged_.notify_all();
  Record([&](TTerminalTranscript& t) { t.OutputChunk(chunk); });
}

void TTerminalSession::FinishingClose() {
  std::string failure;
  try {
    // The backend is closed outside StateLock_; a thrown error is kept as text and applied after
    // the flags are set.
    Backend_->Close();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  std::lock_guard<std::mutex> state(StateLock_);
  CloseDone_ = true;
  Closing_ = false;
  Closed_ = true;
  Running_ = false;
  // The exit code is replaced only when the backend reports that the program exited; otherwise the
  // code already recorded stays.
  if (Backend_->Exited.load(std::memory_order_acquire)) ExitCode_ = Backend_->ExitCode.load();
  // An earlier error, such as a read failure, wins over a failure to close.
  if (!failure.empty() && Error_.empty()) Error_ = failure;
  StateChanged_.notify_all();
}

void TTerminalSession::WorkerExecute() {
  std::string chunk;
  while (!StopRequested_) {
    {
      std::lock_guard<std::mutex> state(StateLock_);
      // Close sets Closed_ and wakes the reader, so this check is what ends the loop after an
      // outside close.
      if (Closed_) break;
    }
    try {
      chunk.clear();
      int32_t n = Backend_->ReadAvailable(chunk, kReadChunkBytes);
      // A zero or negative result means nothing was read this pass.
      if (n > 0) HandleChunk(chunk);
      if (!Backend_->PollRunning()) {
        // The program has ended: deliver what is still buffered, then close unless someone is.
        // A finished program leaves no more than the terminal holds; past that a process it left
        // behind is still writing, and the close ends it.
        for (uint32_t drained = 0; drained < kDrainAfterEndBytes;) {
          chunk.clear();
          if (Backend_->ReadAvailable(chunk, kReadChunkBytes) <= 0) break;
          // Example: chunks of 8192 bytes stop the drain after 128 reads, at exactly 1048576
          // bytes; uneven chunks may overshoot by less than one chunk because the total is tested
          // before each read.
          drained += static_cast<uint32_t>(chunk.size());
          HandleChunk(chunk);
        }
        bool takeOver = false;
        {
          std::lock_guard<std::mutex> state(StateLock_);
          Running_ = false;
          ExitCode_ = Backend_->ExitCode.load();
          Closed_ = true;
          // Only if nobody has started or finished a close does the reader claim it; otherwise
          // Close is already closing the backend.
          if (!Closing_ && !CloseDone_) {
            Closing_ = true;
            takeOver = true;
          }
        }
        StateChanged_.notify_all();
        if (takeOver) {
          // FinishingClose expects ControlLock_ held; it is taken after StateLock_ was released,
          // keeping the lock order.
          std::lock_guard<std::mutex> control(ControlLock_);
          FinishingClose();
        }
        break;
      }
      // The reader sleeps only after an empty read, so a steady stream of output is read back to
      // back.
      if (n <= 0) Backend_->WaitForActivity();
    } catch (const std::exception& e) {
      bool takeOver = false;
      {
        // Any exception from the backend ends the session: it stops running and is marked closed.
        std::lock_guard<std::mutex> state(StateLock_);
        Running_ = false;
        Closed_ = true;
        if (!Closing_ && !CloseDone_) {
          Closing_ = true;
          // The error text and a forced exit code of 1 are set only when the reader claims the
          // close, and 1 only if no code was recorded.
          Error_ = e.what();
          if (ExitCode_ == 0) ExitCode_ = 1;
          takeOver = true;
        }
      }
      StateChanged_.notify_all();
      if (takeOver) {
        std::lock_guard<std::mutex> control(ControlLock_);
        FinishingClose();  // catches the backend's own failure
      }
      break;
    }
  }
  {
    std::lock_guard<std::mutex> state(StateLock_);
    // CanPrune waits for this flag, so a session is not discarded while its reader still runs.
    WorkerFinished_ = true;
    // After an outside close ended the loop, the exit code is still picked up if the program has
    // exited by now.
    if (Backend_->Exited.load(std::memory_order_acquire)) {
      Running_ = false;
      ExitCode_ = Backend_->ExitCode.load();
    }
  }
  StateChanged_.notify_all();
}

// ---- reads and observations ----

TTerminalReadResult TTerminalSession::ReadFrom(uint64_t from, uint32_t waitMs, uint32_t maximumBytes) {
  const uint64_t started = TickMs();
  std::unique_lock<std::mutex> state(StateLock_);
  while (true) {
    const uint64_t elapsed = TickMs() - started;
    const uint64_t end = Buffer_->EndSeq();
    // The read waits only while nothing new exists at from, the session runs without error, and
    // time remains; wait_for releases StateLock_ while asleep and spurious wakeups just retest
    // this.
    bool keepWaiting = from == end && Running_ && !Closed_ && Error_.empty() && waitMs != 0 && elapsed < waitMs;
    if (!keepWaiting) {
      TTerminalReadResult r;
      r.Info = SnapshotLocked();
      const uint64_t bufferStart = Buffer_->StartSeq();
      // A position older than the buffer start means bytes were discarded; the window then starts
      // at the oldest byte kept.
      r.MissedOutput = bufferStart > from;
      // A position past the end is clamped to the end and returns nothing.
      const uint64_t start = r.MissedOutput ? bufferStart : std::min(from, end);
      const uint64_t available = end - start;
      uint64_t count = available;
      if (maximumBytes != 0 && count > maximumBytes) {
        // Never end the window inside a character the buffer holds whole, so consecutive
        // reads put the text back together.
        std::string window = Buffer_->Copy(start, std::min<uint64_t>(available, uint64_t{maximumBytes} + 3));
        count = TerminalUtf8SafeCut(window, maximumBytes);
        r.Output = window.substr(0, count);
      } else {
        r.Output = Buffer_->Copy(start, count);
      }
      r.FromSeq = start;
      r.NextSeq = start + count;
      r.EndSeq = end;
      r.MoreAvailable = r.NextSeq < end;
      // A timeout is reported only when the wait ran out with nothing to return and the program
      // still runs.
      r.WaitTimedOut = available == 0 && Running_ && waitMs != 0 && elapsed >= waitMs;
      return r;
    }
    // The reader signals every chunk and every end of the session.
    StateChanged_.wait_for(state, std::chrono::milliseconds(waitMs - elapsed));
  }
}

TTerminalReadResult TTerminalSession::Read(uint64_t from, uint32_t waitMs, uint32_t maximumBytes) {
  // ReadLock_ is held through the wait and the cursor update, so two reads cannot interleave their
  // cursor moves.
  std::lock_guard<std::mutex> read(ReadLock_);
  TTerminalReadResult r = ReadFrom(from, waitMs, maximumBytes);
  std::lock_guard<std::mutex> state(StateLock_);
  // An explicit position also moves the cursor, so a later ReadNext continues from where this read
  // stopped.
  ReadCursorSeq_ = r.NextSeq;
  // The snapshot was taken inside ReadFrom before the cursor moved; this makes it show the new
  // cursor.
  r.Info.ReadCursorSeq = ReadCursorSeq_;
  return r;
}

TTerminalReadResult TTerminalSession::ReadNext(uint32_t waitMs, uint32_t maximumBytes) {
  std::lock_guard<std::mutex> read(ReadLock_);
  uint64_t from;
  {
    std::lock_guard<std::mutex> state(StateLock_);
    // The cursor is read once; ReadLock_ keeps it from moving before ReadFrom uses it.
    from = ReadCursorSeq_;
  }
  TTerminalReadResult r = ReadFrom(from, waitMs, maximumBytes);
  std::lock_guard<std::mutex> state(StateLock_);
  ReadCursorSeq_ = r.NextSeq;
  r.Info.ReadCursorSeq = ReadCursorSeq_;
  return r;
}

TTerminalObserveResult TTerminalSession::Observe(uint32_t waitMs, uint32_t quietMs, uint32_t maximumBytes) {
  std::lock_guard<std::mutex> observe(ObserveLock_);
  const uint64_t started = TickMs();
  std::unique_lock<std::mutex> state(StateLock_);
  while (true) {
    const uint64_t now = TickMs();
    // Whether the screen differs from the last observation is asked of the observation state under
    // StateLock_, like every screen use.
    const bool changed = Observation_->HasVisibleChanges(Screen_.get());
    // quietMs 0 counts as always quiet, so any visible change returns at once.
    const bool quiet = quietMs == 0 || now - LastOutputTick_ >= quietMs;
    // waitMs 0 makes the call a single capture with no waiting.
    const bool expired = waitMs == 0 || now - started >= waitMs;
    if ((changed && quiet) || !Running_ || Closed_ || !Error_.empty() || expired) {
      TTerminalObservationCapture c = Observation_->Capture(Screen_.get(), Buffer_->EndSeq(), maximumBytes);
      TTerminalObserveResult r;
      r.Info = SnapshotLocked();
      r.Text = std::move(c.Text);
      r.Changed = c.Changed;
      r.Quiet = quiet;
      // A timeout is reported only for a session that is still open and running.
      r.WaitTimedOut = expired && Running_ && !Closed_;
      r.AlternateScreen = c.AlternateScreen;
      r.RawBytesProcessed = c.RawBytesProcessed;
      r.RawBytesSinceObservation = c.RawBytesSinceObservation;
      r.ScrollbackFromSeq = c.ScrollbackFromSeq;
      r.ScrollbackNextSeq = c.ScrollbackNextSeq;
      r.ScrollbackMissed = c.ScrollbackMissed;
      r.RenderedBytes = c.RenderedBytes;
      r.OmittedBytes = c.OmittedBytes;
      r.ScreenVersion = c.ScreenVersion;
      return r;
    }
    // Sleep until new output or a change of state is signalled, or until the time runs out: the
    // end of the wait, or the end of the quiet time of a change that only has to settle.
    uint64_t until = started + waitMs;
    // Example: started 1000, waitMs 5000, last output 3000, quietMs 500, now 3100: until is
    // min(6000, 3500) = 3500, so the wait is 400 ms.
    if (changed) until = std::min(until, LastOutputTick_ + quietMs);
    // When the target has already passed, a 1 ms wait keeps the loop from spinning without
    // releasing the lock.
    StateChanged_.wait_for(state, std::chrono::milliseconds(until > now ? until - now : 1));
  }
}

// ---- writes and control ----

void TTerminalSession::CheckWritableLocked() const {
  // CloseRequested_ is checked as well, so calls that queued for ControlLock_ behind a close fail
  // instead of reaching a closing backend.
  if (Closed_ || Closing_ || CloseRequested_.load()) throw ETerminalError("Terminal session is closing or closed");
  if (!Running_) throw ETerminalError("Terminal session is not running");
}

int32_t TTerminalSession::WriteInternal(const std::string& data, bool sensitive, const std::string* displayKey) {
  int32_t n;
  {
    // ControlLock_ spans both the check and the write, so a close cannot run between them.
    std::lock_guard<std::mutex> control(ControlLock_);
    {
      std::lock_guard<std::mutex> state(StateLock_);
      CheckWritableLocked();
    }
    n = Backend_->WriteData(data);
  }
  if (n > 0) {
    // Only the bytes the backend accepted are recorded; the min guards against a count larger than
    // the data.
    std::string sent = data.substr(0, std::min<size_t>(static_cast<size_t>(n), data.size()));
    if (displayKey != nullptr) {
      // Key presses are recorded by their display name, not their bytes.
      Record([&](TTerminalTranscript& t) { t.InputKey(*displayKey, n); });
    } else {
      Record([&](TTerminalTranscript& t) { t.InputChunk(sent, sensitive); });
    }
  }
  return n;
}

int32_t TTerminalSession::Write(const std::string& data, bool sensitive) {
  return WriteInternal(data, sensitive, nullptr);
}

TTerminalKeyWriteResult TTerminalSession::WriteKey(const std::string& key, bool ctrl, bool alt, bool shift) {
  bool applicationCursorKeys;
  {
    std::lock_guard<std::mutex> state(StateLock_);
    // The cursor-key mode is read under StateLock_ and the encoding uses the value seen at this
    // moment.
    applicationCursorKeys = Screen_->ApplicationCursorKeys();
  }
  TTerminalKeyWriteResult r;
  r.Encoding = EncodeTerminalKey(key, ctrl, alt, shift, applicationCursorKeys);
  r.ApplicationCursorKeys = applicationCursorKeys;
  r.BytesWritten = WriteInternal(r.Encoding.Bytes, false, &r.Encoding.DisplayKey);
  return r;
}

void TTerminalSession::Resize(uint16_t columns, uint16_t rows) {
  // The size is checked before any lock, so a bad size throws without touching the session.
  TTerminalScreen::CheckSize(columns, rows);
  std::lock_guard<std::mutex> control(ControlLock_);
  {
    std::lock_guard<std::mutex> state(StateLock_);
    CheckWritableLocked();
  }
  // The backend is resized first; if it throws, the screen and stored size keep their old values.
  Backend_->Resize(columns, rows);
  {
    std::lock_guard<std::mutex> state(StateLock_);
    Columns_ = columns;
    Rows_ = rows;
    Screen_->Resize(columns, rows);
  }
  // Observe waiting on StateChanged_ wakes and sees the resized screen.
  StateChanged_.notify_all();  // a waiting observation sees the new screen
}

void TTerminalSession::Signal(TTerminalSignal signal) {
  {
    std::lock_guard<std::mutex> control(ControlLock_);
    {
      std::lock_guard<std::mutex> state(StateLock_);
      CheckWritableLocked();
    }
    Backend_->SendSignal(signal);
  }
  // Kill also closes the session; Close is called after ControlLock_ is released because Close
  // takes that lock itself.
  if (signal == tsKill) Close();
}

void TTerminalSession::Close() {
  // Set before waiting for ControlLock_, so queued writes, resizes and signals are refused from
  // now on.
  CloseRequested_.store(true);
  std::unique_lock<std::mutex> control(ControlLock_);
  while (true) {
    {
      std::lock_guard<std::mutex> state(StateLock_);
      // The reader already closed the backend; the flags are confirmed and nothing more is done.
      if (CloseDone_) {
        Closed_ = true;
        Running_ = false;
        StateChanged_.notify_all();
        return;
      }
      // This call claims the close; Closed_ makes the reader's loop end at its next check.
      if (!Closing_) {
        Closing_ = true;
        Closed_ = true;
        break;
      }
    }
    // The reader thread is closing the backend; let it finish.
    control.unlock();
    // Letting go of ControlLock_ lets the reader take it for FinishingClose; the loop then finds
    // CloseDone_ set.
    SleepMs(5);
    control.lock();
  }
  StateChanged_.notify_all();
  // The join is skipped on the reader's own thread, which cannot join itself. Joining with
  // ControlLock_ held cannot block forever: the reader takes that lock only after claiming the
  // close, and Closing_ is already set here.
  if (WorkerStarted_ && Worker_.joinable() && Worker_.get_id() != std::this_thread::get_id()) {
    // The reader may be asleep waiting for output; it sees Closed_ once woken.
    Backend_->WakeReader();
    Worker_.join();
  }
  // The backend is closed only once the reader no longer reads from it.
  FinishingClose();
}

bool TTerminalSession::CanPrune() {
  std::lock_guard<std::mutex> state(StateLock_);
  // A session can be discarded once it is closed or its program ended, and its reader has left its
  // loop.
  return (Closed_ || !Running_) && WorkerFinished_;
}

}  // namespace helvane
