/*
 * Keeps the session table under TableLock_ and routes each request by id to a session held through
 * a shared pointer, so a running call keeps its session alive even after the table lets go. Open
 * reserves the id in Starting_ under the lock, starts the program without it, then moves the id
 * into Sessions_. While it starts, Starting_ counts toward the limit and the duplicate check.
 * Completed sessions are pruned only when the table is full. Teardown closes all sessions side by
 * side, then waits for the remaining calls to drop their references.
 */
#include "helvane/terminal/TerminalRunner.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "helvane/terminal/TerminalError.h"
#include "helvane/terminal/TerminalLogSink.h"
#include "helvane/terminal/TerminalScreen.h"
#include "helvane/terminal/TerminalSession.h"
#include "helvane/terminal/TerminalTranscript.h"
#include "runtime/AsciiText.h"
#include "runtime/Tick.h"
#include "runtime/Utf8Text.h"

namespace helvane {

TTerminalRunner::TTerminalRunner(TTerminalLogSink* logger, int32_t maximumSessions, uint32_t maximumOutputBytes,
                                 uint32_t scrollbackLines, uint32_t terminationGraceMs, bool logOutput,
                                 bool logInput, bool mirrorOutput, bool mirrorInput, const std::string& consoleMode,
                                 TTerminalBackendFactory factory)
    : Logger_(logger),
      MaximumSessions_(maximumSessions <= 0 ? 1 : maximumSessions),
      MaximumOutputBytes_(maximumOutputBytes < 4096 ? 4096 : maximumOutputBytes),
      MaximumScrollbackLines_(scrollbackLines),
      TerminationGraceMs_(terminationGraceMs),
      LogOutput_(logOutput),
      LogInput_(logInput),
      MirrorOutput_(mirrorOutput),
      MirrorInput_(mirrorInput),
      ConsoleMode_(TTerminalTranscript::NormalizeConsoleMode(consoleMode)),
      Factory_(std::move(factory)) {
  if (!Factory_) {
    uint32_t grace = TerminationGraceMs_;
    // The grace is copied into the lambda so the factory does not depend on this runner.
    Factory_ = [grace] { return CreatePlatformTerminalBackend(grace); };
  }
}

TTerminalRunner::~TTerminalRunner() {
  CloseAll();
  std::vector<std::shared_ptr<TTerminalSession>> sessions;
  {
    std::lock_guard<std::mutex> table(TableLock_);
    // This also reaches sessions registered after CloseAll took its copy.
    for (auto& s : Sessions_) s->Close();
    sessions.swap(Sessions_);
  }
  // Calls still running hold their own reference; a closed session lets them return at once.
  for (auto& s : sessions) {
    // Up to 2000 steps of 5 ms, about 10 s per session, for other holders to release it.
    for (int i = 0; i < 2000 && s.use_count() > 1; ++i) SleepMs(5);
  }
}

void TTerminalRunner::CloseAll() {
  std::vector<std::shared_ptr<TTerminalSession>> sessions;
  {
    std::lock_guard<std::mutex> table(TableLock_);
    // The copy lets the closes run without the table lock, so other table calls are not held up
    // for a grace period.
    sessions = Sessions_;
  }
  // A close waits up to the grace period for a program that ignores the hang-up. Closing the
  // sessions side by side keeps a shutdown within one grace period however many there are, so the
  // server is gone before whoever stopped it loses patience and kills it, orphaning the rest.
  std::vector<std::thread> closers;
  for (auto& s : sessions) {
    try {
      closers.emplace_back([s] {
        try {
          // An exception escaping a thread would call std::terminate, so it is swallowed here.
          s->Close();
        } catch (const std::exception&) {
        }
      });
    } catch (const std::exception&) {
      s->Close();  // no thread (or room for one) to spare: close it here
    }
  }
  for (auto& t : closers) t.join();
}

std::string TTerminalRunner::NormalizeSessionId(const std::string& requested, const std::string& requestId) {
  std::string id = TrimBlanks(requested);
  if (id.empty()) {
    std::string request = TrimBlanks(requestId);
    if (!request.empty()) {
      // Example: request id "req7" gives "req7-term".
      id = requestId + "-term";
    } else {
      char hex[17];
      // Two opens without an id or request id in the same millisecond get the same id, and
      // CheckRoomLocked refuses the second as a duplicate.
      std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(TickMs()));
      id = std::string("term-") + hex;
    }
  }
  // Characters, not bytes: a non-ASCII id of at most 128 characters is refused for its characters.
  size_t characters = 0;
  for (size_t i = 0; i < id.size();) {
    const TUtf8Sequence s = DecodeUtf8At(id, i);
    // An id of 100 characters with 30 of them above U+FFFF counts as 130 and is refused.
    characters += s.CodePoint > 0xFFFF ? 2 : 1;  // UTF-16 units, as the limit counts
    i += s.Length;
  }
  if (characters > 128) throw ETerminalError("session_id must not exceed 128 characters");
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == ':' || c == '_';
    if (!ok) throw ETerminalError("session_id contains an invalid character");
  }
  return id;
}

void TTerminalRunner::CheckRoomLocked(const std::string& id) const {
  // Counting Starting_ stops concurrent opens from together going past the limit.
  if (static_cast<int64_t>(Sessions_.size() + Starting_.size()) >= MaximumSessions_) {
    throw ETerminalError("Maximum number of interactive terminal sessions reached");
  }
  for (const auto& s : Sessions_) {
    // The comparison ignores ASCII case, so "Term-A" clashes with "term-a".
    if (AsciiEqualsIgnoreCase(s->SessionId(), id)) throw ETerminalError("A terminal session already uses session_id " + id);
  }
  for (const auto& starting : Starting_) {
    if (AsciiEqualsIgnoreCase(starting, id)) throw ETerminalError("A terminal session already uses session_id " + id);
  }
}

void TTerminalRunner::ReleaseSlotLocked(const std::string& id) {
  // Only the first exact match is removed.
  auto it = std::find(Starting_.begin(), Starting_.end(), id);
  if (it != Starting_.end()) Starting_.erase(it);
}

void TTerminalRunner::PruneCompletedSessionsLocked(std::vector<std::shared_ptr<TTerminalSession>>& removed) {
  size_t i = 0;
  // Pruning stops once there is room. Example: limit 4 with 4 sessions: removing one prunable
  // session leaves 3 and ends the loop, so other completed sessions stay listed.
  while (i < Sessions_.size() && static_cast<int64_t>(Sessions_.size() + Starting_.size()) >= MaximumSessions_) {
    if (Sessions_[i]->CanPrune()) {
      removed.push_back(std::move(Sessions_[i]));
      Sessions_.erase(Sessions_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
}

TTerminalSessionInfo TTerminalRunner::Open(const std::string& executable, const TJson* arguments,
                                           const std::string& workingDirectory, const std::string& requestedId,
                                           const std::string& requestId, uint16_t columns, uint16_t rows) {
  std::string id;
  {
    // Freed once the table's lock is released (it is declared first), unless a call still holds one.
    std::vector<std::shared_ptr<TTerminalSession>> pruned;
    std::lock_guard<std::mutex> table(TableLock_);
    PruneCompletedSessionsLocked(pruned);
    // A throw here or in CheckRoomLocked leaves nothing reserved; lock_guard releases the lock.
    id = NormalizeSessionId(requestedId, requestId);
    CheckRoomLocked(id);
    Starting_.push_back(id);
  }
  // Gives the slot back when the open fails from here on.
  struct TSlot {
    // Holds a reference to Open's id, which is declared before the slot and so outlives it.
    TTerminalRunner& runner;
    const std::string& id;
    bool held = true;
    // Runs on every throw after the reservation, including a failed Start.
    ~TSlot() {
      if (!held) return;
      std::lock_guard<std::mutex> table(runner.TableLock_);
      runner.ReleaseSlotLocked(id);
    }
  } slot{*this, id};

  // exec ends every argument at a NUL byte, so a different program or arguments would run than
  // the ones asked for.
  if (executable.find('\0') != std::string::npos) throw ETerminalError("executable must not contain a NUL byte");
  std::vector<std::string> args;
  // A missing or non-array arguments value means the program gets no arguments.
  if (arguments != nullptr && arguments->is_array()) {
    for (const auto& a : *arguments) {
      if (!a.is_string()) throw ETerminalError("terminal_open arguments must contain only strings");
      args.push_back(JsonStringAsText(a.get_ref<const std::string&>()));
      if (args.back().find('\0') != std::string::npos) throw ETerminalError("arguments must not contain a NUL byte");
    }
  }
  // Checked before a backend exists, so a refused size starts no program.
  TTerminalScreen::CheckSize(columns, rows);

  std::unique_ptr<TTerminalPtyBackend> backend = Factory_();
  backend->Start(executable, args, workingDirectory, columns, rows);
  auto transcript = std::make_unique<TTerminalTranscript>(Logger_, id, requestId, LogOutput_, LogInput_,
                                                          MirrorOutput_, MirrorInput_, ConsoleMode_);
  // Read now, because the backend is moved into the session next.
  const int32_t pid = backend->ProcessId;
  auto session = std::make_shared<TTerminalSession>(id, std::move(backend), std::move(transcript), columns, rows,
                                                    MaximumOutputBytes_, MaximumScrollbackLines_);
  {
    std::lock_guard<std::mutex> table(TableLock_);
    // Releasing the reservation and registering under one lock means the id is never missing from
    // both lists or counted in both.
    ReleaseSlotLocked(id);
    Sessions_.push_back(session);
    slot.held = false;
  }
  if (Logger_ != nullptr) {
    try {
      Logger_->Write(requestId + " terminal " + id + " opened PID " + std::to_string(pid) + ": " + executable);
    } catch (const std::exception&) {
      // The program runs and is registered; a log failure must not make the caller start it again.
    }
  }
  return session->Snapshot();
}

std::shared_ptr<TTerminalSession> TTerminalRunner::AcquireSession(const std::string& id) {
  // Lookup trims blanks and ignores ASCII case, matching the duplicate rule in CheckRoomLocked.
  std::string wanted = TrimBlanks(id);
  std::lock_guard<std::mutex> table(TableLock_);
  for (const auto& s : Sessions_) {
    if (AsciiEqualsIgnoreCase(s->SessionId(), wanted)) return s;
  }
  return nullptr;
}

std::shared_ptr<TTerminalSession> TTerminalRunner::RequireSession(const std::string& id) {
  auto s = AcquireSession(id);
  if (!s) throw ETerminalError("Unknown terminal session_id: " + id);
  return s;
}

TTerminalReadResult TTerminalRunner::Read(const std::string& id, uint64_t from, uint32_t waitMs,
                                          uint32_t maximumBytes) {
  return RequireSession(id)->Read(from, waitMs, maximumBytes);
}

TTerminalReadResult TTerminalRunner::ReadNext(const std::string& id, uint32_t waitMs, uint32_t maximumBytes) {
  return RequireSession(id)->ReadNext(waitMs, maximumBytes);
}

TTerminalObserveResult TTerminalRunner::Observe(const std::string& id, uint32_t waitMs, uint32_t quietMs,
                                                uint32_t maximumBytes) {
  return RequireSession(id)->Observe(waitMs, quietMs, maximumBytes);
}

int32_t TTerminalRunner::Write(const std::string& id, const std::string& data, bool sensitive) {
  return RequireSession(id)->Write(data, sensitive);
}

TTerminalKeyWriteResult TTerminalRunner::WriteKey(const std::string& id, const std::string& key, bool ctrl, bool alt,
                                                  bool shift) {
  return RequireSession(id)->WriteKey(key, ctrl, alt, shift);
}

TTerminalSessionInfo TTerminalRunner::Resize(const std::string& id, uint16_t columns, uint16_t rows) {
  auto s = RequireSession(id);
  s->Resize(columns, rows);
  return s->Snapshot();
}

TTerminalSessionInfo TTerminalRunner::Signal(const std::string& id, TTerminalSignal signal) {
  auto s = RequireSession(id);
  s->Signal(signal);
  return s->Snapshot();
}

TTerminalSessionInfo TTerminalRunner::Close(const std::string& id) {
  auto s = RequireSession(id);
  // The session stays in the table after closing and is only removed by pruning when a later Open
  // needs room.
  s->Close();
  TTerminalSessionInfo info = s->Snapshot();
  if (Logger_ != nullptr) {
    try {
      Logger_->Write("terminal " + id + " closed");
    } catch (const std::exception&) {
    }
  }
  return info;
}

TTerminalSessionInfo TTerminalRunner::Status(const std::string& id) { return RequireSession(id)->Snapshot(); }

TTerminalSessionInfoArray TTerminalRunner::ListSessions() {
  std::lock_guard<std::mutex> table(TableLock_);
  TTerminalSessionInfoArray list;
  // Snapshots are taken under the table lock, so the list matches one state of the table.
  for (const auto& s : Sessions_) list.push_back(s->Snapshot());
  return list;
}

}  // namespace helvane
