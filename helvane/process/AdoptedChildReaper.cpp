#include "helvane/process/AdoptedChildReaper.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "runtime/ChildProcess.h"
#include "runtime/ProcessTable.h"
#include "runtime/Tick.h"

namespace {

// Without SIGCHLD, the step between passes. Adopted processes only need releasing eventually; a
// zombie holds no more than its id.
constexpr int kTimerPassMs = 500;
// How long an adopted zombie waits between the pass that first sees it and the one that releases
// it: a spawner records its child right after the spawn, well within this time.
constexpr int kConfirmPassMs = 200;

std::mutex gReaperLock;  // guards gReaper
std::weak_ptr<TAdoptedChildReaper> gReaper;

// This process's children: from its threads' children files, or the whole table where the kernel
// has no such files.
std::vector<pid_t> OwnChildren(pid_t self) {
  if (std::optional<std::vector<pid_t>> kids = ReadChildPids(self)) return *kids;
  std::vector<pid_t> kids;
  for (const TProcessEntry& e : ReadProcessTable()) {
    if (e.ppid == self) kids.push_back(e.pid);
  }
  return kids;
}

bool IsZombieChild(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

}  // namespace

std::shared_ptr<TAdoptedChildReaper> TAdoptedChildReaper::Acquire() {
  std::lock_guard<std::mutex> lock(gReaperLock);
  std::shared_ptr<TAdoptedChildReaper> reaper = gReaper.lock();
  if (!reaper) {
    reaper.reset(new TAdoptedChildReaper());
    gReaper = reaper;
  }
  return reaper;
}

TAdoptedChildReaper::TAdoptedChildReaper() {
  int current = 0;
  if (::prctl(PR_GET_CHILD_SUBREAPER, &current, 0, 0, 0) == 0) wasSubreaper_ = current != 0;
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  sigset_t blocked;
  sigemptyset(&blocked);
  if (pthread_sigmask(SIG_BLOCK, nullptr, &blocked) == 0 && sigismember(&blocked, SIGCHLD) == 1) {
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    signalFd_ = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
  }
  thread_ = std::thread([this] { Loop(); });
}

TAdoptedChildReaper::~TAdoptedChildReaper() {
  stop_.Signal();
  thread_.join();
  if (!wasSubreaper_) ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
  ReapPass();
  if (signalFd_ >= 0) ::close(signalFd_);
}

void TAdoptedChildReaper::Loop() {
  bool confirmPending = false;
  for (;;) {
    pollfd fds[2];
    nfds_t n = 0;
    if (stop_.Fd() >= 0) fds[n++] = {stop_.Fd(), POLLIN, 0};
    if (signalFd_ >= 0) fds[n++] = {signalFd_, POLLIN, 0};
    int timeout = signalFd_ >= 0 && stop_.Fd() >= 0 ? -1 : kTimerPassMs;
    if (confirmPending) timeout = kConfirmPassMs;
    const int ready = ::poll(fds, n, timeout);
    if (ready < 0 && errno != EINTR) {
      // Never spin: a broken poll falls back to the timer's pace.
      ::usleep(kTimerPassMs * 1000);
    }
    if (ready > 0 && stop_.Fd() >= 0 && fds[0].revents != 0) return;
    if (signalFd_ >= 0) {
      signalfd_siginfo info[16];
      while (::read(signalFd_, info, sizeof info) > 0) {
      }
    }
    ReapPass();
    std::lock_guard<std::mutex> lock(mutex_);
    confirmPending = !seen_.empty();
  }
}

bool TAdoptedChildReaper::AnyEndedChild() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid > 0;
}

std::set<pid_t> TAdoptedChildReaper::PidfdHeldPids() {
  std::set<pid_t> pids;
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return pids;
  while (const dirent* d = ::readdir(fds)) {
    if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
    char link[64];
    const std::string path = std::string("/proc/self/fd/") + d->d_name;
    const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    if (n <= 0) continue;
    link[n] = '\0';
    if (std::strstr(link, "pidfd") == nullptr) continue;
    const std::string info = std::string("/proc/self/fdinfo/") + d->d_name;
    const int fd = ::open(info.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    const ssize_t got = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (got <= 0) continue;
    buf[got] = '\0';
    const char* at = std::strstr(buf, "\nPid:");
    if (at != nullptr) pids.insert(static_cast<pid_t>(std::strtol(at + 5, nullptr, 10)));
  }
  ::closedir(fds);
  return pids;
}

int TAdoptedChildReaper::ReapPass() {
  std::vector<pid_t> zombies;
  // Children that ended stay zombies until released, so one that ended between two passes is
  // still found by the next; when none waits at all, there is nothing to list.
  if (AnyEndedChild()) {
    for (const pid_t pid : OwnChildren(::getpid())) {
      if (!TChildProcess::IsOwnChild(pid) && IsZombieChild(pid)) zombies.push_back(pid);
    }
  }
  std::set<pid_t> held;
  if (!zombies.empty()) held = PidfdHeldPids();
  const uint64_t tick = TickMs();
  std::map<pid_t, uint64_t> now;
  int released = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const pid_t pid : zombies) {
    if (held.count(pid) > 0) continue;
    // Released once it has waited, when nobody has claimed it meanwhile. Passes may follow each
    // other closely (one per SIGCHLD), so the wait is counted in time, not in passes.
    const auto first = seen_.find(pid);
    if (first == seen_.end() || tick - first->second < static_cast<uint64_t>(kConfirmPassMs)) {
      now.emplace(pid, first == seen_.end() ? tick : first->second);
      continue;
    }
    // Checked once more right before the release: a spawner records its child at once.
    if (TChildProcess::IsOwnChild(pid)) continue;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) ++released;
  }
  seen_.swap(now);
  return released;
}
