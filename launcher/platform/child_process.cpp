#include "launcher/platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "launcher/platform/launcher_error.h"
#include "launcher/platform/process_table.h"

extern char** environ;

namespace amb {

namespace {

// Guards startedChildren(): held while a child is started and recorded, and while this process's
// children are sorted into started and adopted ones. A leaf lock.
std::mutex& launchLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
// The children that a ChildProcess started and has not reaped yet.
std::set<pid_t>& startedChildren() {
  static std::set<pid_t>* started = new std::set<pid_t>;
  return *started;
}

void forget(pid_t pid) {
  std::lock_guard<std::mutex> guard(launchLock());
  startedChildren().erase(pid);
}

}  // namespace

ChildProcess::ChildProcess(std::string executable, std::vector<std::string> args)
    : executable_(std::move(executable)), args_(std::move(args)) {}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) forget(pid_);
}

void ChildProcess::launch() {
  std::vector<std::string> envStrings;
  for (char** e = environ; inheritEnvironment_ && e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos && env_.count(entry.substr(0, eq))) continue;
    envStrings.push_back(entry);
  }
  for (const auto& [name, value] : env_) envStrings.push_back(name + "=" + value);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(executable_.c_str()));
  for (auto& a : args_) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (inputFd_ >= 0) {
    posix_spawn_file_actions_adddup2(&actions, inputFd_, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (outputFd_ >= 0) {
    if (discardStandardOutput_) {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_adddup2(&actions, outputFd_, 1);
    }
    posix_spawn_file_actions_adddup2(&actions, outputFd_, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  if (!cwd_.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd_.c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A session leader leads its own process group already (and may not move to another).
  if (newSession_) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (ownProcessGroup_) {
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  int rc;
  {
    std::lock_guard<std::mutex> guard(launchLock());
    rc = ::posix_spawn(&pid, executable_.c_str(), &actions, &attr, argv.data(), envp.data());
    if (rc == 0) startedChildren().insert(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw PlatformError("Cannot launch", executable_, rc);
  pid_ = pid;
}

void ChildProcess::becomeSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

namespace {

// Only a subreaper has children that it did not start (a program that starts children in other
// ways, a test, keeps them to itself otherwise).
bool adopts() {
  int subreaper = 0;
  return ::prctl(PR_GET_CHILD_SUBREAPER, &subreaper, 0, 0, 0) == 0 && subreaper != 0;
}

}  // namespace

void ChildProcess::reapAdoptedChildren() {
  if (!adopts()) return;
  std::lock_guard<std::mutex> guard(launchLock());
  for (pid_t child : ProcessTable::childrenOf(::getpid())) {
    if (startedChildren().count(child)) continue;
    int status = 0;
    ::waitpid(child, &status, WNOHANG);
  }
}

void ChildProcess::record(int status) {
  ended_ = reaped_ = true;
  endSignal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool ChildProcess::isRunning() {
  if (pid_ <= 0 || ended_) return false;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno == ECHILD) {
      forget(pid_);
      ended_ = reaped_ = true;
    }
    return !ended_;
  }
  if (info.si_pid != pid_) return true;
  ended_ = true;
  endSignal_ = info.si_code == CLD_EXITED ? 0 : info.si_status;
  exitStatus_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  return false;
}

void ChildProcess::reap() {
  while (!reaped_) {
    // Waits without releasing the child: its id stays its own until it is released below, together
    // with its record, so that no other child can be taken for it in between.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> guard(launchLock());
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      startedChildren().erase(pid_);
      record(status);
    } else if (r < 0 && errno != EINTR) {
      startedChildren().erase(pid_);
      ended_ = reaped_ = true;
    }
  }
}

void ChildProcess::terminate() { signal(SIGTERM); }

void ChildProcess::signal(int sig) {
  if (isRunning()) ::kill(pid_, sig);
}

void ChildProcess::killGroup() {
  if (pid_ <= 0 || reaped_) return;
  // The leader is not reaped yet (an ended one is held as a zombie), so its id still names this
  // group: the kill reaches the service's workers, also when the leader itself has ended.
  if (ownProcessGroup_) ::kill(-pid_, SIGKILL);
  if (!ended_) ::kill(pid_, SIGKILL);
  for (int i = 0; i < 200 && isRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The killed workers end a moment later; until then they may still hold the service's ports. The
  // leader is reaped only after them, so that its id names nothing but this group meanwhile.
  if (ownProcessGroup_) {
    for (int i = 0; i < 500 && !ProcessTable::groupMembers(pid_).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ended_) reap();
}

std::string ChildProcess::howItEnded() const {
  if (endSignal_ != 0) return "killed by signal " + std::to_string(endSignal_);
  return "exited with status " + std::to_string(exitStatus_.value_or(-1));
}

int ChildProcess::waitForExit() {
  if (pid_ <= 0) return -1;
  reap();
  return exitStatus_.value_or(-1);
}

}  // namespace amb
