#include "helvane/process/ProcessRunner.h"

#include <algorithm>
#include <csignal>

#include "helvane/process/AdoptedChildReaper.h"
#include "helvane/process/ProcessFormat.h"
#include "helvane/process/ProcessJobPump.h"
#include "helvane/ServerLog.h"
#include "runtime/AsciiText.h"
#include "runtime/MemoryRelease.h"
#include "runtime/Tick.h"

namespace {

constexpr uint32_t kStartPollMs = 10;
constexpr uint64_t kStartPollLimitMs = 500;
constexpr uint32_t kWaitPollMs = 20;
// At shutdown a waiting call gives the job this long to publish its final state; the application
// waits 1500 ms for running requests before it exits.
constexpr uint64_t kShutdownAnswerMs = 1000;
constexpr int kShutdownSweeps = 3;

}  // namespace

// ---------------------------------------------------------------------------------------------
// TProcessRunner: helpers

std::string TProcessRunner::NormalizeJobId(const std::string& jobId, const std::string& requestId,
                                           uint64_t tick) {
  std::string id = TrimBlanks(jobId);
  if (id.empty()) id = requestId;
  if (id.empty()) id = ProcessFormat("job-%016llX", static_cast<unsigned long long>(tick));
  if (id.size() > 128) throw EProcessRunner("job_id must not exceed 128 characters");
  for (const char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) throw EProcessRunner("job_id contains an invalid character");
  }
  return id;
}

std::string TProcessRunner::ShellPath(const std::string& shell) {
  return AsciiLower(TrimBlanks(shell)) == "bash" ? "/bin/bash" : "/bin/sh";
}

void TProcessRunner::Log(const std::string& prefix, const std::string& message) {
  try {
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
  settings_.consoleOutputMode = (mode == "raw" || mode == "prefixed") ? mode : "prefixed";
  settings_.promptRepeatLimit = std::max<uint32_t>(settings_.promptRepeatLimit, 3);
  settings_.promptWindowMs = std::max<uint32_t>(settings_.promptWindowMs, 100);
  settings_.promptMaxChars = std::max<uint32_t>(settings_.promptMaxChars, 4);
  settings_.maximumTrackedJobs = std::max<int32_t>(settings_.maximumTrackedJobs, 8);
  // A job that closes its standard input early makes our write fail with EPIPE; the signal that comes
  // with it would end the whole server. Children get default dispositions back when they start.
  std::signal(SIGPIPE, SIG_IGN);
}

void TProcessRunner::CancelAllLocked() {
  // Sweeps of every job's tree, each walking one snapshot of /proc shared by all jobs: a walk per job
  // (or several) would hold up the shutdown when hundreds run. Each sweep reads after the one before,
  // so what was forked meanwhile is reached too.
  std::vector<std::shared_ptr<TManagedProcessJob>> running;
  for (const auto& job : jobs_) {
    job->RequestCancel(false);
    const TProcessRunResult snap = job->Snapshot(1);
    if (snap.running && snap.process_id > 0) running.push_back(job);
  }
  for (int sweep = 0; sweep < kShutdownSweeps && !running.empty(); ++sweep) {
    const uint64_t minTick = TickMs() + (sweep == 0 ? 0 : 1);
    for (const auto& job : running) job->SignalTree(true, minTick, 1);
  }
  for (const auto& job : jobs_) job->Wake();
}

void TProcessRunner::Shutdown() {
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
    jobs.swap(jobs_);
  }
  for (const auto& job : jobs) job->JoinWorker();
}

void TProcessRunner::PruneCompletedJobsLocked(std::vector<std::shared_ptr<TManagedProcessJob>>& removed) {
  const size_t limit = static_cast<size_t>(settings_.maximumTrackedJobs);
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
  std::vector<std::shared_ptr<TManagedProcessJob>> removed;  // freed after the lock is released
  std::lock_guard<std::mutex> lock(jobsMutex_);
  if (stopping_) throw EProcessRunner("The server is shutting down");
  PruneCompletedJobsLocked(removed);
  if (jobs_.size() >= static_cast<size_t>(settings_.maximumTrackedJobs)) {
    throw EProcessRunner("Maximum number of tracked process jobs reached");
  }
  for (const auto& other : jobs_) {
    if (AsciiEqualsIgnoreCase(other->JobId(), jobId)) throw EProcessRunner("A process job already uses job_id " + jobId);
  }
  jobs_.push_back(job);
  return job;
}

std::shared_ptr<TManagedProcessJob> TProcessRunner::AcquireJob(const std::string& jobId) {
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
  std::shared_ptr<TManagedProcessJob> job = RegisterJob(id, requestId);

  // The worker's body runs the job and then, whatever happened, marks the worker finished. The job
  // owns the worker, so the raw pointer lives as long as the body.
  TManagedProcessJob* raw = job.get();
  auto owned = std::make_unique<TProcessWorker>([this, raw, spec] {
    runningWorkers_.fetch_add(1);
    try {
      RunJob(*raw, spec);
    } catch (...) {
      // RunJob reports its own failures in the job.
    }
    // What the jobs of a burst used beyond their kept output (pipes' chunks, log and console
    // copies, replies) is free once they end; the allocator keeps it unless told. It is told when
    // the last running job ends, and at most once a second while others run on.
    const bool last = runningWorkers_.fetch_sub(1) == 1;
    const uint64_t now = TickMs();
    uint64_t released = lastMemoryRelease_.load();
    if ((last || now - released >= kMemoryReleaseIntervalMs) &&
        lastMemoryRelease_.compare_exchange_strong(released, now)) {
      ReleaseFreeMemory();
    }
    raw->MarkWorkerFinished();
  });
  TProcessWorker* worker = owned.get();
  job->SetWorker(std::move(owned));
  try {
    worker->Start();
  } catch (const std::exception& e) {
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
    uint64_t seen = job->ChangeCount();
    TProcessRunResult poll = job->Snapshot(1);
    while (poll.running && !poll.started && TickMs() - begin < kStartPollLimitMs) {
      job->AwaitChange(seen, kStartPollMs);
      seen = job->ChangeCount();
      poll = job->Snapshot(1);
    }
    if (!poll.running) return job->Snapshot(0);
    if (waitMs > 0) return WaitForJob(*job, waitMs, 0);
    return poll;
  } catch (...) {
    job->RequestCancel();
    throw;
  }
}

TProcessRunResult TProcessRunner::WaitForJob(TManagedProcessJob& job, uint32_t waitMs, uint32_t maxChars) {
  const uint64_t begin = TickMs();
  uint64_t stopSeen = 0;
  for (;;) {
    const uint64_t seen = job.ChangeCount();
    TProcessRunResult cheap = job.Snapshot(1);
    if (!cheap.running) return job.Snapshot(maxChars);
    const uint64_t now = TickMs();
    if (stopping_) {
      // The server is going down and the job's tree is being killed: a running result would tell
      // the caller that the job continues. Its final state follows in a moment.
      if (stopSeen == 0) stopSeen = now;
      if (now - stopSeen >= kShutdownAnswerMs) throw EProcessRunner("The server is shutting down");
    } else if (now - begin >= waitMs) {
      return cheap;
    }
    // Woken by the job's next publish; the step bounds how late the end of the wait (or the
    // shutdown) is noticed.
    uint32_t step = kWaitPollMs;
    if (!stopping_ && waitMs - (now - begin) < step) step = static_cast<uint32_t>(waitMs - (now - begin));
    job.AwaitChange(seen, step);
  }
}

std::vector<std::string> TProcessRunner::ArgumentTexts(const TJson* arguments) {
  std::vector<std::string> out;
  if (arguments == nullptr || !arguments->is_array()) return out;
  for (const TJson& element : *arguments) {
    out.push_back(element.is_string() ? JsonStringAsText(element.get_ref<const std::string&>()) : JsonToText(element));
  }
  return out;
}

TProcessRunResult TProcessRunner::Execute(const TProcessJobSpec& spec, uint32_t waitMs, const std::string& requestId,
                                          const std::string& jobId) {
  return StartInternal(spec, waitMs, requestId, jobId);
}

TProcessRunResult TProcessRunner::ExecuteShell(const std::string& command, const std::string& shell,
                                               const std::string& workingFolder, const std::string& stdinText,
                                               uint32_t timeoutMs, uint32_t idleTimeoutMs, uint32_t captureLimit,
                                               uint32_t waitMs, const std::string& requestId,
                                               const std::string& jobId, bool promptGuard) {
  TProcessJobSpec spec;
  spec.executable = ShellPath(shell);
  spec.arguments = {"-c", JsonStringAsText(command)};
  spec.workingFolder = workingFolder;
  spec.stdinText = stdinText;
  spec.timeoutMs = timeoutMs;
  spec.idleTimeoutMs = idleTimeoutMs;
  spec.captureLimit = captureLimit;
  spec.commandText = command;
  spec.promptGuard = promptGuard;
  return StartInternal(spec, waitMs, requestId, jobId);
}

TProcessRunResult TProcessRunner::StartProcess(const TProcessJobSpec& spec, const std::string& requestId,
                                               const std::string& jobId) {
  TProcessJobSpec unguarded = spec;
  unguarded.promptGuard = false;
  return StartInternal(unguarded, 0, requestId, jobId);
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
  if (c.job_id.empty()) return c;
  std::shared_ptr<TManagedProcessJob> job = AcquireJob(c.job_id);
  if (!job) return c;
  c.found = true;
  job->RequestCancel(false);
  c.cancellation_requested = true;
  const TProcessRunResult snap = job->Snapshot(1);
  c.process_id = snap.process_id;
  if (snap.running && snap.process_id > 0) {
    c.termination_attempted = true;
    c.termination_succeeded = job->SignalTree(true);
  }
  job->Wake();
  Log("", ProcessFormat("process cancel job_id=%s pid=%d attempted=%s succeeded=%s", c.job_id.c_str(), c.process_id,
              ProcessFlagText(c.termination_attempted), ProcessFlagText(c.termination_succeeded)));
  return c;
}

// ---------------------------------------------------------------------------------------------
// TProcessRunner: one job on its worker thread

void TProcessRunner::RunJob(TManagedProcessJob& job, const TProcessJobSpec& spec) {
  TProcessJobPump(*this, job, spec).Run();
}
