// Managed process jobs: every run of the process tools is a job with an id, its own worker thread,
// bounded output capture, a total and an idle time limit, a detector for prompt loops, process-tree
// termination with a grace period, console mirroring and log lines. The runner keeps the table of
// jobs; a TProcessJobPump runs each one on its worker through the runner's narrow host interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "helvane/process/ManagedProcessJob.h"
#include "helvane/process/ProcessJobHost.h"
#include "helvane/process/ProcessJobRecords.h"
#include "runtime/JsonText.h"

class TServerLogger;
class TAdoptedChildReaper;

class TProcessRunner : private TProcessJobHost {
 public:
  TProcessRunner(TServerLogger& logger, const TProcessRunnerSettings& settings);
  // Cancels every job, kills every running process tree, waits for every worker and frees the jobs.
  ~TProcessRunner() override;

  // At server shutdown: cancels every job and kills every running process tree at once, makes waiting
  // calls return and refuses new jobs. The destructor completes the work.
  void Shutdown();
  TProcessRunner(const TProcessRunner&) = delete;
  TProcessRunner& operator=(const TProcessRunner&) = delete;

  // Runs what the job spec names and waits up to waitMs for it.
  TProcessRunResult Execute(const TProcessJobSpec& spec, uint32_t waitMs, const std::string& requestId,
                            const std::string& jobId);
  // The same through a shell: "bash" (trimmed, any case) runs /bin/bash -c, any other name /bin/sh -c.
  TProcessRunResult ExecuteShell(const std::string& command, const std::string& shell,
                                 const std::string& workingFolder, const std::string& stdinText,
                                 uint32_t timeoutMs, uint32_t idleTimeoutMs, uint32_t captureLimit,
                                 uint32_t waitMs, const std::string& requestId, const std::string& jobId,
                                 bool promptGuard);
  // Background starts: no wait and no prompt detector (the job spec's guard is not used).
  TProcessRunResult StartProcess(const TProcessJobSpec& spec, const std::string& requestId, const std::string& jobId);
  TProcessRunResult StartShell(const std::string& command, const std::string& shell,
                               const std::string& workingFolder, const std::string& stdinText,
                               uint32_t timeoutMs, uint32_t idleTimeoutMs, uint32_t captureLimit,
                               const std::string& requestId, const std::string& jobId);

  bool Status(const std::string& jobId, uint32_t maxChars, TProcessRunResult& result);
  // Waits up to waitMs for the job's final state. Once the server is shutting down the wait lasts
  // until the job's final state is published, and raises "The server is shutting down" when that
  // does not come within a second: a running result would claim that the job continues. The same
  // holds for the wait of Execute and ExecuteShell.
  bool Wait(const std::string& jobId, uint32_t waitMs, uint32_t maxChars, TProcessRunResult& result);
  TProcessCancelResult Cancel(const std::string& jobId);

  const TProcessRunnerSettings& Settings() const override { return settings_; }

  // Helpers with no state of their own, public for the tests.
  // The trimmed id, else the request id, else "job-" and the tick as 16 upper-case hex digits;
  // raises EProcessRunner for an id over 128 characters or with a character outside [A-Za-z0-9:._-].
  static std::string NormalizeJobId(const std::string& jobId, const std::string& requestId, uint64_t tick);
  static std::string ShellPath(const std::string& shell);
  // The process arguments of a JSON array: strings as they are, other values as JSON text.
  static std::vector<std::string> ArgumentTexts(const TJson* arguments);

 private:
  TProcessRunResult StartInternal(const TProcessJobSpec& spec, uint32_t waitMs, const std::string& requestId,
                                  const std::string& jobId);
  std::shared_ptr<TManagedProcessJob> RegisterJob(const std::string& jobId, const std::string& logPrefix);
  // With jobsMutex_ held: while the table is full, takes finished jobs out of it, oldest first,
  // into removed (freed by the caller once the lock is released).
  void PruneCompletedJobsLocked(std::vector<std::shared_ptr<TManagedProcessJob>>& removed);
  std::shared_ptr<TManagedProcessJob> AcquireJob(const std::string& jobId);
  TProcessRunResult WaitForJob(TManagedProcessJob& job, uint32_t waitMs, uint32_t maxChars);
  // The body of a job's worker thread: a TProcessJobPump runs the job to its final state.
  void RunJob(TManagedProcessJob& job, const TProcessJobSpec& spec);
  // TProcessJobHost, through the logger; a failing write is dropped so it never ends a job.
  void Log(const std::string& prefix, const std::string& message) override;
  void LogBlock(const std::string& prefix, const std::string& text) override;
  void Console(const std::string& bytes) override;

  void CancelAllLocked();

  TServerLogger& logger_;
  TProcessRunnerSettings settings_;  // fixed after construction, read without a lock
  // Keeps this process the subreaper of the jobs' descendants while the runner exists.
  std::shared_ptr<TAdoptedChildReaper> reaper_;
  std::atomic<bool> stopping_{false};
  // Guards jobs_ (the table: membership and order). The outermost lock of the runner: held for list
  // operations, the registration checks and the shutdown's cancel of every job, during which each
  // job's mutex_ and childMutex_ may be taken inside it, never the other way round. A job found in
  // the table is used after the lock is released through its shared_ptr, which keeps it alive.
  std::mutex jobsMutex_;
  std::vector<std::shared_ptr<TManagedProcessJob>> jobs_;
  // Workers whose job still runs, and when a worker last gave freed memory back to the system
  // (ReleaseFreeMemory, TickMs).
  std::atomic<int> runningWorkers_{0};
  std::atomic<uint64_t> lastMemoryRelease_{0};
  static constexpr uint64_t kMemoryReleaseIntervalMs = 1000;
};
