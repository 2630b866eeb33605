#include "gateway/GatewaySession.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "gateway/GatewayText.h"
#include "runtime/MemoryRelease.h"
#include "runtime/Tick.h"

namespace ostrakel {

// --- TGatewaySession ---------------------------------------------------------------------------

TGatewaySession::TGatewaySession(const TGatewayConfig& config, TGatewayLogger& logger, std::string id,
                                 const TGatewayLimits& limits, std::shared_ptr<TGatewayReplayBudget> replay)
    : Id_(std::move(id)), Child_(config, logger, Id_.substr(0, 8), limits, std::move(replay)), LastActivity_(TickMs()) {}

void TGatewaySession::Start() {
  Child_.Start();
  Touch();
}

bool TGatewaySession::TryAcquire() {
  std::lock_guard<std::mutex> guard(Lock_);
  if (Closing_) return false;
  ++RefCount_;
  LastActivity_ = TickMs();
  return true;
}

void TGatewaySession::Release() {
  std::lock_guard<std::mutex> guard(Lock_);
  if (RefCount_ > 0) --RefCount_;
  LastActivity_ = TickMs();
}

void TGatewaySession::Touch() {
  std::lock_guard<std::mutex> guard(Lock_);
  LastActivity_ = TickMs();
}

void TGatewaySession::MarkClosing() {
  std::lock_guard<std::mutex> guard(Lock_);
  Closing_ = true;
}

bool TGatewaySession::CanDestroy() {
  std::lock_guard<std::mutex> guard(Lock_);
  return Closing_ && RefCount_ == 0;
}

int TGatewaySession::RefCount() {
  std::lock_guard<std::mutex> guard(Lock_);
  return RefCount_;
}

bool TGatewaySession::IsExpired(uint64_t now, uint64_t timeoutMs) {
  if (timeoutMs == 0) return false;
  std::lock_guard<std::mutex> guard(Lock_);
  if (Closing_ || RefCount_ >= 1) return false;
  return LastActivity_ <= now && now - LastActivity_ >= timeoutMs;
}

bool TGatewaySession::SendRequest(const std::string& text, const std::string& key, uint64_t timeoutMs,
                                  std::string& response, std::string& error) {
  Touch();
  struct TTouchAfter {
    TGatewaySession* Self;
    ~TTouchAfter() { Self->Touch(); }
  } after{this};
  return Child_.SendRequest(text, key, timeoutMs, response, error);
}

bool TGatewaySession::SendMessage(const std::string& text, std::string& error) {
  Touch();
  bool ok = Child_.SendMessage(text, error);
  Touch();
  return ok;
}

bool TGatewaySession::PollSse(const std::string& lastEventId, uint64_t timeoutMs, std::string& sse,
                              uint64_t* lastSequence, const TStdioMcpProcess::TClientGoneWait& waitClientGone) {
  Touch();
  bool ok = Child_.PollSse(lastEventId, timeoutMs, sse, lastSequence, waitClientGone);
  Touch();
  return ok;
}

void TGatewaySession::SetProtocolVersion(const std::string& version) {
  std::lock_guard<std::mutex> guard(Lock_);
  NegotiatedVersion_ = TrimBlanks(version);
}

std::string TGatewaySession::ProtocolVersion() {
  std::lock_guard<std::mutex> guard(Lock_);
  return NegotiatedVersion_;
}

// --- TGatewaySessionManager --------------------------------------------------------------------

TGatewaySessionManager::TGatewaySessionManager(const TGatewayConfig& config, TGatewayLogger& logger,
                                               const TGatewayLimits& limits)
    : Config_(config),
      Logger_(logger),
      Limits_(limits),
      Replay_(std::make_shared<TGatewayReplayBudget>(limits.ReplayBytes)),
      Refused_("initialize request", "503", [this](const std::string& line) { Logger_.Error(line); }) {
  CleanupThread_ = std::thread([this] { CleanupLoop(); });
}

TGatewaySessionManager::~TGatewaySessionManager() { CloseAll(); }

void TGatewaySessionManager::CloseAll() {
  StopCleanup_.Set();
  if (CleanupThread_.joinable()) CleanupThread_.join();
  Refused_.Flush(true);
  std::vector<TGatewaySessionPtr> all;
  {
    std::lock_guard<std::mutex> guard(Lock_);
    for (auto& [id, session] : Sessions_) {
      session->MarkClosing();
      session->Child().Retire();
      Retired_.push_back(session);
    }
    Sessions_.clear();
    all.swap(Retired_);
    Stopping_ += static_cast<int>(all.size());
  }
  StopSessions(std::move(all));
  // And the children that idle expiry was stopping already.
  std::list<TCloser> closers;
  {
    std::lock_guard<std::mutex> guard(Lock_);
    closers.swap(Closers_);
  }
  for (TCloser& closer : closers) closer.Thread.join();
}

void TGatewaySessionManager::StopSession(TGatewaySessionPtr session) {
  session->Child().Close();
  // Mostly the last reference: freeing the session reaps its ended child, so no zombie is left
  // until a whole batch is done.
  session.reset();
  {
    std::lock_guard<std::mutex> guard(Lock_);
    --Stopping_;
  }
  // What the session held (its messages, up to tens of megabytes) goes back to the system, not
  // only to the allocator: the gateway's size follows its live sessions, not its busiest hour.
  ReleaseFreeMemory();
}

void TGatewaySessionManager::StopSessions(std::vector<TGatewaySessionPtr> sessions) {
  if (sessions.size() == 1) {
    StopSession(std::move(sessions.front()));
    return;
  }
  // All at once: a child that ignores SIGTERM takes its grace time, and one after the other they
  // would hold the caller (a shutdown past what a supervisor waits before it kills the gateway).
  std::vector<std::thread> stoppers;
  for (auto& session : sessions) {
    try {
      stoppers.emplace_back([this, session]() mutable { StopSession(std::move(session)); });
      session.reset();
    } catch (const std::system_error&) {
      StopSession(std::move(session));
    }
  }
  for (auto& stopper : stoppers) stopper.join();
}

void TGatewaySessionManager::StartStopping(TGatewaySessionPtr session) {
  std::unique_lock<std::mutex> guard(Lock_);
  auto closer = Closers_.emplace(Closers_.end());
  try {
    // The thread marks its own entry done under Lock_, which is held here until it is stored.
    closer->Thread = std::thread([this, session, closer]() mutable {
      StopSession(std::move(session));
      std::lock_guard<std::mutex> doneGuard(Lock_);
      closer->Done = true;
    });
  } catch (const std::system_error&) {
    Closers_.erase(closer);
    guard.unlock();
    StopSession(std::move(session));
    return;
  }
  session.reset();
}

void TGatewaySessionManager::CleanupLoop() {
  // Once a second, and at once when stopped: the thread sleeps in between.
  while (!StopCleanup_.Wait(1000)) {
    CleanupExpired();
    ReapRetired();
    Refused_.Flush(false);
  }
}

std::string TGatewaySessionManager::GenerateSessionId() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("Sichere Session-ID konnte nicht erzeugt werden");
    got += static_cast<size_t>(n);
  }
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9],
                bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

TGatewaySessionPtr TGatewaySessionManager::CreateSession() {
  bool atLimit;
  {
    std::lock_guard<std::mutex> guard(Lock_);
    // A session counts until its child is gone: retired ones and those being stopped too, but not a
    // retired one whose child was stopped already (a DELETE does that) while a request still holds it.
    size_t retired = 0;
    for (const TGatewaySessionPtr& session : Retired_) {
      if (!session->Child().IsClosed()) ++retired;
    }
    const size_t children = Sessions_.size() + retired + static_cast<size_t>(Starting_ + Stopping_);
    atLimit = children >= static_cast<size_t>(Limits_.Sessions);
    if (!atLimit) ++Starting_;
  }
  if (atLimit) {
    const std::string why = "Zu viele aktive Sessions (höchstens " + std::to_string(Limits_.Sessions) + ")";
    Refused_.Add(why);
    throw EGatewaySessionLimit(why);
  }
  struct TStarted {
    TGatewaySessionManager* Self;
    ~TStarted() {
      std::lock_guard<std::mutex> guard(Self->Lock_);
      --Self->Starting_;
    }
  } started{this};
  std::string id;
  for (;;) {
    id = GenerateSessionId();
    std::lock_guard<std::mutex> guard(Lock_);
    if (Sessions_.count(id) == 0) break;
  }
  auto session = std::make_shared<TGatewaySession>(Config_, Logger_, id, Limits_, Replay_);
  try {
    session->Start();
    if (!session->TryAcquire()) throw std::runtime_error("Neue Session konnte nicht reserviert werden");
    int count;
    {
      std::lock_guard<std::mutex> guard(Lock_);
      Sessions_[id] = session;
      count = static_cast<int>(Sessions_.size());
      Logger_.Info("Session " + id + " created (" + std::to_string(count) + " active)");
    }
  } catch (...) {
    session->MarkClosing();
    session->Child().Close();
    throw;
  }
  return session;
}

TGatewaySessionPtr TGatewaySessionManager::AcquireSession(const std::string& id) {
  std::string key = AsciiLower(TrimBlanks(id));
  if (key.empty()) return nullptr;
  std::lock_guard<std::mutex> guard(Lock_);
  auto it = Sessions_.find(key);
  if (it == Sessions_.end() || !it->second->TryAcquire()) return nullptr;
  return it->second;
}

void TGatewaySessionManager::ReleaseSession(TGatewaySessionPtr session) {
  if (!session) return;
  session->Release();
  // Not held here any more, so that the session is freed (and its child reaped) by whoever stops it.
  session.reset();
  ReapRetired();
}

void TGatewaySessionManager::MoveToRetiredLocked(std::map<std::string, TGatewaySessionPtr>::iterator it,
                                                 const std::string& reason) {
  TGatewaySessionPtr session = it->second;
  Sessions_.erase(it);
  session->MarkClosing();
  // A waiting call or long poll would hold the session, and so its child, for up to its whole
  // time-out: both end now.
  session->Child().Retire();
  Retired_.push_back(session);
  Logger_.Info("Session " + session->Id() + " retired: " + LogSafeText(reason));
}

bool TGatewaySessionManager::RetireSession(const std::string& id, const std::string& reason) {
  bool found = false;
  {
    std::lock_guard<std::mutex> guard(Lock_);
    auto it = Sessions_.find(AsciiLower(TrimBlanks(id)));
    if (it != Sessions_.end()) {
      MoveToRetiredLocked(it, reason);
      found = true;
    }
  }
  ReapRetired();
  return found;
}

void TGatewaySessionManager::CleanupExpired() {
  if (Config_.SessionTimeout <= 0) return;
  uint64_t now = TickMs();
  std::lock_guard<std::mutex> guard(Lock_);
  for (auto it = Sessions_.begin(); it != Sessions_.end();) {
    auto next = std::next(it);
    if (it->second->IsExpired(now, static_cast<uint64_t>(Config_.SessionTimeout))) {
      MoveToRetiredLocked(it, "idle timeout");
    }
    it = next;
  }
}

void TGatewaySessionManager::ReapRetired() {
  std::vector<TGatewaySessionPtr> taken;
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> guard(Lock_);
    for (size_t i = Retired_.size(); i-- > 0;) {
      if (Retired_[i]->CanDestroy()) {
        taken.push_back(Retired_[i]);
        Retired_.erase(Retired_.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    Stopping_ += static_cast<int>(taken.size());
    for (auto it = Closers_.begin(); it != Closers_.end();) {
      if (it->Done) {
        ended.push_back(std::move(it->Thread));
        it = Closers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& thread : ended) thread.join();
  for (auto& session : taken) {
    // A child already stopped (by a DELETE) leaves nothing to wait for: the session is freed here.
    if (session->Child().IsClosed()) {
      StopSession(std::move(session));
    } else {
      StartStopping(std::move(session));
    }
  }
}

int TGatewaySessionManager::SessionCount() {
  std::lock_guard<std::mutex> guard(Lock_);
  return static_cast<int>(Sessions_.size());
}

}  // namespace ostrakel
