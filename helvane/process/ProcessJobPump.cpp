#include "helvane/process/ProcessJobPump.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "helvane/process/ProcessFormat.h"
#include "helvane/process/ProcessJobText.h"
#include "runtime/Tick.h"

extern char** environ;

namespace {

constexpr size_t kReadChunk = 8192;
constexpr size_t kDrainPerPass = 262144;
constexpr size_t kStdinChunk = 65536;
constexpr uint32_t kPassSleepMs = 10;
constexpr uint64_t kInterimPublishMs = 250;
constexpr uint64_t kAbandonAfterKillMs = 2000;
// A prompt-loop verdict is confirmed only by the same prompt still arriving this long after it.
constexpr uint64_t kPromptLoopConfirmMs = 250;
// The longest an idle job sleeps between two looks, where every event that needs a look has a
// descriptor anyway: only a safety net.
constexpr int kIdleLookMs = 60000;

std::string LimitText(uint32_t ms) { return ms == 0 ? std::string("unlimited") : std::to_string(ms); }

// One stream's prompt detector, on when the job asked for it and the server allows it.
TInteractiveGuardState NewGuard(const TProcessRunnerSettings& s, const TProcessJobSpec& spec) {
  return TInteractiveGuardState(spec.promptGuard && s.detectPromptLoops, s.promptRepeatLimit, s.promptWindowMs,
                                s.promptMaxChars);
}

bool BytesWaiting(int fd) {
  if (fd < 0) return false;
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

// A descriptor that reads the pipe whose write end is writeFd: opened as a reader, it lets us ask
// how many bytes the pipe still holds once our write end is closed, without keeping the child from
// seeing end of input (that takes the writers gone, not the readers). -1 when it cannot be had.
int OpenPipeProbe(int writeFd) {
  if (writeFd < 0) return -1;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", writeFd);
  return ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

}  // namespace

TProcessJobPump::TProcessJobPump(TProcessJobHost& host, TManagedProcessJob& job, const TProcessJobSpec& spec)
    : host_(host),
      job_(job),
      spec_(spec),
      id_(job.JobId()),
      prefixed_(host.Settings().consoleOutputMode == "prefixed"),
      result_(job.Snapshot(0)),
      out_{"stdout", true, NewGuard(host.Settings(), spec), {}, {}, false, {}, 0, 0, false, false},
      err_{"stderr", false, NewGuard(host.Settings(), spec), {}, {}, false, {}, 0, 0, false, false},
      start_(TickMs()) {
  result_.exit_code = -1;
  result_.requested_timeout_ms = spec.timeoutMs;
  result_.requested_idle_timeout_ms = spec.idleTimeoutMs;
  result_.running = true;
}

void TProcessJobPump::Run() {
  try {
    Start();
    for (;;) {
      if (stdinOpen_) FeedInput();
      // A verdict whose next round is overdue is cleared before new chunks could confirm it.
      ExpireVerdicts(TickMs());
      const size_t got = Drain(out_) + Drain(err_);
      const uint64_t now = TickMs();
      if (got > 0) lastOutput_ = now;
      if (!stopPending_) CheckStopReasons(now);
      if (!Escalate(now)) break;
      PublishInterim(now, got > 0);
      // A stopped job lasts until its whole tree has ended (or is abandoned), so descendants that
      // outlive the child still get the kill once the grace has passed.
      if (!ChildOrPipesBusy() && !(stopPending_ && TreeAlive())) break;
      WaitForActivity();
    }
    Finish();
  } catch (const std::exception& e) {
    Fail(e);
  }
}

void TProcessJobPump::Start() {
  const TProcessRunnerSettings& s = host_.Settings();
  TChildSpec cs;
  cs.program = spec_.executable;
  cs.args = spec_.arguments;
  cs.cwd = spec_.workingFolder;
  cs.stdinMode = csPipe;
  cs.stdoutMode = csPipe;
  cs.stderrMode = csPipe;
  cs.newSession = s.detachFromTerminal;
  cs.nonBlockingPipes = true;
  std::vector<std::string> base;
  // A marker this server inherited (it runs as another server's job) is replaced by the job's own.
  const std::string inherited = std::string(TManagedProcessJob::kMarkerName) + "=";
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, inherited.c_str(), inherited.size()) != 0) base.emplace_back(*e);
  }
  cs.env = ProcessJobEnvironment(base);
  cs.env->push_back(job_.Marker());

  std::string command = spec_.commandText;
  if (command.empty()) {
    command = QuoteProcessArgument(spec_.executable);
    for (const std::string& a : spec_.arguments) command += " " + QuoteProcessArgument(a);
  }
  if (s.logCommands) {
    Log(ProcessFormat("process start job_id=%s cwd=%s timeout_ms=%s idle_timeout_ms=%s command=%s", id_.c_str(),
                      QuoteProcessArgument(spec_.workingFolder).c_str(), LimitText(spec_.timeoutMs).c_str(),
                      LimitText(spec_.idleTimeoutMs).c_str(), command.c_str()));
  }

  child_.Start(cs);
  // The child's id is held by child_ until the job ends, so the pidfd names this child only.
  pidFd_ = OpenPidFd(child_.Pid());
  job_.AttachChild(&child_, &wake_);
  start_ = TickMs();
  lastOutput_ = start_;
  result_.started = true;
  result_.process_id = child_.Pid();
  job_.Publish(result_, false);
  Log(ProcessFormat("process job_id=%s pid=%d started", id_.c_str(), result_.process_id));
}

// Standard input is written a piece per pass, between the reads, so a child that writes a lot before
// it reads cannot block us; a child that closed its input early (EPIPE) simply gets no more. The idle
// limit counts from the last piece the child took, as from its last output.
void TProcessJobPump::FeedInput() {
  const int fd = child_.StdinFd();
  while (stdinOpen_ && stdinSent_ < spec_.stdinText.size()) {
    const size_t n = std::min(kStdinChunk, spec_.stdinText.size() - stdinSent_);
    const ssize_t w = ::write(fd, spec_.stdinText.data() + stdinSent_, n);
    if (w > 0) {
      stdinSent_ += static_cast<size_t>(w);
      lastOutput_ = TickMs();  // a child still taking its input is not idle
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else {
      stdinRefused_ = true;
      break;  // EPIPE: the child does not want more input
    }
  }
  if (stdinOpen_) CloseInput(TickMs());
}

void TProcessJobPump::CloseInput(uint64_t now) {
  // Input the child has not read yet answers prompts to come: the prompt detector must know while
  // the pipe still holds some. A child that refused more input never reads the rest.
  if (!spec_.stdinText.empty() && !stdinRefused_ && stdinSent_ > 0) inputProbe_ = OpenPipeProbe(child_.StdinFd());
  child_.CloseStdin();
  stdinOpen_ = false;
  if (!spec_.stdinText.empty()) {
    lastOutput_ = now;
    Log(ProcessFormat("process stdin_bytes=%zu", stdinSent_));
  }
}

size_t TProcessJobPump::Drain(TStream& s) {
  const int fd = s.isStdout ? child_.StdoutFd() : child_.StderrFd();
  if (fd < 0) return 0;
  size_t total = 0;
  char buf[kReadChunk];
  while (total < kDrainPerPass) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      total += static_cast<size_t>(n);
      if (TakeChunk(s, buf, static_cast<size_t>(n))) break;  // the rest waits for the next pass
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      if (s.isStdout) {
        child_.CloseStdout();
      } else {
        child_.CloseStderr();
      }
    }
    break;
  }
  return total;
}

bool TProcessJobPump::GuardChunk(TStream& s, const std::string& chunk, uint64_t now) {
  if (s.confirmed) return false;
  if (s.rearm) {
    s.guard = NewGuard(host_.Settings(), spec_);
    s.rearm = false;
  }
  if (s.guard.Detected() || !s.guard.Enabled()) return false;
  s.guard.GuardChunk(chunk, now, InputUnread());
  if (!s.guard.Detected()) return false;
  const std::string& prompt = s.guard.DetectedPrompt();
  if (s.verdict && prompt == s.prompt) {
    // A block of lines printed at once fires round after round within moments; a loop keeps
    // prompting for longer.
    if (now - s.since >= kPromptLoopConfirmMs) {
      s.confirmed = true;
      return true;
    }
  } else {
    s.verdict = true;
    s.prompt = prompt;
    s.since = now;
  }
  s.roundStart = now;
  s.rearm = true;
  return true;
}

void TProcessJobPump::ExpireVerdicts(uint64_t now) {
  for (TStream* s : {&out_, &err_}) {
    if (s->verdict && !s->confirmed && now - s->roundStart > host_.Settings().promptWindowMs) s->verdict = false;
  }
}

bool TProcessJobPump::TakeChunk(TStream& s, const char* data, size_t n) {
  const TProcessRunnerSettings& settings = host_.Settings();
  const std::string chunk(data, n);
  const bool fired = GuardChunk(s, chunk, TickMs());
  if (settings.logOutput) host_.LogBlock(job_.LogPrefix() + " process " + s.name + ": ", chunk);
  if (settings.mirrorOutput) {
    host_.Console(prefixed_ ? PrefixedMirrorLines(s.mirrorPending, chunk, id_, s.name, false) : chunk);
  }
  const uint64_t limit = spec_.captureLimit;
  if (capturedTotal_ < limit) {
    const size_t keep = static_cast<size_t>(std::min<uint64_t>(n, limit - capturedTotal_));
    s.capture.append(data, keep);
    if (keep < n) result_.capture_truncated = true;
  } else {
    result_.capture_truncated = true;
  }
  capturedTotal_ += n;
  return fired;
}

// A prompt loop is a child that keeps prompting with its input closed: the same prompt keeps
// arriving after the detector's verdict. A command that printed a block of prompt-like lines (HTML,
// XML, a list of questions) and went on with other work, or ended, is no loop.
bool TProcessJobPump::PromptLoopConfirmed(uint64_t now) {
  ExpireVerdicts(now);
  if (!out_.confirmed && !err_.confirmed) return false;
  return !InputUnread() && job_.ChildRunning();
}

bool TProcessJobPump::InputUnread() {
  if (stdinOpen_) return !spec_.stdinText.empty();
  if (inputProbe_ < 0) return false;
  if (BytesWaiting(inputProbe_)) return true;
  // Nobody writes to the pipe any more: once empty, it stays empty.
  ::close(inputProbe_);
  inputProbe_ = -1;
  return false;
}

void TProcessJobPump::CheckStopReasons(uint64_t now) {
  if (job_.CancellationRequested()) {
    result_.cancelled = true;
    stopReason_ = "cancel requested";
  } else if (spec_.timeoutMs > 0 && now - start_ >= spec_.timeoutMs) {
    result_.timed_out = true;
    stopReason_ = ProcessFormat("total timeout after %llu ms", static_cast<unsigned long long>(now - start_));
  } else if (spec_.idleTimeoutMs > 0 && now - lastOutput_ >= spec_.idleTimeoutMs) {
    result_.idle_timed_out = true;
    stopReason_ = ProcessFormat("idle timeout after %llu ms without output",
                                static_cast<unsigned long long>(now - lastOutput_));
  } else if (PromptLoopConfirmed(now)) {
    result_.interactive_input_detected = true;
    result_.interactive_prompt = out_.confirmed ? out_.prompt : err_.prompt;
    stopReason_ = "repeated interactive prompt detected after stdin was closed";
  }
  if (stopReason_.empty()) return;
  stopPending_ = true;
  stopTick_ = now;
  result_.duration_ms = static_cast<int64_t>(now - start_);
  job_.Publish(result_, false);
  Log(ProcessFormat("process %s; terminating job_id=%s pid=%d", stopReason_.c_str(), id_.c_str(),
                    result_.process_id));
  if (stdinOpen_) CloseInput(now);
  job_.SignalTree(false);
}

bool TProcessJobPump::Escalate(uint64_t now) {
  const uint64_t grace = host_.Settings().terminationGraceMs;
  if (stopPending_ && !forced_ && (grace == 0 || now - stopTick_ >= grace)) {
    forced_ = true;
    Log(ProcessFormat("process forcing process-tree termination job_id=%s pid=%d reason=%s", id_.c_str(),
                      result_.process_id, stopReason_.c_str()));
    job_.SignalTree(true);
  }
  if (forced_ && now - stopTick_ >= grace + kAbandonAfterKillMs) {
    abandoned_ = true;
    Log(ProcessFormat("process abandoning pipe wait job_id=%s pid=%d reason=%s elapsed_ms=%llu", id_.c_str(),
                      result_.process_id, stopReason_.c_str(), static_cast<unsigned long long>(now - stopTick_)));
    return false;
  }
  return true;
}

// Interim publishes are at most 250 ms apart; output that arrived sooner is published once that time
// has passed, also when nothing more comes, so a status call never misses the latest lines.
void TProcessJobPump::PublishInterim(uint64_t now, bool gotOutput) {
  if (gotOutput) unpublished_ = true;
  if (!unpublished_ || now - lastInterim_ < kInterimPublishMs) return;
  unpublished_ = false;
  result_.stdout_ = out_.capture;
  result_.stderr_ = err_.capture;
  result_.captured_stdout_bytes = static_cast<int64_t>(out_.capture.size());
  result_.captured_stderr_bytes = static_cast<int64_t>(err_.capture.size());
  result_.duration_ms = static_cast<int64_t>(now - start_);
  job_.Publish(result_, false);
  lastInterim_ = now;
}

// Sleeps until a pipe has bytes (or room for stdin), the child ends, a cancel is requested, or the
// next time limit or due interim publish comes. An idle job thus costs nothing between events.
// Where the child's end or a cancel has no descriptor, and while a stop is under way, it looks
// again after a pass step at the latest.
void TProcessJobPump::WaitForActivity() {
  pollfd fds[5];
  nfds_t n = 0;
  if (child_.StdoutFd() >= 0) fds[n++] = {child_.StdoutFd(), POLLIN, 0};
  if (child_.StderrFd() >= 0) fds[n++] = {child_.StderrFd(), POLLIN, 0};
  if (stdinOpen_ && child_.StdinFd() >= 0 && stdinSent_ < spec_.stdinText.size()) {
    fds[n++] = {child_.StdinFd(), POLLOUT, 0};
  }
  const int wakeFd = wake_.Fd();
  if (wakeFd >= 0) fds[n++] = {wakeFd, POLLIN, 0};
  // Readable for good once the child has ended: watched only until then.
  const bool watchEnd = pidFd_ >= 0 && !childEndSeen_;
  const size_t endSlot = n;
  if (watchEnd) fds[n++] = {pidFd_, POLLIN, 0};
  int timeout = static_cast<int>(kPassSleepMs);
  if (watchEnd && wakeFd >= 0 && !stopPending_) {
    const int next = NextLookMs(TickMs());
    timeout = next < 0 ? kIdleLookMs : std::min(next, kIdleLookMs);
  }
  if (n == 0) {
    SleepMs(static_cast<uint32_t>(timeout));
    return;
  }
  if (::poll(fds, n, timeout) <= 0) return;
  if (watchEnd && fds[endSlot].revents != 0) childEndSeen_ = true;
  if (wakeFd >= 0) wake_.Clear();  // the cancel itself is the job's flag, read by the next pass
}

int TProcessJobPump::NextLookMs(uint64_t now) const {
  uint64_t next = UINT64_MAX;
  if (spec_.timeoutMs > 0) next = std::min<uint64_t>(next, start_ + spec_.timeoutMs);
  if (spec_.idleTimeoutMs > 0) next = std::min<uint64_t>(next, lastOutput_ + spec_.idleTimeoutMs);
  if (unpublished_) next = std::min<uint64_t>(next, lastInterim_ + kInterimPublishMs);
  if (next == UINT64_MAX) return -1;
  return next <= now ? 0 : static_cast<int>(std::min<uint64_t>(next - now, INT_MAX));
}

TProcessJobPump::~TProcessJobPump() {
  if (pidFd_ >= 0) ::close(pidFd_);
  if (inputProbe_ >= 0) ::close(inputProbe_);
}

// Called once the child has ended. A recent snapshot of /proc, shared with other jobs, may have
// been read before the child's last fork (a trap that starts "setsid cmd &" and exits): that one
// finding none proves nothing. Only a look that began after the child's end was seen, when no
// process of the job was left to fork unseen, may find the tree gone.
bool TProcessJobPump::TreeAlive() {
  if (job_.DescendantsAlive(TManagedProcessJob::RecentSnapshotTick())) return true;
  const uint64_t fresh = TickMs() + 1;
  if (job_.DescendantsAlive(fresh)) return true;
  treeGoneSince_ = fresh;
  return false;
}

bool TProcessJobPump::ChildOrPipesBusy() {
  return job_.ChildRunning() || BytesWaiting(child_.StdoutFd()) || BytesWaiting(child_.StderrFd());
}

void TProcessJobPump::Finish() {
  if (job_.CancellationRequested()) result_.cancelled = true;
  if (job_.ChildRunning()) {
    job_.SignalTree(true);
    SleepMs(50);
  } else if (stopPending_) {
    // What is left of a stopped job's tree (after an abandoned wait). When the last look found none
    // of it alive, that look's snapshot serves: it was read after the child's end, when nothing of
    // the job was left to fork, and hundreds of jobs stopping at once need not wait for a read of
    // /proc each once more.
    job_.SignalTree(true, treeGoneSince_ != 0 ? treeGoneSince_ : TManagedProcessJob::RecentSnapshotTick(),
                    TManagedProcessJob::kKillRounds);
  }
  const bool stillRuns = job_.ChildRunning();
  if (!abandoned_) {
    Drain(out_);
    Drain(err_);
  }
  FlushMirrors();
  TProcessRunResult& r = result_;
  r.exit_code = (stillRuns || abandoned_) ? -1 : child_.ExitCode();
  r.duration_ms = static_cast<int64_t>(TickMs() - start_);
  r.stdout_ = out_.capture;
  r.stderr_ = err_.capture;
  r.captured_stdout_bytes = static_cast<int64_t>(out_.capture.size());
  r.captured_stderr_bytes = static_cast<int64_t>(err_.capture.size());
  r.running = false;
  job_.DetachChild();
  job_.Publish(r, true);
  Log(ProcessFormat("process exit job_id=%s pid=%d exit_code=%d duration_ms=%lld timed_out=%s idle_timed_out=%s "
                    "interactive_detected=%s cancelled=%s truncated=%s stdout_bytes=%lld stderr_bytes=%lld",
                    id_.c_str(), r.process_id, r.exit_code, static_cast<long long>(r.duration_ms),
                    ProcessFlagText(r.timed_out), ProcessFlagText(r.idle_timed_out),
                    ProcessFlagText(r.interactive_input_detected), ProcessFlagText(r.cancelled),
                    ProcessFlagText(r.capture_truncated), static_cast<long long>(r.captured_stdout_bytes),
                    static_cast<long long>(r.captured_stderr_bytes)));
}

void TProcessJobPump::Fail(const std::exception& e) {
  result_.error = ProcessErrorKind(e) + ": " + e.what();
  result_.running = false;
  if (child_.Started() && job_.ChildRunning()) job_.SignalTree(true);
  job_.DetachChild();
  if (result_.duration_ms == 0) result_.duration_ms = static_cast<int64_t>(TickMs() - start_);
  FlushMirrors();
  job_.Publish(result_, true);
  Log("process exception: " + result_.error);
}

void TProcessJobPump::FlushMirrors() {
  if (!host_.Settings().mirrorOutput || !prefixed_) return;
  std::string lines = PrefixedMirrorLines(out_.mirrorPending, "", id_, out_.name, true);
  lines += PrefixedMirrorLines(err_.mirrorPending, "", id_, err_.name, true);
  host_.Console(lines);
}

void TProcessJobPump::Log(const std::string& message) { host_.Log(job_.LogPrefix(), message); }
