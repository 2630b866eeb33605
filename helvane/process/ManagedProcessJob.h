// One tracked process job: its published result, its flags, its child while the worker runs it and
// the worker thread itself.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "helvane/process/ProcessJobRecords.h"
#include "helvane/process/ProcessWorker.h"
#include "runtime/WakeFd.h"

class TChildProcess;
class TProcessTree;

// A new marker ("HELVANE_JOB=<server pid>.<number>", numbered across the server): every process a
// job or a terminal session starts carries one, by which whatever left its tree is found.
std::string NewJobMarker();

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
  // How many times the job has published (what waiters look at, started and running, changes only
  // with a publish); read it before a snapshot, then AwaitChange with it, and no publish in between
  // is missed.
  uint64_t ChangeCount() const;
  // Waits until the change count differs from seen, or maxMs have passed.
  void AwaitChange(uint64_t seen, uint32_t maxMs) const;
  void MarkWorkerFinished();
  // Sets the cancel flag and, unless told not to, wakes the worker (see AttachChild). A caller that
  // kills the tree itself wakes the worker only afterwards (Wake), so that the worker's own stop,
  // which begins with SIGTERM, does not overtake the kill.
  void RequestCancel(bool wake = true);
  void Wake();
  bool CancellationRequested() const;
  // A copy of the published result; stdout and stderr cut to their last maxChars bytes when maxChars > 0.
  TProcessRunResult Snapshot(uint32_t maxChars) const;
  bool CanPrune() const;  // finished and worker finished
  bool Finished() const;
  uint64_t FinishedTick() const;

  // The child and the worker's wake-up while the worker runs it, so a cancel can signal its tree
  // and wake the worker. The worker detaches both before the child object releases the ended
  // child's process id and before the wake-up's descriptor is closed: a finished job holds none.
  void AttachChild(TChildProcess* child, const TWakeFd* wake);
  void DetachChild();
  // SIGKILL (kill) or SIGTERM to the child's process tree: every descendant found by the tree walk
  // (also those that left the child's group or session), then the child's group; false when there
  // is no child to signal, else whether the group (or the child) could be signalled. The group is
  // reached also after the child itself ended (its id stays reserved while it is attached), so
  // processes it left behind are stopped too; a released id is never signalled, as it may already
  // belong to someone else.
  bool SignalTree(bool kill);
  // The same with the tree walked in a snapshot of /proc read at minTick or later, in at most
  // `rounds` walks (the shutdown sweeps every job's tree with a few shared snapshots).
  bool SignalTree(bool kill, uint64_t minTick, int rounds);
  // True while a descendant of the child (not the child itself) is alive in a snapshot of /proc
  // read at minTick or later.
  bool DescendantsAlive(uint64_t minTick);
  // The earliest tick a snapshot of /proc may have been read at to be recent enough for a signal.
  static uint64_t RecentSnapshotTick();
  // The walks a SIGKILL makes at most (each after the first catches what was forked meanwhile).
  static constexpr int kKillRounds = 5;
  // Observes the child's end; true while it still runs.
  bool ChildRunning();
  void JoinWorker();

  const std::string& JobId() const { return jobId_; }
  // The environment entry ("HELVANE_JOB=<server pid>.<number>") that every process of the job
  // inherits, by which a cancel or a time limit finds those that left its tree.
  const std::string& Marker() const { return marker_; }
  static constexpr const char* kMarkerName = "HELVANE_JOB";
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
  const std::string marker_;     // fixed at creation, read without a lock

  // Guards child_, wake_ and tree_: the worker attaches and detaches them, cancels and the shutdown
  // signal the child and wake the worker through them from other threads. Held while the child is
  // looked at or signalled, so the child object (on the worker's stack) cannot release its process
  // id meanwhile; may be taken under jobsMutex_.
  std::mutex childMutex_;
  TChildProcess* child_ = nullptr;
  const TWakeFd* wake_ = nullptr;  // readable once a cancel was requested; owned by the worker's run
  std::unique_ptr<TProcessTree> tree_;

  // Set once before the worker starts, then only joined; declared last so it is destroyed (joined) first.
  std::unique_ptr<TProcessWorker> worker_;
};

