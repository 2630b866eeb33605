#include "helvane/process/ManagedProcessJob.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>

#include "helvane/process/ProcessTree.h"
#include "runtime/ChildProcess.h"
#include "runtime/Tick.h"

namespace {

// How old a snapshot of /proc may be for the walks of a running or stopping job: jobs stopping at
// the same moment share one read.
constexpr uint64_t kSignalSnapshotAgeMs = 10;

}  // namespace

std::string NewJobMarker() {
  static std::atomic<uint64_t> jobs{0};
  return std::string(TManagedProcessJob::kMarkerName) + "=" + std::to_string(::getpid()) + "." +
         std::to_string(++jobs);
}

TManagedProcessJob::TManagedProcessJob(const std::string& jobId, const std::string& logPrefix)
    : jobId_(jobId), logPrefix_(logPrefix), marker_(NewJobMarker()) {
  result_.job_id = jobId;
  result_.exit_code = -1;
  result_.running = true;
}

TManagedProcessJob::~TManagedProcessJob() {
  JoinWorker();
}

void TManagedProcessJob::SetWorker(std::unique_ptr<TProcessWorker> worker) { worker_ = std::move(worker); }

void TManagedProcessJob::JoinWorker() {
  if (worker_) worker_->Join();
}

void TManagedProcessJob::Publish(const TProcessRunResult& result, bool final) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    result_ = result;
    result_.running = !final;
    finished_ = final;
    if (final) finishedTick_ = TickMs();
    ++changes_;
  }
  changed_.notify_all();
}

uint64_t TManagedProcessJob::ChangeCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return changes_;
}

void TManagedProcessJob::AwaitChange(uint64_t seen, uint32_t maxMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, std::chrono::milliseconds(maxMs), [&] { return changes_ != seen; });
}

void TManagedProcessJob::MarkWorkerFinished() {
  std::lock_guard<std::mutex> lock(mutex_);
  workerFinished_ = true;
}

void TManagedProcessJob::RequestCancel(bool wake) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelRequested_ = true;
  }
  if (wake) Wake();
}

void TManagedProcessJob::Wake() {
  std::lock_guard<std::mutex> lock(childMutex_);
  if (wake_ != nullptr) wake_->Signal();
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

void TManagedProcessJob::AttachChild(TChildProcess* child, const TWakeFd* wake) {
  std::lock_guard<std::mutex> lock(childMutex_);
  child_ = child;
  wake_ = wake;
  tree_ = child != nullptr && child->Pid() > 0 ? std::make_unique<TProcessTree>(child->Pid(), marker_) : nullptr;
}

void TManagedProcessJob::DetachChild() {
  std::lock_guard<std::mutex> lock(childMutex_);
  child_ = nullptr;
  wake_ = nullptr;
  tree_.reset();
}

bool TManagedProcessJob::DescendantsAlive(uint64_t minTick) {
  std::lock_guard<std::mutex> lock(childMutex_);
  return tree_ && child_->HoldsPid() && tree_->AnyAlive(minTick);
}

uint64_t TManagedProcessJob::RecentSnapshotTick() { return TProcessTree::Since(kSignalSnapshotAgeMs); }

bool TManagedProcessJob::ChildRunning() {
  std::lock_guard<std::mutex> lock(childMutex_);
  return child_ != nullptr && child_->IsRunning();
}

bool TManagedProcessJob::SignalTree(bool kill) {
  // SIGTERM walks once: the SIGKILL after the grace walks again for whatever was forked meanwhile.
  // Further rounds read /proc anew each, which hundreds of jobs stopping at once cannot share.
  return SignalTree(kill, RecentSnapshotTick(), kill ? kKillRounds : 1);
}

bool TManagedProcessJob::SignalTree(bool kill, uint64_t minTick, int rounds) {
  std::lock_guard<std::mutex> lock(childMutex_);
  if (child_ == nullptr || child_->Pid() < 1) return false;
  const int sig = kill ? SIGKILL : SIGTERM;
  // The walk starts from the child's id, which must still be the child's: it stays reserved until
  // the child is released, and a released child has no tree here. The tree is walked before the
  // group is signalled, as the group's end reparents the descendants outside it.
  const bool walk = tree_ && child_->HoldsPid();
  if (walk) tree_->Refresh(minTick);
  const bool sent = child_->SignalGroup(sig);
  if (walk) tree_->Signal(sig, minTick, rounds);
  return sent;
}
