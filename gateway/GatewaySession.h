// MCP sessions: one child per client conversation, found by the "MCP-Session-Id" header, counted
// while requests use them, retired on request, failure or idle time, freed when nobody holds them.
#pragma once

#include <atomic>
#include <stdexcept>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/GatewayConfig.h"
#include "gateway/GatewayLimits.h"
#include "gateway/GatewayLog.h"
#include "gateway/McpStdioProcess.h"
#include "runtime/Event.h"
#include "runtime/RefusalCount.h"

namespace ostrakel {

// The gateway holds as many sessions with a child that may still run as it may; no child was
// started for the refused one.
class EGatewaySessionLimit : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TGatewaySession {
 public:
  TGatewaySession(const TGatewayConfig& config, TGatewayLogger& logger, std::string id,
                  const TGatewayLimits& limits = {}, std::shared_ptr<TGatewayReplayBudget> replay = nullptr);

  const std::string& Id() const { return Id_; }
  TStdioMcpProcess& Child() { return Child_; }

  void Start();
  bool TryAcquire();
  void Release();
  void Touch();
  void MarkClosing();
  bool CanDestroy();
  bool IsExpired(uint64_t now, uint64_t timeoutMs);
  int RefCount();

  bool SendRequest(const std::string& text, const std::string& key, uint64_t timeoutMs,
                   std::string& response, std::string& error);
  bool SendMessage(const std::string& text, std::string& error);
  bool PollSse(const std::string& lastEventId, uint64_t timeoutMs, std::string& sse,
               uint64_t* lastSequence = nullptr, const TStdioMcpProcess::TClientGoneWait& waitClientGone = {});
  bool IsRunning() { return Child_.IsRunning(); }
  void FailPendingCall(const std::string& key, const std::string& reason) { Child_.FailPendingCall(key, reason); }
  void SetProtocolVersion(const std::string& version);
  std::string ProtocolVersion();

 private:
  std::string Id_;
  TStdioMcpProcess Child_;
  // Guards RefCount_, Closing_, LastActivity_ and NegotiatedVersion_; held only to read or set
  // them. Taken inside the manager's Lock_ (TryAcquire, IsExpired, MarkClosing, CanDestroy), never
  // together with a lock of Child_, and the logger's lock is never taken under it.
  std::mutex Lock_;
  int RefCount_ = 0;
  bool Closing_ = false;
  uint64_t LastActivity_ = 0;
  std::string NegotiatedVersion_;
};

using TGatewaySessionPtr = std::shared_ptr<TGatewaySession>;

class TGatewaySessionManager {
 public:
  TGatewaySessionManager(const TGatewayConfig& config, TGatewayLogger& logger, const TGatewayLimits& limits = {});
  // CloseAll.
  ~TGatewaySessionManager();
  TGatewaySessionManager(const TGatewaySessionManager&) = delete;
  TGatewaySessionManager& operator=(const TGatewaySessionManager&) = delete;

  // 16 bytes from the system's secure random source as lower-case 8-4-4-4-12 hex text.
  static std::string GenerateSessionId();
  // A started session, already acquired once for the caller; raises when the child cannot start,
  // and EGatewaySessionLimit, before starting anything, when the sessions whose child may still run
  // (live, starting, retired or being stopped) are at the limit. Such refusals (the front end
  // answers them 503) are logged as a count, at most one line a second, so that a storm of
  // initialize requests cannot fill the log.
  TGatewaySessionPtr CreateSession();
  TGatewaySessionPtr AcquireSession(const std::string& id);
  // Gives back a session from CreateSession or AcquireSession; when it was the last hold of a
  // retired session, its child is stopped on a thread of its own (the caller's reply does not wait
  // for it).
  void ReleaseSession(TGatewaySessionPtr session);
  bool RetireSession(const std::string& id, const std::string& reason);
  void CleanupExpired();
  int SessionCount();
  // At shutdown: stops the cleanup thread, retires every session and closes every child, held or
  // not, so that requests waiting for a child end at once. Sessions created after it are closed
  // by the next call.
  void CloseAll();

 private:
  void MoveToRetiredLocked(std::map<std::string, TGatewaySessionPtr>::iterator it, const std::string& reason);
  void CleanupLoop();
  // Takes every retired session that no request holds and stops its child on a thread of its own:
  // neither a request's reply nor the cleanup thread's rounds wait for a child to end. A session
  // whose child was stopped already (by its DELETE) is freed at once.
  void ReapRetired();
  // Stops the session's child and frees the session (the caller counted it in Stopping_).
  void StopSession(TGatewaySessionPtr session);
  void StopSessions(std::vector<TGatewaySessionPtr> sessions);
  void StartStopping(TGatewaySessionPtr session);

  // A thread stopping one child in the background, and whether it has ended (then it only waits
  // to be joined).
  struct TCloser {
    std::thread Thread;
    bool Done = false;
  };

  const TGatewayConfig& Config_;
  TGatewayLogger& Logger_;
  const TGatewayLimits Limits_;
  // What every session keeps of its delivered messages, within one budget.
  const std::shared_ptr<TGatewayReplayBudget> Replay_;
  // Guards Sessions_, Starting_, Retired_, Stopping_ and Closers_ (and each closer's Done). Held only
  // for list work: a session's own lock and the child's locks are taken inside it, never the other
  // way round, and no child is started or stopped while it is held.
  std::mutex Lock_;
  std::map<std::string, TGatewaySessionPtr> Sessions_;  // keys in lower case: ids ignore case
  // Every session whose child may be running counts against the limit: the starting, the live,
  // the retired and the ones being stopped.
  int Starting_ = 0;  // sessions whose child is being started
  std::vector<TGatewaySessionPtr> Retired_;
  int Stopping_ = 0;  // sessions taken from Retired_ (or at shutdown) whose child is being stopped
  std::list<TCloser> Closers_;
  // Initialize requests refused at the session cap; reported by the cleanup thread's rounds too,
  // so that the last ones of a storm are logged within a second of it.
  TRefusalCount Refused_;
  TEvent StopCleanup_;
  std::thread CleanupThread_;
};

}  // namespace ostrakel
