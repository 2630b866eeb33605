// Managed process jobs: every run of the process tools is a job with an id, its own worker thread,
// bounded output capture, a total and an idle time limit, a detector for prompt loops, process-tree
// termination with a grace period, console mirroring and log lines.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/JsonText.h"

class TServerLogger;
class TProcessRunner;
class TManagedProcessJob;

class EProcessRunner : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The published state of a job.
struct TProcessRunResult {
  std::string job_id;
  int32_t process_id = 0;
  bool started = false;
  bool running = false;
  int32_t exit_code = -1;
  std::string stdout_;
  std::string stderr_;
  bool timed_out = false;
  bool idle_timed_out = false;
  bool interactive_input_detected = false;
  std::string interactive_prompt;
  bool cancelled = false;
  bool capture_truncated = false;
  bool response_output_truncated = false;
  int64_t captured_stdout_bytes = 0;
  int64_t captured_stderr_bytes = 0;
  uint32_t requested_timeout_ms = 0;
  uint32_t requested_idle_timeout_ms = 0;
  int64_t duration_ms = 0;
  std::string error;
};

struct TProcessCancelResult {
  std::string job_id;
  bool found = false;
  int32_t process_id = 0;
  bool cancellation_requested = false;
  bool termination_attempted = false;
  bool termination_succeeded = false;
};

// What one worker runs.
struct TProcessJobSpec {
  std::string executable;
  std::vector<std::string> arguments;
  std::string workingFolder;
  std::string stdinText;
  uint32_t timeoutMs = 0;
  uint32_t idleTimeoutMs = 0;
  uint32_t captureLimit = 0;
  std::string commandText;
  bool promptGuard = false;
};

// The thread of one job. Its body runs the job and then, whatever happened, marks the worker finished.
class TProcessWorker {
 public:
  TProcessWorker(TProcessRunner* runner, TManagedProcessJob* job, TProcessJobSpec spec);
  ~TProcessWorker();  // joins the thread when it was started
  TProcessWorker(const TProcessWorker&) = delete;
  TProcessWorker& operator=(const TProcessWorker&) = delete;

  // Starts the thread (4 MiB stack); raises EProcessRunner when it cannot be created.
  void Start();
  // Waits for the thread to end (once; later calls return at once).
  void Join();

 private:
  static void* ThreadMain(void* self);

  TProcessRunner* runner_;
  TManagedProcessJob* job_;
  TProcessJobSpec spec_;
  pthread_t thread_{};
  bool started_ = false;
};

class TChildProcess;
class TProcessTree;
class TAdoptedChildReaper;

// One tracked job. Its result and flags are guarded by mutex_, the attached child by childMutex_;
// the two are never held together. Lock order of the process runner, outermost first:
//
//   TProcessRunner::jobsMutex_ -> TManagedProcessJob::mutex_
//   TProcessRunner::jobsMutex_ -> TManagedProcessJob::childMutex_ -> TChildProcess's own lock
//
// The logger's lock is taken only with none of these held (log lines are written after a lock is
// released), and no job lock is held while a job's worker is joined.
class TManagedProcessJob {
 public:
  TManagedProcessJob(const std::string& jobId, const std::string& logPrefix);
  ~TManagedProcessJob();  // frees (and so joins) the worker

  void Publish(const TProcessRunResult& result, bool final);
  // How many times the job has published (or changed a flag a waiter looks at); read it before a
  // snapshot, then AwaitChange with it, and no publish in between is missed.
  uint64_t ChangeCount() const;
  // Waits until the change count differs from seen, or maxMs have passed.
  void AwaitChange(uint64_t seen, uint32_t maxMs) const;
  void MarkWorkerFinished();
  void RequestCancel();
  bool CancellationRequested() const;
  // A copy of the published result; stdout and stderr cut to their last maxChars bytes when maxChars > 0.
  TProcessRunResult Snapshot(uint32_t maxChars) const;
  bool CanPrune() const;  // finished and worker finished
  bool Finished() const;
  uint64_t FinishedTick() const;

  // The child while the worker runs it, so a cancel can signal its tree. The worker detaches it
  // before the child object releases the ended child's process id.
  void AttachChild(TChildProcess* child);
  void DetachChild();
  // SIGKILL (kill) or SIGTERM to the child's process tree: every descendant found by the tree walk
  // (also those that left the child's group or session), then the child's group; false when there
  // is no child to signal, else whether the group (or the child) could be signalled. The group is
  // reached also after the child itself ended (its id stays reserved while it is attached), so
  // processes it left behind are stopped too; a released id is never signalled, as it may already
  // belong to someone else.
  bool SignalTree(bool kill);
  // Walks the child's descendants, so those that are reparented later stay known.
  void RefreshTree();
  // True while a descendant of the child (not the child itself) is alive.
  bool DescendantsAlive();
  // Observes the child's end; true while it still runs.
  bool ChildRunning();
  void JoinWorker();

  const std::string& JobId() const { return jobId_; }
  const std::string& LogPrefix() const { return logPrefix_; }
  void SetWorker(std::unique_ptr<TProcessWorker> worker);

 private:
  // Guards result_, finished_, workerFinished_, cancelRequested_, finishedTick_ and changes_. Taken
  // for a copy or an update only; nothing is called out while it is held. changed_ is notified on
  // every publish, for the callers that wait for the job.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  uint64_t changes_ = 0;
  const std::string jobId_;  // fixed at creation, read without a lock
  TProcessRunResult result_;
  bool finished_ = false;
  bool workerFinished_ = false;
  bool cancelRequested_ = false;
  uint64_t finishedTick_ = 0;
  const std::string logPrefix_;  // fixed at creation, read without a lock

  // Guards child_ and tree_: the worker attaches and detaches the child, cancels and the shutdown
  // signal through it from other threads. Held while the child is looked at or signalled, so the
  // child object (on the worker's stack) cannot release its process id meanwhile; may be taken under
  // jobsMutex_.
  std::mutex childMutex_;
  TChildProcess* child_ = nullptr;
  std::unique_ptr<TProcessTree> tree_;

  // Set once before the worker starts, then only joined; declared last so it is destroyed (joined) first.
  std::unique_ptr<TProcessWorker> worker_;
};

struct TProcessRunnerSettings {
  bool logCommands = true;
  bool logOutput = true;
  bool mirrorOutput = true;
  bool detachFromTerminal = true;
  std::string consoleOutputMode = "prefixed";
  uint32_t terminationGraceMs = 2000;
  int32_t maximumTrackedJobs = 512;
  bool detectPromptLoops = true;
  uint32_t promptRepeatLimit = 12;
  uint32_t promptWindowMs = 2000;
  uint32_t promptMaxChars = 80;
};

class TProcessRunner {
 public:
  TProcessRunner(TServerLogger& logger, const TProcessRunnerSettings& settings);
  // Cancels every job, kills every running process tree, waits for every worker and frees the jobs.
  ~TProcessRunner();

  // At server shutdown: cancels every job and kills every running process tree at once, makes waiting
  // calls return and refuses new jobs. The destructor completes the work.
  void Shutdown();
  TProcessRunner(const TProcessRunner&) = delete;
  TProcessRunner& operator=(const TProcessRunner&) = delete;

  // Runs an executable and waits up to waitMs for it.
  TProcessRunResult Execute(const std::string& executable, const TJson* arguments,
                            const std::string& workingFolder, const std::string& stdinText,
                            uint32_t timeoutMs, uint32_t idleTimeoutMs, uint32_t captureLimit,
                            uint32_t waitMs, const std::string& requestId, const std::string& commandText,
                            const std::string& jobId, bool promptGuard);
  // The same through a shell: "bash" (trimmed, any case) runs /bin/bash -c, any other name /bin/sh -c.
  TProcessRunResult ExecuteShell(const std::string& command, const std::string& shell,
                                 const std::string& workingFolder, const std::string& stdinText,
                                 uint32_t timeoutMs, uint32_t idleTimeoutMs, uint32_t captureLimit,
                                 uint32_t waitMs, const std::string& requestId, const std::string& jobId,
                                 bool promptGuard);
  // Background starts: no wait and no prompt detector.
  TProcessRunResult StartProcess(const std::string& executable, const TJson* arguments,
                                 const std::string& workingFolder, const std::string& stdinText,
                                 uint32_t timeoutMs, uint32_t idleTimeoutMs, uint32_t captureLimit,
                                 const std::string& requestId, const std::string& jobId);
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

  const TProcessRunnerSettings& Settings() const { return settings_; }

  // Helpers with no state of their own, public for the tests.
  // The trimmed id, else the request id, else "job-" and the tick as 16 upper-case hex digits;
  // raises EProcessRunner for an id over 128 characters or with a character outside [A-Za-z0-9:._-].
  static std::string NormalizeJobId(const std::string& jobId, const std::string& requestId, uint64_t tick);
  // The text wrapped in double quotes, inner double quotes preceded by a backslash.
  static std::string QuoteArgument(const std::string& text);
  static std::string ShellPath(const std::string& shell);
  // This process's environment with the variables that keep programs from waiting for a user set.
  static std::vector<std::string> JobEnvironment(const std::vector<std::string>& base);
  // Console mirror in prefixed mode: every complete line of pending + chunk as "[job stream] line\n";
  // a CR at the very end waits for a possible LF unless flushing. The rest stays in pending.
  static std::string PrefixedLines(std::string& pending, const std::string& chunk, const std::string& jobId,
                                   const std::string& stream, bool flush);

 private:
  friend class TProcessWorker;
  friend class TProcessJobPump;  // runs one job: the settings and the log and console writers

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
  // A log line through the logger; a failing log write is dropped so it never ends a job.
  void Log(const std::string& prefix, const std::string& message);
  void LogBlock(const std::string& prefix, const std::string& text);
  void Console(const std::string& bytes);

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
};
