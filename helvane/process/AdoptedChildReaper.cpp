#include "helvane/process/AdoptedChildReaper.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/ChildProcess.h"
#include "runtime/ProcessTable.h"

namespace {

// Adopted processes only need releasing eventually; a zombie holds no more than its id.
constexpr auto kPassInterval = std::chrono::milliseconds(500);

std::mutex gReaperLock;  // guards gReaper
std::weak_ptr<TAdoptedChildReaper> gReaper;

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
  thread_ = std::thread([this] { Loop(); });
}

TAdoptedChildReaper::~TAdoptedChildReaper() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  if (!wasSubreaper_) ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
  ReapPass();
}

void TAdoptedChildReaper::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    wake_.wait_for(lock, kPassInterval, [this] { return stop_; });
    if (stop_) break;
    lock.unlock();
    ReapPass();
    lock.lock();
  }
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
  const pid_t self = ::getpid();
  std::vector<pid_t> zombies;
  for (const TProcessEntry& e : ReadProcessTable()) {
    if (e.ppid == self && e.Zombie() && !TChildProcess::IsOwnChild(e.pid)) zombies.push_back(e.pid);
  }
  std::set<pid_t> held;
  if (!zombies.empty()) held = PidfdHeldPids();
  std::set<pid_t> now;
  int released = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const pid_t pid : zombies) {
    if (held.count(pid) > 0) continue;
    if (seen_.count(pid) == 0) {
      now.insert(pid);  // released next time, when nobody has claimed it meanwhile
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
