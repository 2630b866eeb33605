/*
 * Runs external programs as tracked jobs, each on its own worker thread that drives a
 * TProcessJobPump to the job's final state. A start normalizes the id, registers the job in a
 * bounded table, gives the job its worker and starts the thread, then polls until the worker
 * publishes "started" or a final state, and may wait further. A job shares its published result
 * with callers through mutex_, a change counter and a condition variable: callers read
 * ChangeCount, take a Snapshot, then AwaitChange with that count. Cancel and shutdown set the
 * job's cancel flag and signal the attached child's process tree under childMutex_. A job leaves
 * the table only after both its final publish and MarkWorkerFinished.
 */
#include "helvane/ProcessRunner.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>

#include "helvane/AdoptedChildReaper.h"
#include "helvane/ProcessFormat.h"
#include "helvane/ProcessJobPump.h"
#include "helvane/ProcessTree.h"
#include "helvane/ServerLog.h"
#include "runtime/AsciiText.h"
#include "runtime/ChildProcess.h"
#include "runtime/Tick.h"

namespace {

// In PrefixedLines, an unterminated line longer than this is emitted without waiting for its end,
// so pending cannot grow without bound; 16384 bytes with no line break come out as one prefixed
// line.
constexpr size_t kMirrorLongLine = 16383;
// The longest single wait between two looks at the job while StartInternal waits for "started";
// kStartPollLimitMs caps the whole start wait.
constexpr uint32_t kStartPollMs = 10;
constexpr uint64_t kStartPollLimitMs = 500;
// The longest single wait in WaitForJob before the wait's end or the shutdown is checked again.
constexpr uint32_t kWaitPollMs = 20;
// At shutdown a waiting call gives the job this long to publish its final state; the application
// waits 1500 ms for running requests before it exits.
constexpr uint64_t kShutdownAnswerMs = 1000;

}  // namespace

// ---------------------------------------------------------------------------------------------
// TProcessWorker

TProcessWorker::TProcessWorker(TProcessRunner* runner, TManagedProcessJob* job, TProcessJobSpec spec)
    : runner_(runner), job_(job), spec_(std::move(spec)) {}

// Join is idempotent, so the job's JoinWorker and this destructor may both run.
TProcessWorker::~TProcessWorker() { Join(); }

void TProcessWorker::Start() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) throw EProcessRunner("cannot create the job's worker thread");
  // Job threads get a 4 MiB stack.
  pthread_attr_setstacksize(&attr, 4u * 1024u * 1024u);
  const int rc = pthread_create(&thread_, &attr, &TProcessWorker::ThreadMain, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw EProcessRunner(std::string("cannot create the job's worker thread: ") + std::strerror(rc));
  // Set only after pthread_create succeeded, so Join after a failed start does not join an invalid
  // handle.
  started_ = true;
}

void TProcessWorker::Join() {
  if (!started_) return;
  // Cleared before joining, so a second Join returns at once.
  started_ = false;
  pthread_join(thread_, nullptr);
}

void* TProcessWorker::ThreadMain(void* self) {
  auto* w = static_cast<TProcessWorker*>(self);
  try {
    w->runner_->RunJob(*w->job_, w->spec_);
  } catch (...) {
    // RunJob reports its own failures in the job; nothing may leave the thread.
  }
  // Reached whether RunJob returned or threw; without this flag CanPrune stays false and the job
  // is never taken out of the table.
  w->job_->MarkWorkerFinished();
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// TManagedProcessJob

TManagedProcessJob::TManagedProcessJob(const std::string& jobId, const std::string& logPrefix)
    : jobId_(jobId), logPrefix_(logPrefix) {
  // Until the worker publishes, the job reads as running with exit code -1.
  result_.job_id = jobId;
  result_.exit_code = -1;
  result_.running = true;
}

TManagedProcessJob::~TManagedProcessJob() { JoinWorker(); }

void TManagedProcessJob::SetWorker(std::unique_ptr<TProcessWorker> worker) { worker_ = std::move(worker); }

void TManagedProcessJob::JoinWorker() {
  if (worker_) worker_->Join();
}

void TManagedProcessJob::Publish(const TProcessRunResult& result, bool final) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The stored running flag always follows final, whatever the caller's copy says.
    result_ = result;
    result_.running = !final;
    finished_ = final;
    // Stamped only on a final publish; a later final publish stamps it again.
    if (final) finishedTick_ = TickMs();
    // Every publish bumps the counter, so a waiter holding an older count wakes.
    ++changes_;
  }
  // Notified after the lock is released, so woken waiters do not block at once on mutex_.
  changed_.notify_all();
}

uint64_t TManagedProcessJob::ChangeCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return changes_;
}

void TManagedProcessJob::AwaitChange(uint64_t seen, uint32_t maxMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate ignores spurious wakeups and returns at once when a publish came between the
  // caller's ChangeCount and this call; on timeout it returns without a change.
  changed_.wait_for(lock, std::chrono::milliseconds(maxMs), [&] { return changes_ != seen; });
}

void TManagedProcessJob::MarkWorkerFinished() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Read only by CanPrune; this flag does not bump changes_ or wake waiters.
  workerFinished_ = true;
}

void TManagedProcessJob::RequestCancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Read through CancellationRequested; like MarkWorkerFinished it does not bump changes_.
  cancelRequested_ = true;
}

bool TManagedProcessJob::CancellationRequested() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelRequested_;
}

TProcessRunResult TManagedProcessJob::Snapshot(uint32_t maxChars) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Waiting callers poll with one-byte tails: only the tails are copied, never the whole capture.
  TProcessRunResult r;
  r.job_id = result_.job_id;
  r.process_id = result_.process_id;
  r.started = result_.started;
  // Derived from finished_, not from the stored result.
  r.running = !finished_;
  r.exit_code = result_.exit_code;
  r.timed_out = result_.timed_out;
  r.idle_timed_out = result_.idle_timed_out;
  r.interactive_input_detected = result_.interactive_input_detected;
  r.interactive_prompt = result_.interactive_prompt;
  r.cancelled = result_.cancelled;
  r.capture_truncated = result_.capture_truncated;
  r.response_output_truncated = result_.response_output_truncated;
  r.captured_stdout_bytes = result_.captured_stdout_bytes;
  r.captured_stderr_bytes = result_.captured_stderr_bytes;
  r.requested_timeout_ms = result_.requested_timeout_ms;
  r.requested_idle_timeout_ms = result_.requested_idle_timeout_ms;
  r.duration_ms = result_.duration_ms;
  r.error = result_.error;
  auto tail = [&](const std::string& from, std::string& to) {
    // maxChars 0 copies all. For 10 bytes of stdout and maxChars 4, only the last 4 bytes are kept
    // and response_output_truncated is set.
    if (maxChars > 0 && from.size() > maxChars) {
      to.assign(from, from.size() - maxChars, maxChars);
      r.response_output_truncated = true;
    } else {
      to = from;
    }
  };
  tail(result_.stdout_, r.stdout_);
  tail(result_.stderr_, r.stderr_);
  return r;
}

bool TManagedProcessJob::CanPrune() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return finished_ && workerFinished_;
}

bool TManagedProcessJob::Finished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return finished_;
}

uint64_t TManagedProcessJob::FinishedTick() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return finishedTick_;
}

void TManagedProcessJob::AttachChild(TChildProcess* child) {
  std::lock_guard<std::mutex> lock(childMutex_);
  child_ = child;
  // A tree is built only for a positive process id; attaching nullptr drops the tree.
  tree_ = child != nullptr && child->Pid() > 0 ? std::make_unique<TProcessTree>(child->Pid()) : nullptr;
}

void TManagedProcessJob::DetachChild() {
  std::lock_guard<std::mutex> lock(childMutex_);
  child_ = nullptr;
  tree_.reset();
}

void TManagedProcessJob::RefreshTree() {
  std::lock_guard<std::mutex> lock(childMutex_);
  // The tree is walked only while the child still holds its id reserved.
  if (tree_ && child_->HoldsPid()) tree_->Refresh();
}

bool TManagedProcessJob::DescendantsAlive() {
  std::lock_guard<std::mutex> lock(childMutex_);
  return tree_ && child_->HoldsPid() && tree_->AnyAlive();
}

bool TManagedProcessJob::ChildRunning() {
  std::lock_guard<std::mutex> lock(childMutex_);
  return child_ != nullptr && child_->IsRunning();
}

bool TManagedProcessJob::SignalTree(bool kill) {
  std::lock_guard<std::mutex> lock(childMutex_);
  // Without a child or without a positive process id nothing is signalled and the result is false.
  if (child_ == nullptr || child_->Pid() < 1) return false;
  const int sig = kill ? SIGKILL : SIGTERM;
  // The walk starts from the child's id, which must still be the child's: it stays reserved until
  // the child is released, and a released child has no tree here. The tree is walked before the
  // group is signalled, as the group's end reparents the descendants outside it.
  const bool walk = tree_ && child_->HoldsPid();
  if (walk) tree_->Refresh();
  const bool sent = child_->SignalGroup(sig);
  if (walk) tree_->Signal(sig);
  // The result reflects the group signal only; the tree walk's signals do not change it.
  return sent;
}

// ---------------------------------------------------------------------------------------------
// TProcessRunner: helpers

std::string TProcessRunner::NormalizeJobId(const std::string& jobId, const std::string& requestId,
                                           uint64_t tick) {
  // Fallbacks in order: trimmed id, request id, then e.g. tick 26 gives "job-000000000000001A".
  std::string id = TrimBlanks(jobId);
  if (id.empty()) id = requestId;
  if (id.empty()) id = ProcessFormat("job-%016llX", static_cast<unsigned long long>(tick));
  // Checked after the fallbacks, so a long request id or one with a blank raises too.
  if (id.size() > 128) throw EProcessRunner("job_id must not exceed 128 characters");
  for (const char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) throw EProcessRunner("job_id contains an invalid character");
  }
  return id;
}

std::string TProcessRunner::QuoteArgument(const std::string& text) {
  // Only double quotes are escaped: a"b becomes "a\"b", while backslashes stay as they are.
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string TProcessRunner::ShellPath(const std::string& shell) {
  // " BASH " trims and lowercases to "bash" and picks /bin/bash; every other name, empty included,
  // picks /bin/sh.
  return AsciiLower(TrimBlanks(shell)) == "bash" ? "/bin/bash" : "/bin/sh";
}

std::vector<std::string> TProcessRunner::JobEnvironment(const std::vector<std::string>& base) {
  static const std::pair<const char*, const char*> kOverrides[] = {
      {"CI", "1"},
      {"TERM", "dumb"},
      {"PAGER", "cat"},
      {"GIT_PAGER", "cat"},
      {"SYSTEMD_PAGER", "cat"},
      {"GIT_TERMINAL_PROMPT", "0"},
      {"GCM_INTERACTIVE", "Never"},
      {"DEBIAN_FRONTEND", "noninteractive"},
      {"APT_LISTCHANGES_FRONTEND", "none"},
      {"SSH_ASKPASS_REQUIRE", "never"},
  };
  std::vector<std::string> env;
  env.reserve(base.size() + std::size(kOverrides));
  for (const std::string& entry : base) {
    // An entry without '=' takes the whole entry as its name.
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // Every base entry with an overridden name is dropped, duplicates included, so each override
    // appears once, after all kept entries.
    for (const auto& o : kOverrides) replaced = replaced || name == o.first;
    if (!replaced) env.push_back(entry);
  }
  for (const auto& o : kOverrides) env.push_back(std::string(o.first) + "=" + o.second);
  return env;
}

std::string TProcessRunner::PrefixedLines(std::string& pending, const std::string& chunk, const std::string& jobId,
                                          const std::string& stream, bool flush) {
  // Example with jobId j and stream out: pending "" and chunk "a\r\nb\rc" give "[j out] a\n[j out]
  // b\n" and leave "c" in pending.
  const std::string head = "[" + jobId + " " + stream + "] ";
  pending += chunk;
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t t = pending.find_first_of("\r\n", pos);
    if (t == std::string::npos) break;
    size_t len = 1;
    if (pending[t] == '\r') {
      // A CR at the very end is kept in pending, so a later chunk starting with LF completes one
      // CR LF and does not yield an empty extra line; when flushing it ends a line by itself.
      if (t + 1 == pending.size()) {
        if (!flush) break;  // may be the first half of CR LF
      } else if (pending[t + 1] == '\n') {
        len = 2;
      }
    }
    out += head;
    out.append(pending, pos, t - pos);
    out += '\n';
    pos = t + len;
  }
  // Keeps only the unterminated rest.
  pending.erase(0, pos);
  // The rest is emitted when flushing or once it exceeds kMirrorLongLine, and pending is then
  // empty.
  if (!pending.empty() && (flush || pending.size() > kMirrorLongLine)) {
    out += head + pending + "\n";
    pending.clear();
  }
  return out;
}

void TProcessRunner::Log(const std::string& prefix, const std::string& message) {
  try {
    // An empty prefix writes the message alone; otherwise prefix and message are joined by one
    // space.
    logger_.Write(prefix.empty() ? message : prefix + " " + message);
  } catch (...) {
    // A full disk or an unwritable log file must not end a job.
  }
}

void TProcessRunner::LogBlock(const std::string& prefix, const std::string& text) {
  try {
    logger_.WriteFileBlock(prefix, text);
  } catch (...) {
  }
}

void TProcessRunner::Console(const std::string& bytes) {
  // An empty chunk writes nothing.
  if (bytes.empty()) return;
  try {
    logger_.WriteConsoleRaw(bytes);
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------------------------
// TProcessRunner: life cycle and the job table

TProcessRunner::TProcessRunner(TServerLogger& logger, const TProcessRunnerSettings& settings)
    : logger_(logger), settings_(settings), reaper_(TAdoptedChildReaper::Acquire()) {
  const std::string mode = AsciiLower(TrimBlanks(settings_.consoleOutputMode));
  // Any mode other than "raw" or "prefixed", after trimming and lowercasing, becomes "prefixed".
  settings_.consoleOutputMode = (mode == "raw" || mode == "prefixed") ? mode : "prefixed";
  // Floors: a prompt repeat limit of 1 becomes 3. The floor of 8 tracked jobs keeps the table
  // limit positive.
  settings_.promptRepeatLimit = std::max<uint32_t>(settings_.promptRepeatLimit, 3);
  settings_.promptWindowMs = std::max<uint32_t>(settings_.promptWindowMs, 100);
  settings_.promptMaxChars = std::max<uint32_t>(settings_.promptMaxChars, 4);
  settings_.maximumTrackedJobs = std::max<int32_t>(settings_.maximumTrackedJobs, 8);
  // A job that closes its standard input early makes our write fail with EPIPE; the signal that comes
  // with it would end the whole server. Children get default dispositions back when they start.
  std::signal(SIGPIPE, SIG_IGN);
}

// Called with jobsMutex_ held; Snapshot takes the job's mutex_ and SignalTree its childMutex_
// inside it, as the lock order allows.
void TProcessRunner::CancelAllLocked() {
  for (const auto& job : jobs_) {
    job->RequestCancel();
    // A one-byte tail is enough to read running and process_id.
    const TProcessRunResult snap = job->Snapshot(1);
    // Only running jobs with a process id get SIGKILL; every job gets the cancel flag.
    if (snap.running && snap.process_id > 0) job->SignalTree(true);
  }
}

void TProcessRunner::Shutdown() {
  // Set before the table lock is taken; RegisterJob checks it under that lock, so no job enters
  // the table after the cancel below.
  stopping_ = true;
  std::lock_guard<std::mutex> lock(jobsMutex_);
  CancelAllLocked();
}

TProcessRunner::~TProcessRunner() {
  stopping_ = true;
  std::vector<std::shared_ptr<TManagedProcessJob>> jobs;
  {
    std::lock_guard<std::mutex> lock(jobsMutex_);
    CancelAllLocked();
    // The jobs leave the table under the lock, so their workers are joined with no runner lock
    // held.
    jobs.swap(jobs_);
  }
  // Each job is freed when the vector goes out of scope, after its worker was joined here.
  for (const auto& job : jobs) job->JoinWorker();
}

void TProcessRunner::PruneCompletedJobsLocked(std::vector<std::shared_ptr<TManagedProcessJob>>& removed) {
  const size_t limit = static_cast<size_t>(settings_.maximumTrackedJobs);
  // The size is checked on every step, so pruning stops once the table is below the limit. With
  // limit 8, 8 jobs and the first two prunable, only the first is removed. Table order is push
  // order, so the oldest go first.
  for (auto it = jobs_.begin(); it != jobs_.end() && jobs_.size() >= limit;) {
    if ((*it)->CanPrune()) {
      removed.push_back(*it);
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
}

// Making room and taking the slot happen under one hold of the table lock: between two holds a
// concurrent caller could take the room this one made and leave it refused.
std::shared_ptr<TManagedProcessJob> TProcessRunner::RegisterJob(const std::string& jobId,
                                                               const std::string& logPrefix) {
  auto job = std::make_shared<TManagedProcessJob>(jobId, logPrefix);
  // Declared before the lock guard, so it is destroyed after the lock is released; freeing a job
  // joins its worker.
  std::vector<std::shared_ptr<TManagedProcessJob>> removed;  // freed after the lock is released
  std::lock_guard<std::mutex> lock(jobsMutex_);
  // Checked under the same lock that Shutdown holds for its cancel of every job.
  if (stopping_) throw EProcessRunner("The server is shutting down");
  PruneCompletedJobsLocked(removed);
  if (jobs_.size() >= static_cast<size_t>(settings_.maximumTrackedJobs)) {
    throw EProcessRunner("Maximum number of tracked process jobs reached");
  }
  for (const auto& other : jobs_) {
    // Ids compare without ASCII case: "Build" conflicts with "build".
    if (AsciiEqualsIgnoreCase(other->JobId(), jobId)) throw EProcessRunner("A process job already uses job_id " + jobId);
  }
  jobs_.push_back(job);
  return job;
}

std::shared_ptr<TManagedProcessJob> TProcessRunner::AcquireJob(const std::string& jobId) {
  // The lookup trims and ignores case; the returned shared_ptr keeps the job alive after the lock
  // is released.
  const std::string id = TrimBlanks(jobId);
  std::lock_guard<std::mutex> lock(jobsMutex_);
  for (const auto& job : jobs_) {
    if (AsciiEqualsIgnoreCase(job->JobId(), id)) return job;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// TProcessRunner: starting and waiting

TProcessRunResult TProcessRunner::StartInternal(const TProcessJobSpec& spec, uint32_t waitMs,
                                                const std::string& requestId, const std::string& jobId) {
  const std::string id = NormalizeJobId(jobId, requestId, TickMs());
  // The request id becomes the job's log prefix.
  std::shared_ptr<TManagedProcessJob> job = RegisterJob(id, requestId);

  auto owned = std::make_unique<TProcessWorker>(this, job.get(), spec);
  TProcessWorker* worker = owned.get();
  // The job owns the worker before the thread starts, so freeing the job always joins it.
  job->SetWorker(std::move(owned));
  try {
    worker->Start();
  } catch (const std::exception& e) {
    // A failed thread start leaves the job in the table with a final error state and the worker
    // marked finished, so the job can be pruned; then the exception goes on to the caller.
    TProcessRunResult failed = job->Snapshot(0);
    failed.error = ProcessErrorKind(e) + ": " + e.what();
    failed.running = false;
    job->Publish(failed, true);
    job->MarkWorkerFinished();
    throw;
  }

  try {
    // The worker publishes "started" (or its failure) at once; the poll step is only the longest
    // time between two looks.
    const uint64_t begin = TickMs();
    // The count is read before the snapshot, so a publish between the two ends the next
    // AwaitChange at once.
    uint64_t seen = job->ChangeCount();
    TProcessRunResult poll = job->Snapshot(1);
    // Ends once the job has started or finished, or after 500 ms; a worker that publishes
    // "started" after 30 ms ends it after about three looks.
    while (poll.running && !poll.started && TickMs() - begin < kStartPollLimitMs) {
      job->AwaitChange(seen, kStartPollMs);
      seen = job->ChangeCount();
      poll = job->Snapshot(1);
    }
    // Already final: the full output, not cut.
    if (!poll.running) return job->Snapshot(0);
    // The wait time counts anew from here, and the final output comes uncut.
    if (waitMs > 0) return WaitForJob(*job, waitMs, 0);
    // A background start returns the one-byte-tail poll, so its output is at most one byte per
    // stream and may be flagged as cut.
    return poll;
  } catch (...) {
    // A failing wait, such as the shutdown's, also cancels the job; the exception goes on to the
    // caller.
    job->RequestCancel();
    throw;
  }
}

TProcessRunResult TProcessRunner::WaitForJob(TManagedProcessJob& job, uint32_t waitMs, uint32_t maxChars) {
  const uint64_t begin = TickMs();
  // Zero until the shutdown is first seen, then the tick of that first sighting.
  uint64_t stopSeen = 0;
  for (;;) {
    const uint64_t seen = job.ChangeCount();
    TProcessRunResult cheap = job.Snapshot(1);
    // A final state is returned cut to the caller's maxChars.
    if (!cheap.running) return job.Snapshot(maxChars);
    const uint64_t now = TickMs();
    if (stopping_) {
      // The server is going down and the job's tree is being killed: a running result would tell
      // the caller that the job continues. Its final state follows in a moment.
      if (stopSeen == 0) stopSeen = now;
      if (now - stopSeen >= kShutdownAnswerMs) throw EProcessRunner("The server is shutting down");
    } else if (now - begin >= waitMs) {
      // A waitMs of 0 returns the running state at once.
      return cheap;
    }
    // Woken by the job's next publish; the step bounds how late the end of the wait (or the
    // shutdown) is noticed.
    uint32_t step = kWaitPollMs;
    // Example: waitMs 50 and 40 ms elapsed make the step 10 ms. The subtraction cannot underflow,
    // since the branch above has returned once the elapsed time reached waitMs. During shutdown
    // waitMs no longer ends the wait, so the step stays full.
    if (!stopping_ && waitMs - (now - begin) < step) step = static_cast<uint32_t>(waitMs - (now - begin));
    job.AwaitChange(seen, step);
  }
}

namespace {

std::vector<std::string> ArgumentTexts(const TJson* arguments) {
  std::vector<std::string> out;
  // A null or non-array value gives no arguments.
  if (arguments == nullptr || !arguments->is_array()) return out;
  for (const TJson& element : *arguments) {
    // Strings go through JsonStringAsText; other elements through JsonToText.
    out.push_back(element.is_string() ? JsonStringAsText(element.get_ref<const std::string&>()) : JsonToText(element));
  }
  return out;
}

}  // namespace

TProcessRunResult TProcessRunner::Execute(const std::string& executable, const TJson* arguments,
                                          const std::string& workingFolder, const std::string& stdinText,
                                          uint32_t timeoutMs, uint32_t idleTimeoutMs, uint32_t captureLimit,
                                          uint32_t waitMs, const std::string& requestId,
                                          const std::string& commandText, const std::string& jobId,
                                          bool promptGuard) {
  TProcessJobSpec spec;
  spec.executable = executable;
  // The arguments are converted to text here, so the worker does not use the caller's JSON.
  spec.arguments = ArgumentTexts(arguments);
  spec.workingFolder = workingFolder;
  spec.stdinText = stdinText;
  spec.timeoutMs = timeoutMs;
  spec.idleTimeoutMs = idleTimeoutMs;
  spec.captureLimit = captureLimit;
  spec.commandText = commandText;
  spec.promptGuard = promptGuard;
  return StartInternal(spec, waitMs, requestId, jobId);
}

TProcessRunResult TProcessRunner::ExecuteShell(const std::string& command, const std::string& shell,
                                               const std::string& workingFolder, const std::string& stdinText,
                                               uint32_t timeoutMs, uint32_t idleTimeoutMs, uint32_t captureLimit,
                                               uint32_t waitMs, const std::string& requestId,
                                               const std::string& jobId, bool promptGuard) {
  // The command is the shell's single -c argument and is also passed as the command text.
  TJson args = TJson::array({"-c", command});
  return Execute(ShellPath(shell), &args, workingFolder, stdinText, timeoutMs, idleTimeoutMs, captureLimit, waitMs,
                 requestId, command, jobId, promptGuard);
}

TProcessRunResult TProcessRunner::StartProcess(const std::string& executable, const TJson* arguments,
                                               const std::string& workingFolder, const std::string& stdinText,
                                               uint32_t timeoutMs, uint32_t idleTimeoutMs, uint32_t captureLimit,
                                               const std::string& requestId, const std::string& jobId) {
  // waitMs 0: StartInternal returns after the start poll, with an empty command text and no prompt
  // guard.
  return Execute(executable, arguments, workingFolder, stdinText, timeoutMs, idleTimeoutMs, captureLimit, 0,
                 requestId, "", jobId, false);
}

TProcessRunResult TProcessRunner::StartShell(const std::string& command, const std::string& shell,
                                             const std::string& workingFolder, const std::string& stdinText,
                                             uint32_t timeoutMs, uint32_t idleTimeoutMs, uint32_t captureLimit,
                                             const std::string& requestId, const std::string& jobId) {
  return ExecuteShell(command, shell, workingFolder, stdinText, timeoutMs, idleTimeoutMs, captureLimit, 0,
                      requestId, jobId, false);
}

bool TProcessRunner::Status(const std::string& jobId, uint32_t maxChars, TProcessRunResult& result) {
  std::shared_ptr<TManagedProcessJob> job = AcquireJob(jobId);
  if (!job) return false;
  // Status never waits; false only when no job has that id.
  result = job->Snapshot(maxChars);
  return true;
}

bool TProcessRunner::Wait(const std::string& jobId, uint32_t waitMs, uint32_t maxChars, TProcessRunResult& result) {
  std::shared_ptr<TManagedProcessJob> job = AcquireJob(jobId);
  if (!job) return false;
  result = WaitForJob(*job, waitMs, maxChars);
  return true;
}

TProcessCancelResult TProcessRunner::Cancel(const std::string& jobId) {
  TProcessCancelResult c;
  c.job_id = TrimBlanks(jobId);
  // A blank id returns found false without a lookup.
  if (c.job_id.empty()) return c;
  std::shared_ptr<TManagedProcessJob> job = AcquireJob(c.job_id);
  if (!job) return c;
  c.found = true;
  // The cancel flag is set even when the job has already finished.
  job->RequestCancel();
  c.cancellation_requested = true;
  const TProcessRunResult snap = job->Snapshot(1);
  c.process_id = snap.process_id;
  if (snap.running && snap.process_id > 0) {
    c.termination_attempted = true;
    // Succeeded is SignalTree's result, whether the child's group (or the child) could be
    // signalled.
    c.termination_succeeded = job->SignalTree(true);
  }
  // Written after SignalTree has released childMutex_, so no job lock is held while the logger's
  // lock is taken.
  Log("", ProcessFormat("process cancel job_id=%s pid=%d attempted=%s succeeded=%s", c.job_id.c_str(), c.process_id,
              ProcessFlagText(c.termination_attempted), ProcessFlagText(c.termination_succeeded)));
  return c;
}

// ---------------------------------------------------------------------------------------------
// TProcessRunner: one job on its worker thread

void TProcessRunner::RunJob(TManagedProcessJob& job, const TProcessJobSpec& spec) {
  // Runs on the worker thread; anything this throws is caught in ThreadMain.
  TProcessJobPump(*this, job, spec).Run();
}
