// The table of a server's terminal sessions: the session limit and unique ids, opening sessions,
// finding one by id for every other operation (keeping it alive for the length of the call),
// pruning finished sessions when the table is full, and closing everything at shutdown.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "helvane/terminal/TerminalPtyBackend.h"
#include "helvane/terminal/TerminalSessionRecords.h"
#include "runtime/JsonText.h"

namespace helvane {

class TTerminalLogSink;
class TTerminalSession;

// Makes a new, not yet started backend; the runner's default is the platform's.
using TTerminalBackendFactory = std::function<std::unique_ptr<TTerminalPtyBackend>()>;

class TTerminalRunner {
 public:
  TTerminalRunner(TTerminalLogSink* logger, int32_t maximumSessions, uint32_t maximumOutputBytes,
                  uint32_t scrollbackLines, uint32_t terminationGraceMs, bool logOutput, bool logInput,
                  bool mirrorOutput, bool mirrorInput, const std::string& consoleMode,
                  TTerminalBackendFactory factory = nullptr);
  // Closes every session, waits for calls still holding one, then frees them.
  ~TTerminalRunner();
  TTerminalRunner(const TTerminalRunner&) = delete;
  TTerminalRunner& operator=(const TTerminalRunner&) = delete;

  // arguments: a JSON array of strings, or nullptr.
  TTerminalSessionInfo Open(const std::string& executable, const TJson* arguments, const std::string& workingDirectory,
                            const std::string& requestedId, const std::string& requestId, uint16_t columns,
                            uint16_t rows);
  TTerminalReadResult Read(const std::string& id, uint64_t from, uint32_t waitMs, uint32_t maximumBytes);
  TTerminalReadResult ReadNext(const std::string& id, uint32_t waitMs, uint32_t maximumBytes);
  TTerminalObserveResult Observe(const std::string& id, uint32_t waitMs, uint32_t quietMs, uint32_t maximumBytes);
  int32_t Write(const std::string& id, const std::string& data, bool sensitive);
  TTerminalKeyWriteResult WriteKey(const std::string& id, const std::string& key, bool ctrl, bool alt, bool shift);
  TTerminalSessionInfo Resize(const std::string& id, uint16_t columns, uint16_t rows);
  TTerminalSessionInfo Signal(const std::string& id, TTerminalSignal signal);
  TTerminalSessionInfo Close(const std::string& id);
  TTerminalSessionInfo Status(const std::string& id);
  TTerminalSessionInfoArray ListSessions();

  // Closes every session, all at the same time (waiting reads and observations return at once);
  // the table stays.
  void CloseAll();

  int32_t MaximumSessions() const { return MaximumSessions_; }
  uint32_t MaximumOutputBytes() const { return MaximumOutputBytes_; }

  static std::string NormalizeSessionId(const std::string& requested, const std::string& requestId);

 private:
  std::shared_ptr<TTerminalSession> AcquireSession(const std::string& id);
  std::shared_ptr<TTerminalSession> RequireSession(const std::string& id);
  // Takes finished sessions out of the table, oldest first, until there is room for one more
  // session; they go to `removed`, to be freed once the table's lock is released.
  void PruneCompletedSessionsLocked(std::vector<std::shared_ptr<TTerminalSession>>& removed);
  // Refuses an open when the table, with the opens still starting, is full or has the id.
  void CheckRoomLocked(const std::string& id) const;
  void ReleaseSlotLocked(const std::string& id);

  TTerminalLogSink* Logger_;
  int32_t MaximumSessions_;
  uint32_t MaximumOutputBytes_;
  uint32_t MaximumScrollbackLines_;
  uint32_t TerminationGraceMs_;
  bool LogOutput_, LogInput_, MirrorOutput_, MirrorInput_;
  std::string ConsoleMode_;
  TTerminalBackendFactory Factory_;
  // Guards Sessions_ and Starting_. Taken first: it may be held while a session's locks are taken
  // (StateLock_ for snapshots and pruning; ControlLock_ then StateLock_ when the destructor closes
  // what is left), and is never taken while a session lock is held. Waiting reads, observations and
  // closes run without it.
  std::mutex TableLock_;
  // In opening order. A call holds its own reference, so a session taken out of the table lives
  // until the last call using it has finished, and is freed on that call's thread.
  std::vector<std::shared_ptr<TTerminalSession>> Sessions_;
  // The ids of opens that hold a slot while their program starts: room is made and the slot taken
  // under one hold of TableLock_, so concurrent opens cannot take each other's room. They count
  // against MaximumSessions_ and own their id like the sessions in the table.
  std::vector<std::string> Starting_;
};

}  // namespace helvane
