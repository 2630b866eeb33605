/*
 * Runs a single-threaded poll loop. Each round runs the posted tasks, then the signal handler for
 * pending signals, then due timers, then polls the wake pipe and the watched descriptors. The poll
 * lasts until the next timer, a pending task or the caller's limit, capped at one second. Other
 * threads and signal handlers wake the loop by writing a byte to the self-pipe, and the signal
 * path uses only atomics and write. The most recently constructed loop owns the signal wake
 * descriptor.
 */
#include "launcher/platform/main_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace amb {

namespace {

// These are globals because the static deliverSignal may run inside a signal handler with no loop
// object at hand.
std::atomic<int> gSignalWakeFd{-1};
// Bit n is set for signal n, and only signals 1 to 31 are recorded.
std::atomic<unsigned> gPendingSignals{0};

}  // namespace

MainLoop::MainLoop() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
  }
  // If pipe2 failed, this stores -1, and signals only set their bits. They are then seen at the
  // next round, within a second.
  gSignalWakeFd.store(wakeWrite_);
}

MainLoop::~MainLoop() {
  int expected = wakeWrite_;
  // The global is cleared only while it still names this loop's pipe, so a newer loop's descriptor
  // survives.
  gSignalWakeFd.compare_exchange_strong(expected, -1);
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

void MainLoop::deliverSignal(int sig) {
  // For example, SIGTERM (15) sets 0x8000. Repeats arriving before a round collapse into one
  // handler call.
  if (sig > 0 && sig < 32) gPendingSignals.fetch_or(1u << sig);
  int fd = gSignalWakeFd.load();
  if (fd >= 0) {
    char c = 's';
    ssize_t ignored = ::write(fd, &c, 1);
    (void)ignored;
  }
}

bool MainLoop::signalPending() { return gPendingSignals.load() != 0; }

void MainLoop::post(Task task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  char c = 't';
  // The pipe is non-blocking, so a full pipe drops the byte instead of blocking, and the loop is
  // already due to wake in that case.
  ssize_t ignored = ::write(wakeWrite_, &c, 1);
  (void)ignored;
}

int MainLoop::addTimer(std::chrono::milliseconds interval, Task task) {
  const int id = nextTimerId_++;
  timers_.push_back(Timer{id, false, interval, Clock::now() + interval, std::move(task)});
  return id;
}

void MainLoop::removeTimer(int id) {
  // Only marked here: the round of timers that may be running holds indices into the list.
  for (auto& t : timers_)
    if (t.id == id) t.removed = true;
}

void MainLoop::watchReadable(int fd, Task task) { watches_.push_back(Watch{fd, std::move(task)}); }

void MainLoop::unwatch(int fd) {
  watches_.erase(std::remove_if(watches_.begin(), watches_.end(), [fd](const Watch& w) { return w.fd == fd; }),
                 watches_.end());
}

// Reads until the pipe is empty, because one round serves every wake-up that accumulated.
void MainLoop::drainWakePipe() {
  char buf[256];
  while (::read(wakeRead_, buf, sizeof buf) > 0) {
  }
}

void MainLoop::runOnce(Clock::time_point until) {
  // Tasks first: each one posted before this round runs once.
  std::deque<Task> ready;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The swap takes the queue under the lock and runs it outside. Tasks posted while these run
    // wait for the next round, and quit drops any left in ready.
    ready.swap(tasks_);
  }
  for (auto& task : ready) {
    if (quit_) return;
    task();
  }
  unsigned sigs = gPendingSignals.exchange(0);
  for (int sig = 1; sig < 32 && sigs; ++sig) {
    if ((sigs & (1u << sig)) && signalHandler_) signalHandler_(sig);
  }
  if (quit_) return;

  // Removed timers are erased only here, before the scan, when no index into the vector is held.
  timers_.erase(std::remove_if(timers_.begin(), timers_.end(), [](const Timer& t) { return t.removed; }),
                timers_.end());
  auto now = Clock::now();
  for (size_t i = 0; i < timers_.size(); ++i) {
    if (!timers_[i].removed && timers_[i].due <= now) {
      // The next due time counts from now, not from the missed due time. With a 50 ms interval and
      // a round at 130 ms, the next run is at 180, with no catch-up runs.
      timers_[i].due = now + timers_[i].interval;
      // The task is copied because it may add a timer, which can reallocate timers_.
      Task task = timers_[i].task;
      task();
      if (quit_) return;
    }
  }

  Clock::time_point wake = until;
  for (const auto& t : timers_)
    if (!t.removed) wake = std::min(wake, t.due);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A task posted during this round, by a timer for example, makes the poll return at once.
    if (!tasks_.empty()) wake = Clock::now();
  }
  std::vector<pollfd> fds;
  fds.push_back(pollfd{wakeRead_, POLLIN, 0});
  for (const auto& w : watches_) fds.push_back(pollfd{w.fd, POLLIN, 0});
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count();
  if (ms < 0) ms = 0;
  // For example, a timer due in 2500 ms still gives a 1000 ms poll, after which the round simply
  // repeats.
  int r = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(ms, 1000)));
  if (r <= 0) return;
  if (fds[0].revents) drainWakePipe();
  // Fired watches are copied first because a task may watch or unwatch descriptors, which shifts
  // the indices matching fds.
  std::vector<Watch> fired;
  for (size_t i = 1; i < fds.size(); ++i) {
    if (fds[i].revents) fired.push_back(watches_[i - 1]);
  }
  for (auto& w : fired) {
    if (quit_) return;
    w.task();
  }
}

void MainLoop::run() {
  while (!quit_) runOnce(Clock::now() + std::chrono::seconds(1));
}

void MainLoop::runFor(std::chrono::milliseconds duration) {
  auto until = Clock::now() + duration;
  while (!quit_ && Clock::now() < until) runOnce(until);
}

bool MainLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  while (!done()) {
    if (quit_ || Clock::now() >= until) return done();
    // Each round is capped at 20 ms, so the predicate is rechecked at least that often even when
    // nothing wakes the loop.
    runOnce(std::min(until, Clock::now() + std::chrono::milliseconds(20)));
  }
  return true;
}

void MainLoop::quit() { quit_ = true; }

}  // namespace amb
