#include "gateway/McpStdioProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "gateway/GatewayText.h"
#include "runtime/Tick.h"

extern char** environ;

namespace ostrakel {

namespace {

constexpr uint64_t kWaitForever = 4294967295ULL;
// How long a waiting long poll sleeps at most before it looks at the queue again, when no
// wake-up descriptor could be made for the session (it is woken for nothing otherwise).
constexpr int64_t kWakeFallbackMs = 100;
// Ends a poll reply that carries messages: the client polls again at once rather than after its
// usual pause, so that whatever the child sends next (a request waiting for the client's answer,
// the next progress step) reaches it within a round trip. A keepalive keeps the long pause, so
// an idle client polls about once per poll time.
const char* const kPollAgainNow = "retry: 0\n\n";
// The pause a keepalive reply asks of the client before its next poll.
constexpr uint64_t kKeepalivePauseMs = 1000;
// How long Close waits for the pipe readers to see end-of-file after the child was stopped; a
// grandchild that escaped the process group may hold the pipes open for ever.
constexpr int64_t kReaderJoinMs = 1000;
const char* const kSessionClosing = "MCP-Session wird geschlossen";

int64_t WaitMs(uint64_t timeoutMs) {
  return timeoutMs >= kWaitForever ? -1 : static_cast<int64_t>(timeoutMs);
}

std::string KeepaliveText() { return "retry: " + std::to_string(kKeepalivePauseMs) + "\n: keepalive\n\n"; }

// Sleeps until the descriptor is readable or the time is up (negative: no limit); never "gone".
bool WaitReadable(int fd, int64_t timeoutMs) {
  pollfd pfd{fd, POLLIN, 0};
  ::poll(&pfd, 1, timeoutMs < 0 ? -1 : static_cast<int>(std::min<int64_t>(timeoutMs, INT32_MAX)));
  return false;
}

bool ParseUInt64(const std::string& text, uint64_t& value) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    uint64_t next = v * 10 + static_cast<uint64_t>(c - '0');
    if (next / 10 != v) return false;
    v = next;
  }
  value = v;
  return true;
}

}  // namespace

std::string JsonRpcIdKey(const std::string& text) { return TrimBlanks(text); }

std::string JsonRpcIdKeyOf(const TJson& id) {
  // An id beyond 64 bits is keyed by its digits as received: no double stands in for it, since
  // distinct ids share their nearest double. A child that answers with a rounded number names no
  // call of ours.
  if (IsJsonRawNumber(id)) return JsonRawNumberText(id);
  if (id.is_number_float()) {
    // A whole double is keyed by its exact integer digits, so a peer may write it in either form
    // (1e16 or 10000000000000000) and both name the same call.
    const double d = id.get<double>();
    if (std::isfinite(d) && d == std::floor(d)) {
      if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        return std::to_string(static_cast<long long>(d));
      }
      char digits[400];
      std::snprintf(digits, sizeof digits, "%.0f", d);
      return digits;
    }
  }
  return JsonRpcIdKey(JsonToText(id, TJsonSurrogates::Escape));
}

// --- TPendingMcpCall ---------------------------------------------------------------------------

bool TPendingMcpCall::Complete(std::string response) {
  {
    std::lock_guard<std::mutex> guard(Lock_);
    // A caller already told that no answer comes (cancelled, closing) has gone on without it.
    if (!ErrorText_.empty()) return false;
    Response_ = std::move(response);
  }
  Event_.Set();
  return true;
}

void TPendingMcpCall::Fail(const std::string& error) {
  {
    std::lock_guard<std::mutex> guard(Lock_);
    // The first reason stands: a waiter woken by it must not read a later one.
    if (Response_.empty() && ErrorText_.empty()) ErrorText_ = error;
  }
  Event_.Set();
}

bool TPendingMcpCall::WaitFor(uint64_t timeoutMs, std::string& response, std::string& error) {
  bool signalled = Event_.Wait(WaitMs(timeoutMs));
  std::lock_guard<std::mutex> guard(Lock_);
  const bool answered = signalled && !Response_.empty();
  // There is one waiter: a response (of up to many megabytes) is handed over, not copied.
  response = std::move(Response_);
  error = ErrorText_;
  return answered;
}

// --- TStdioMcpProcess --------------------------------------------------------------------------

TStdioMcpProcess::TStdioMcpProcess(const TGatewayConfig& config, TGatewayLogger& logger, std::string tag,
                                   const TGatewayLimits& limits, std::shared_ptr<TGatewayReplayBudget> replay)
    : Config_(config),
      Logger_(logger),
      Tag_(std::move(tag)),
      Limits_(limits),
      Replay_(replay ? std::move(replay) : std::make_shared<TGatewayReplayBudget>(limits.ReplayBytes)) {}

TStdioMcpProcess::~TStdioMcpProcess() {
  Close();
  {
    std::lock_guard<std::mutex> guard(QueueLock_);
    for (TQueuedMcpMessage& message : Queue_) Replay_->Drop(message.Kept);
  }
  for (int& fd : StopPipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

std::vector<std::string> TStdioMcpProcess::LoadChildEnvironment() const {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) env.emplace_back(*entry);
  for (const auto& [name, value] : Config_.Env.Items()) {
    // Variable names are case-sensitive here: only the exact name is replaced.
    bool replaced = false;
    for (std::string& existing : env) {
      size_t eq = existing.find('=');
      if (existing.compare(0, eq, name) == 0 && eq == name.size()) {
        existing = name + "=" + value;
        replaced = true;
        break;
      }
    }
    if (!replaced) env.push_back(name + "=" + value);
  }
  return env;
}

TChildSpec TStdioMcpProcess::ConfigureProcess() const {
  TChildSpec spec;
  if (!Config_.Cwd.empty()) spec.cwd = std::filesystem::absolute(Config_.Cwd).string();
  spec.env = LoadChildEnvironment();
  if (Config_.UsesShell()) {
    spec.program = "/bin/sh";
    spec.args = {"-c", "exec " + Config_.StdioCommand};
  } else {
    spec.program = Config_.Executable;
    spec.args = Config_.Args;
  }
  spec.stdinMode = csPipe;
  spec.stdoutMode = csPipe;
  spec.stderrMode = csPipe;
  // Its own process group, so that stopping it also reaches whatever it started.
  spec.newProcessGroup = true;
  spec.nonBlockingPipes = true;
  return spec;
}

void TStdioMcpProcess::Start() {
  // A child that closes its stdin must surface as a failed write, never end the gateway.
  ::signal(SIGPIPE, SIG_IGN);
  TChildSpec spec = ConfigureProcess();
  if (Logger_.DebugEnabled()) {
    std::string argsText;
    for (const std::string& arg : spec.args) argsText += arg + "\n";
    Logger_.Debug("[" + Tag_ + "] starting child: " + spec.program + " " + argsText);
  }
  if (::pipe2(StopPipe_, O_CLOEXEC) != 0) {
    throw EStdioMcpProcess(std::string("MCP-Prozess konnte nicht gestartet werden: ") + std::strerror(errno));
  }
  try {
    Process_.Start(spec);
  } catch (const std::exception& e) {
    throw EStdioMcpProcess(std::string("MCP-Prozess konnte nicht gestartet werden: ") + e.what());
  }
  {
    std::lock_guard<std::mutex> guard(StateLock_);
    Alive_ = true;
    Closing_ = false;
    DeadReason_.clear();
  }
  ReadersRunning_ = 2;
  StdoutReader_ = std::thread([this] { ReaderLoop(prkStdout, Process_.StdoutFd()); });
  StderrReader_ = std::thread([this] { ReaderLoop(prkStderr, Process_.StderrFd()); });
  Logger_.Info("[" + Tag_ + "] child started, pid=" + std::to_string(Process_.Pid()));
}

bool TStdioMcpProcess::IsRunning() {
  std::string ignored;
  return AliveState(ignored);
}

bool TStdioMcpProcess::AliveState(std::string& reason) {
  std::lock_guard<std::mutex> guard(StateLock_);
  bool alive = Alive_ && !Closing_;
  reason = DeadReason_;
  if (!alive && reason.empty()) reason = "MCP-Prozess ist nicht aktiv";
  return alive;
}

void TStdioMcpProcess::ReaderLoop(TPipeReaderKind kind, int fd) {
  TReaderState state;
  try {
    char chunk[8192];
    while (!StopReaders_) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {StopPipe_[0], POLLIN, 0}};
      int ready = ::poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error(std::strerror(errno));
      }
      if (fds[1].revents != 0) break;
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        throw std::runtime_error(std::strerror(errno));
      }
      if (n == 0) break;
      ConsumeChunk(kind, state, std::string_view(chunk, static_cast<size_t>(n)));
    }
    ConsumeBuffer(kind, state, true);
  } catch (const std::exception& e) {
    if (!StopReaders_) HandlePipeLine(prkStderr, std::string("Gateway pipe reader error: ") + e.what());
  }
  HandlePipeEnded(kind);
  if (--ReadersRunning_ == 0) ReadersEnded_.Set();
}

void TStdioMcpProcess::ConsumeChunk(TPipeReaderKind kind, TReaderState& state, std::string_view chunk) {
  if (state.Dropping) {
    const size_t lf = chunk.find('\n');
    const std::string_view part = chunk.substr(0, lf);
    if (kind == prkStdout) state.Scanner.Feed(part);
    state.DroppedBytes += part.size();
    if (lf == std::string_view::npos) {
      // The line may never end: its caller is answered as soon as its id is known.
      if (kind == prkStdout) FailCallOfLongLineEarly(state);
      return;
    }
    DropLongLine(kind, state);
    chunk.remove_prefix(lf + 1);
  }
  // Only the new bytes can hold a line end: a long line is not searched again on every read.
  const size_t searchFrom = state.Buffer.size();
  state.Buffer.append(chunk);
  ConsumeBuffer(kind, state, false, searchFrom);
}

void TStdioMcpProcess::ConsumeBuffer(TPipeReaderKind kind, TReaderState& state, bool final, size_t searchFrom) {
  std::string& buffer = state.Buffer;
  size_t start = 0;
  for (size_t lf = buffer.find('\n', searchFrom); lf != std::string::npos; lf = buffer.find('\n', start)) {
    const std::string_view whole = std::string_view(buffer).substr(start, lf - start);
    start = lf + 1;
    if (whole.size() > Limits_.LineBytes) {
      if (kind == prkStdout) state.Scanner.Feed(whole);
      state.DroppedBytes = whole.size();
      DropLongLine(kind, state);
      continue;
    }
    std::string line(whole);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    HandlePipeLine(kind, std::move(line));
  }
  buffer.erase(0, start);
  if (state.Dropping) {
    // The pipe ended inside a line that was too long.
    if (final) DropLongLine(kind, state);
    return;
  }
  if (buffer.size() > Limits_.LineBytes) {
    // A line that is already too long is not kept: the rest of it is only scanned for its id.
    state.Dropping = true;
    if (kind == prkStdout) state.Scanner.Feed(buffer);
    state.DroppedBytes = buffer.size();
    std::string().swap(buffer);
    if (final) {
      DropLongLine(kind, state);
    } else if (kind == prkStdout) {
      FailCallOfLongLineEarly(state);
    }
    return;
  }
  if (final && !buffer.empty()) {
    std::string line;
    line.swap(buffer);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    HandlePipeLine(kind, std::move(line));
  }
}

void TStdioMcpProcess::DropLongLine(TPipeReaderKind kind, TReaderState& state) {
  const size_t bytes = state.DroppedBytes;
  TJsonRpcIdScanner scanner;
  std::swap(scanner, state.Scanner);
  const bool callFailed = state.CallFailed;
  state.Dropping = false;
  state.DroppedBytes = 0;
  state.CallFailed = false;
  Logger_.Error("[" + Tag_ + "] child " + (kind == prkStdout ? "stdout" : "stderr") + " line of " +
                std::to_string(bytes) + " bytes dropped: longer than " + std::to_string(Limits_.LineBytes) +
                " bytes");
  // Its caller was told already when the limit was passed (it may have sent a new call with the
  // same id since).
  if (kind != prkStdout || callFailed) return;
  FailCallNamedBy(scanner, "MCP-Prozess hat eine zu lange Zeile gesendet: " + std::to_string(bytes) +
                                     " Bytes (höchstens " + std::to_string(Limits_.LineBytes) + ")");
}

void TStdioMcpProcess::FailCallOfLongLineEarly(TReaderState& state) {
  if (state.CallFailed) return;
  if (!FailCallNamedBy(state.Scanner, "MCP-Prozess hat eine zu lange Zeile gesendet: mehr als " +
                                          std::to_string(Limits_.LineBytes) + " Bytes")) {
    return;
  }
  state.CallFailed = true;
}

bool TStdioMcpProcess::FailCallNamedBy(const TJsonRpcIdScanner& scanner, const std::string& reason) {
  const std::string idText = scanner.ResponseIdText();
  if (idText.empty()) return false;
  std::optional<TJson> id;
  try {
    id = ParseJsonText(idText);
  } catch (const std::exception&) {
    return false;
  }
  if (!id) return false;
  FailPendingCall(JsonRpcIdKeyOf(*id), reason);
  return true;
}

void TStdioMcpProcess::HandlePipeLine(TPipeReaderKind kind, std::string line) {
  // Trimmed in place: a line may run to megabytes, and it is moved on, never copied, from here.
  size_t begin = 0, end = line.size();
  while (begin < end && static_cast<unsigned char>(line[begin]) <= 32) ++begin;
  while (end > begin && static_cast<unsigned char>(line[end - 1]) <= 32) --end;
  if (begin == end) return;
  line.erase(end);
  line.erase(0, begin);
  if (kind == prkStderr) {
    Logger_.Info("[" + Tag_ + "] child stderr: " + LogSafeText(line));
    return;
  }
  std::optional<TJson> value;
  try {
    value = ParseJsonText(line);
  } catch (const std::exception& e) {
    Logger_.Error("[" + Tag_ + "] child stdout is not JSON: " + LogSafeText(line));
    // An answer whose id can still be read fails its caller now, not at its time-out.
    TJsonRpcIdScanner scanner;
    scanner.Feed(line);
    FailCallNamedBy(scanner, std::string("MCP-Prozess hat eine Antwort gesendet, die kein gültiges JSON ist: ") +
                                 e.what());
    return;
  }
  if (!value || !(value->is_object() || value->is_array())) {
    Logger_.Error("[" + Tag_ + "] child stdout is not an MCP message: " + LogSafeText(line));
    return;
  }
  if (Logger_.DebugEnabled()) Logger_.Debug("[" + Tag_ + "] child -> HTTP: " + LogSafeText(line));
  std::string key;
  std::string progressKey;
  try {
    const TJson& v = *value;
    bool isResponse = v.is_object() && v.contains("id") && !v.contains("method") &&
                      (v.contains("result") || v.contains("error"));
    if (isResponse) key = JsonRpcIdKeyOf(v["id"]);
    // A progress notification is kept with its token, so that the result of the call it reports
    // on can wait until it has reached the client.
    auto method = v.is_object() ? v.find("method") : v.end();
    if (method != v.end() && method->is_string() && *method == "notifications/progress") {
      auto params = v.find("params");
      if (params != v.end() && params->is_object()) {
        auto token = params->find("progressToken");
        if (token != params->end()) progressKey = JsonRpcIdKeyOf(*token);
      }
    }
  } catch (const std::exception& e) {
    Logger_.Error("[" + Tag_ + "] invalid child JSON-RPC message: " + LogSafeText(e.what()));
    return;
  }
  value.reset();
  if (!key.empty()) {
    DeliverResponse(key, std::move(line));
  } else {
    QueueUnsolicited(std::move(line), progressKey);
  }
}

void TStdioMcpProcess::DeliverResponse(const std::string& key, std::string line) {
  const size_t bytes = line.size();
  {
    std::lock_guard<std::mutex> guard(PendingLock_);
    auto it = Pending_.find(key);
    if (it != Pending_.end() && it->second->Complete(std::move(line))) return;
  }
  // Nobody waits for it: its call timed out, was cancelled or its caller has gone. It is not put on
  // the long poll, because a client takes a response there as the end of that stream and would
  // then miss everything the child sends after it.
  Logger_.Info("[" + Tag_ + "] child response dropped, no call waits for it: id " + LogSafeText(key) + ", " +
               std::to_string(bytes) + " bytes");
}

void TStdioMcpProcess::QueueUnsolicited(std::string line, const std::string& progressKey) {
  if (Logger_.DebugEnabled()) Logger_.Debug("[" + Tag_ + "] child message queued for SSE: " + LogSafeText(line));
  // Kept as the data of its event, which must be one line (a raw CR is white space in JSON).
  if (line.find('\r') != std::string::npos) line = SseDataText(line);
  auto text = std::make_shared<const std::string>(std::move(line));
  std::vector<std::shared_ptr<const std::string>> dropped;  // freed outside the lock
  {
    std::lock_guard<std::mutex> guard(QueueLock_);
    ++LastSequence_;
    QueueBytes_ += text->size();
    Queue_.emplace_back(LastSequence_, std::move(text), progressKey);
    // Delivered ones that the replay budget has let go of leave first; then the oldest, while a
    // bound is passed. A delivered one that leaves is let go by the budget too: no replay can
    // reach it any more.
    while (Queue_.size() > 1 && !Queue_.front().Text && !Replay_->Text(Queue_.front().Kept)) Queue_.pop_front();
    while (Queue_.size() > 1 && (Queue_.size() > Limits_.QueueEntries || QueueBytes_ > Limits_.QueueBytes)) {
      TQueuedMcpMessage& oldest = Queue_.front();
      if (oldest.Text) {
        QueueBytes_ -= oldest.Text->size();
        dropped.push_back(std::move(oldest.Text));
      } else {
        Replay_->Drop(oldest.Kept);
      }
      Queue_.pop_front();
    }
  }
  PollWake_.Signal();
}

void TStdioMcpProcess::HandlePipeEnded(TPipeReaderKind kind) {
  if (kind == prkStderr) {
    Logger_.Debug("[" + Tag_ + "] child stderr closed");
    return;
  }
  // The child usually ends right after its stdout closes; a short wait reports its real status.
  std::string reason = "MCP-Prozess hat stdout geschlossen";
  if (Process_.Wait(100)) {
    int raw = Process_.Exited() ? (Process_.ExitStatus() << 8) : Process_.TermSignal();
    reason = "MCP-Prozess wurde beendet, Exitstatus " + std::to_string(raw);
  }
  SetDead(reason);
}

void TStdioMcpProcess::SetDead(const std::string& reason) {
  bool wasAlive;
  bool closing;
  {
    std::lock_guard<std::mutex> guard(StateLock_);
    wasAlive = Alive_;
    closing = Closing_;
    Alive_ = false;
    if (DeadReason_.empty()) DeadReason_ = reason;
  }
  if (!wasAlive) return;
  // The end of a child that the gateway is stopping itself (DELETE, idle time-out, shutdown) is
  // no error: an error line for every session that ends would bury the real ones.
  if (closing) {
    Logger_.Debug("[" + Tag_ + "] " + LogSafeText(reason));
  } else {
    Logger_.Error("[" + Tag_ + "] " + LogSafeText(reason));
  }
  SignalPendingFailure(reason);
  PollWake_.Signal();
}

void TStdioMcpProcess::SignalPendingFailure(const std::string& reason) {
  std::lock_guard<std::mutex> guard(PendingLock_);
  for (auto& [key, call] : Pending_) call->Fail(reason);
}

bool TStdioMcpProcess::WriteJsonLine(const std::string& text, std::string& error) {
  if (!AliveState(error)) return false;
  std::string bytes = TrimBlanks(text) + "\n";
  std::lock_guard<std::mutex> guard(WriteLock_);
  // The write is bounded by the request time-out: a child that stops reading its stdin must not
  // hold a request (and its session) for ever.
  const uint64_t deadline = TickMs() + static_cast<uint64_t>(Config_.RequestTimeout);
  const int fd = Process_.StdinFd();
  size_t done = 0;
  std::string failure;
  while (done < bytes.size()) {
    if (fd < 0) {
      failure = std::strerror(EPIPE);
      break;
    }
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      uint64_t now = TickMs();
      if (now >= deadline) {
        failure = "Zeitüberschreitung nach " + std::to_string(Config_.RequestTimeout) + " ms";
        break;
      }
      pollfd pfd{fd, POLLOUT, 0};
      ::poll(&pfd, 1, static_cast<int>(std::min<uint64_t>(deadline - now, 1000)));
      continue;
    }
    failure = std::strerror(n < 0 ? errno : EPIPE);
    break;
  }
  if (failure.empty()) return true;
  error = "Schreiben an MCP-Prozess fehlgeschlagen: " + failure;
  SetDead(error);
  return false;
}

bool TStdioMcpProcess::SendRequest(const std::string& text, const std::string& key, uint64_t timeoutMs,
                                   std::string& response, std::string& error) {
  auto call = std::make_shared<TPendingMcpCall>();
  {
    std::lock_guard<std::mutex> guard(PendingLock_);
    if (CallsEnded_) {
      error = kSessionClosing;
      return false;
    }
    if (Pending_.count(key) != 0) throw EStdioMcpProcess("JSON-RPC-ID ist bereits ausstehend: " + key);
    Pending_[key] = call;
  }
  struct TUnregister {
    TStdioMcpProcess* Self;
    const std::string& Key;
    const std::shared_ptr<TPendingMcpCall>& Call;
    ~TUnregister() {
      std::lock_guard<std::mutex> guard(Self->PendingLock_);
      auto it = Self->Pending_.find(Key);
      if (it != Self->Pending_.end() && it->second == Call) Self->Pending_.erase(it);
    }
  } unregister{this, key, call};

  if (!WriteJsonLine(text, error)) return false;
  if (Logger_.DebugEnabled()) Logger_.Debug("[" + Tag_ + "] HTTP -> child: " + LogSafeText(text));
  if (call->WaitFor(timeoutMs, response, error)) return true;
  if (error.empty()) error = "Zeitüberschreitung nach " + std::to_string(timeoutMs) + " ms";
  return false;
}

bool TStdioMcpProcess::SendMessage(const std::string& text, std::string& error) {
  if (!WriteJsonLine(text, error)) return false;
  if (Logger_.DebugEnabled()) Logger_.Debug("[" + Tag_ + "] HTTP -> child: " + LogSafeText(text));
  return true;
}

bool TStdioMcpProcess::BuildSseAfter(uint64_t after, uint64_t generation, std::string& text, uint64_t& last) {
  last = after;
  std::lock_guard<std::mutex> guard(QueueLock_);
  // A newer poll of the session has taken over: what came is for it.
  if (PollGeneration_ != generation) return false;
  // Each message is copied once, into a reply sized for all of them.
  std::vector<std::pair<uint64_t, std::shared_ptr<const std::string>>> events;
  size_t bytes = 0;
  for (const TQueuedMcpMessage& message : Queue_) {
    if (message.Sequence <= after) continue;
    std::shared_ptr<const std::string> data = message.Text ? message.Text : Replay_->Text(message.Kept);
    if (!data) continue;  // delivered before, and no longer kept for a replay
    bytes += data->size() + 48;
    events.emplace_back(message.Sequence, std::move(data));
  }
  if (events.empty()) return false;
  text.reserve(text.size() + bytes + 16);
  for (const auto& [sequence, data] : events) {
    text.append("id: ").append(std::to_string(sequence)).append("\nevent: message\ndata: ").append(*data).append("\n\n");
  }
  last = events.back().first;
  events.clear();
  // What is delivered now is kept for a replay within the budget over all sessions.
  for (TQueuedMcpMessage& message : Queue_) {
    if (message.Sequence <= LastDeliveredSequence_ || message.Sequence > last || !message.Text) continue;
    QueueBytes_ -= message.Text->size();
    Replay_->Keep(message.Kept, std::move(message.Text));
    message.Text.reset();
  }
  LastDeliveredSequence_ = std::max(LastDeliveredSequence_, last);
  return true;
}

void TStdioMcpProcess::EndPolls() {
  {
    std::lock_guard<std::mutex> guard(QueueLock_);
    PollsEnded_ = true;
    SentChanged_.notify_all();
  }
  PollWake_.Signal();
}

void TStdioMcpProcess::MarkSent(uint64_t lastSequence) {
  std::lock_guard<std::mutex> guard(QueueLock_);
  if (lastSequence <= SentSequence_) return;
  SentSequence_ = lastSequence;
  SentChanged_.notify_all();
}

bool TStdioMcpProcess::WaitProgressSent(const std::string& progressKey, uint64_t maxWaitMs) {
  if (progressKey.empty()) return true;
  std::unique_lock<std::mutex> guard(QueueLock_);
  uint64_t target = 0;
  for (const TQueuedMcpMessage& message : Queue_) {
    if (message.Sequence > SentSequence_ && message.ProgressKey == progressKey) target = message.Sequence;
  }
  if (target == 0) return true;
  if (Logger_.DebugEnabled()) {
    Logger_.Debug("[" + Tag_ + "] result waits for progress " + LogSafeText(progressKey) + " up to message " +
                  std::to_string(target));
  }
  // A client that has just had a keepalive polls again only after its pause: that poll is the one
  // that can carry the progress, so the wait covers what is left of the pause.
  const uint64_t now = TickMs();
  const uint64_t pauseLeft = PollPauseEndMs_ > now ? PollPauseEndMs_ - now : 0;
  return SentChanged_.wait_for(guard, std::chrono::milliseconds(pauseLeft + maxWaitMs),
                               [&] { return SentSequence_ >= target || PollsEnded_; });
}

void TStdioMcpProcess::Retire() {
  {
    std::lock_guard<std::mutex> guard(PendingLock_);
    CallsEnded_ = true;
    for (auto& [key, call] : Pending_) call->Fail(kSessionClosing);
  }
  EndPolls();
}

void TStdioMcpProcess::FailPendingCall(const std::string& key, const std::string& reason) {
  std::lock_guard<std::mutex> guard(PendingLock_);
  auto it = Pending_.find(key);
  if (it != Pending_.end()) it->second->Fail(reason);
}

bool TStdioMcpProcess::PollSse(const std::string& lastEventId, uint64_t timeoutMs, std::string& sse,
                               uint64_t* lastSequence, const TClientGoneWait& waitClientGone) {
  // The newest poll of a session is the one its client waits on: one that came before it (its
  // connection may have vanished without a close) ends its wait now and takes no message.
  uint64_t generation;
  {
    std::lock_guard<std::mutex> guard(QueueLock_);
    generation = ++PollGeneration_;
  }
  PollWake_.Signal();
  std::lock_guard<std::mutex> pollGuard(PollLock_);
  // Signals before this point were for the polls before this one or for messages looked at below.
  PollWake_.Clear();
  sse.clear();
  if (lastSequence != nullptr) *lastSequence = 0;
  uint64_t start = 0;
  if (!ParseUInt64(TrimBlanks(lastEventId), start)) {
    std::lock_guard<std::mutex> guard(QueueLock_);
    start = LastDeliveredSequence_;
  }
  uint64_t last = 0;
  const auto delivered = [&] {
    sse += kPollAgainNow;
    if (lastSequence != nullptr) *lastSequence = last;
    return true;
  };
  if (BuildSseAfter(start, generation, sse, last)) return delivered();
  if (Logger_.DebugEnabled()) {
    Logger_.Debug("[" + Tag_ + "] long poll waiting up to " + std::to_string(timeoutMs) + " ms");
  }
  // Sleeps until a message comes, the child ends, polls end, a newer poll takes over, the client
  // leaves or the time is up: each of those signals PollWake_ or ends the wait by itself.
  const uint64_t deadline = timeoutMs >= kWaitForever ? UINT64_MAX : TickMs() + timeoutMs;
  bool superseded = false;
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(QueueLock_);
      superseded = PollGeneration_ != generation;
      if (superseded || PollsEnded_) break;
    }
    const uint64_t now = TickMs();
    if (now >= deadline) break;
    int64_t waitMs = deadline == UINT64_MAX ? -1 : static_cast<int64_t>(deadline - now);
    if (PollWake_.Fd() < 0 && (waitMs < 0 || waitMs > kWakeFallbackMs)) waitMs = kWakeFallbackMs;
    const bool gone = waitClientGone ? waitClientGone(PollWake_.Fd(), waitMs) : WaitReadable(PollWake_.Fd(), waitMs);
    if (gone) {
      if (Logger_.DebugEnabled()) Logger_.Debug("[" + Tag_ + "] long poll ended: its client has gone");
      return false;
    }
    PollWake_.Clear();
    if (BuildSseAfter(start, generation, sse, last)) return delivered();
    std::string ignored;
    if (!AliveState(ignored)) break;  // the child ended while this poll waited
  }
  std::string reason;
  if (superseded) {
    Logger_.Debug("[" + Tag_ + "] long poll ended: a newer poll of the session took over");
    sse = KeepaliveText();
  } else if (AliveState(reason)) {
    sse = KeepaliveText();
    std::lock_guard<std::mutex> guard(QueueLock_);
    PollPauseEndMs_ = TickMs() + kKeepalivePauseMs;
  } else {
    sse = "event: gateway-error\ndata: "
          "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{\"level\":\"error\","
          "\"logger\":\"ostrakel\",\"data\":" +
          JsonQuoteText(reason) + "}}\n\n";
  }
  return true;
}

void TStdioMcpProcess::Close() {
  {
    std::unique_lock<std::mutex> guard(StateLock_);
    if (Closing_) {
      // Whoever asks to stop the child learns that it has stopped, also when another thread does it.
      guard.unlock();
      Closed_.Wait(-1);
      return;
    }
    Closing_ = true;
  }
  // Set however this ends, so that no later Close waits for ever.
  struct TClosed {
    TEvent& Event;
    ~TClosed() { Event.Set(); }
  } closed{Closed_};
  SignalPendingFailure(kSessionClosing);
  PollWake_.Signal();
  if (Process_.Started()) {
    if (Process_.IsRunning()) {
      Logger_.Debug("[" + Tag_ + "] terminating child pid=" + std::to_string(Process_.Pid()));
      if (!Process_.SignalGroup(SIGTERM)) {
        Logger_.Error("[" + Tag_ + "] child termination failed: " + std::strerror(errno));
      }
      if (!Process_.Wait(1500)) {
        Process_.SignalGroup(SIGKILL);
        Process_.Wait(1000);
      }
    }
    // Whatever the child left behind in its process group and still holding the pipes goes too.
    // (Checked only now: a group with members keeps its id, which no new process can take.)
    if (!ReadersEnded_.Wait(100)) Process_.SignalGroup(SIGKILL);
  }
  if (StdoutReader_.joinable() || StderrReader_.joinable()) {
    if (!ReadersEnded_.Wait(kReaderJoinMs)) {
      // Someone outside the group still holds the pipes: stop reading instead of waiting for ever.
      StopReaders_ = true;
      if (StopPipe_[1] >= 0) {
        char byte = 1;
        [[maybe_unused]] ssize_t ignored = ::write(StopPipe_[1], &byte, 1);
      }
    }
    if (StdoutReader_.joinable()) StdoutReader_.join();
    if (StderrReader_.joinable()) StderrReader_.join();
  }
  std::string reason;
  {
    std::lock_guard<std::mutex> guard(StateLock_);
    Alive_ = false;
    if (DeadReason_.empty()) DeadReason_ = "MCP-Session geschlossen";
    reason = DeadReason_;
  }
  SignalPendingFailure(reason);
  if (Process_.Started()) Logger_.Info("[" + Tag_ + "] child closed");
}

}  // namespace ostrakel
