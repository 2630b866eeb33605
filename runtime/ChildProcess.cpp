#include "runtime/ChildProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "runtime/Tick.h"

extern char** environ;

namespace {

struct TPipe {
  int fd[2] = {-1, -1};
  ~TPipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  int Take(int i) {
    int f = fd[i];
    fd[i] = -1;
    return f;
  }
};

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::vector<char*> CStrings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

class TSpawnSetup {
 public:
  TSpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~TSpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// The ids of the children TChildProcess objects hold, from their start until their release. A
// multiset: an id released by one object may be taken by another's new child before the first
// object has removed it.
std::mutex& OwnChildrenLock() {
  static std::mutex lock;
  return lock;
}
std::multiset<pid_t>& OwnChildren() {
  static std::multiset<pid_t> pids;
  return pids;
}
void AddOwnChild(pid_t pid) {
  std::lock_guard<std::mutex> lock(OwnChildrenLock());
  OwnChildren().insert(pid);
}
void RemoveOwnChild(pid_t pid) {
  std::lock_guard<std::mutex> lock(OwnChildrenLock());
  auto& pids = OwnChildren();
  const auto it = pids.find(pid);
  if (it != pids.end()) pids.erase(it);
}

void Check(int rc, const std::string& program, const char* what) {
  if (rc != 0) throw EChildProcess("cannot start " + program + ": " + what + ": " + strerror(rc));
}

}  // namespace

TChildProcess::~TChildProcess() {
  CloseStdin();
  CloseStdout();
  CloseStderr();
  std::lock_guard<std::mutex> lock(mutex_);
  if (pid_ <= 0) return;
  if (released_) {
    RemoveOwnChild(pid_);
    return;
  }
  if (!ReapLocked(false)) {
    if (leadsGroup_) ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ReapLocked(true);
  }
  if (!released_) {
    // The child has ended: this wait returns at once and releases its id.
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    released_ = true;
  }
  RemoveOwnChild(pid_);
}

bool TChildProcess::HoldsPid() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pid_ <= 0) return false;
  ReapLocked(false);
  return !released_;
}

bool TChildProcess::IsOwnChild(pid_t pid) {
  std::lock_guard<std::mutex> lock(OwnChildrenLock());
  return OwnChildren().count(pid) > 0;
}

int OpenPidFd(pid_t pid) {
#if defined(SYS_pidfd_open)
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

void TChildProcess::Start(const TChildSpec& spec) {
  const std::string& program = spec.program;
  if (pid_ > 0) throw EChildProcess("cannot start " + program + ": the process object was already used");
  if (program.empty()) throw EChildProcess("cannot start: empty program name");

  TSpawnSetup setup;
  TPipe in, out, err;
  const bool onTerminal = !spec.controllingTerminal.empty();
  const int pipeFlags = O_CLOEXEC;
  auto plan = [&](TChildStream mode, int target, TPipe& pipe, bool childReads) {
    if (mode == csPipe) {
      if (::pipe2(pipe.fd, pipeFlags) != 0) Check(errno, program, "pipe");
      const int childEnd = childReads ? pipe.fd[0] : pipe.fd[1];
      Check(posix_spawn_file_actions_adddup2(&setup.actions, childEnd, target), program, "dup2");
    } else if (mode == csNull) {
      Check(posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", childReads ? O_RDONLY : O_WRONLY,
                                             0),
            program, "open /dev/null");
    }
  };
  if (onTerminal) {
    // Opened after setsid (posix_spawn runs setsid before the file actions), so the device becomes
    // the controlling terminal of the new session.
    Check(posix_spawn_file_actions_addopen(&setup.actions, 0, spec.controllingTerminal.c_str(), O_RDWR, 0), program,
          "open terminal");
    Check(posix_spawn_file_actions_adddup2(&setup.actions, 0, 1), program, "dup2");
    Check(posix_spawn_file_actions_adddup2(&setup.actions, 0, 2), program, "dup2");
  } else {
    plan(spec.stdinMode, 0, in, true);
    plan(spec.stdoutMode, 1, out, false);
    plan(spec.stderrMode, 2, err, false);
  }
  if (!spec.cwd.empty())
    Check(posix_spawn_file_actions_addchdir_np(&setup.actions, spec.cwd.c_str()), program, "chdir");
  Check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3), program, "closefrom");

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  const bool session = spec.newSession || onTerminal;
  if (session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (spec.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&setup.attr, 0);
  }
  Check(posix_spawnattr_setflags(&setup.attr, flags), program, "attributes");

  std::vector<std::string> argvText;
  argvText.reserve(spec.args.size() + 1);
  argvText.push_back(program);
  argvText.insert(argvText.end(), spec.args.begin(), spec.args.end());
  auto argv = CStrings(argvText);
  std::vector<char*> envp;
  if (spec.env) envp = CStrings(*spec.env);
  char** envArray = spec.env ? envp.data() : environ;

  pid_t pid = -1;
  const bool usePath = program.find('/') == std::string::npos;
  const int rc = usePath ? posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envArray)
                         : posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envArray);
  if (rc != 0) {
    std::string reason = strerror(rc);
    if (rc == ENOENT && !spec.cwd.empty() && ::access(spec.cwd.c_str(), F_OK) != 0)
      reason = "working folder not found: " + spec.cwd;
    throw EChildProcess("cannot start " + program + ": " + reason);
  }

  AddOwnChild(pid);
  std::lock_guard<std::mutex> lock(mutex_);
  pid_ = pid;
  leadsGroup_ = session || spec.newProcessGroup;
  if (!onTerminal) {
    if (spec.stdinMode == csPipe) stdin_ = in.Take(1);
    if (spec.stdoutMode == csPipe) stdout_ = out.Take(0);
    if (spec.stderrMode == csPipe) stderr_ = err.Take(0);
    if (spec.nonBlockingPipes) {
      for (int fd : {stdin_, stdout_, stderr_})
        if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
  }
}

void TChildProcess::CloseStdin() {
  std::lock_guard<std::mutex> lock(mutex_);
  CloseFd(stdin_);
}
void TChildProcess::CloseStdout() {
  std::lock_guard<std::mutex> lock(mutex_);
  CloseFd(stdout_);
}
void TChildProcess::CloseStderr() {
  std::lock_guard<std::mutex> lock(mutex_);
  CloseFd(stderr_);
}

bool TChildProcess::WriteStdin(const void* data, size_t size) {
  const int fd = stdin_;
  if (fd < 0) return false;
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n > 0) {
      p += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pfd{fd, POLLOUT, 0};
      ::poll(&pfd, 1, 100);
      continue;
    }
    return false;  // EPIPE (SIGPIPE must be ignored by the process) or another error
  }
  return true;
}

bool TChildProcess::ReapLocked(bool block) {
  if (reaped_) return true;
  if (pid_ <= 0) return false;
  // WNOWAIT leaves the ended child a zombie, so its id cannot be handed to a new process before
  // the destructor releases it.
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
  } while (r < 0 && errno == EINTR);
  if (r == 0 && info.si_pid == pid_) {
    reaped_ = true;
    // The status in the form waitpid reports it, for the W* macros.
    if (info.si_code == CLD_EXITED)
      status_ = (info.si_status & 0xff) << 8;
    else
      status_ = (info.si_status & 0x7f) | (info.si_code == CLD_DUMPED ? 0x80 : 0);
    return true;
  }
  if (r < 0 && errno == ECHILD) {
    // Someone else reaped it (it should not happen: only this object waits for this pid). Its id
    // may already belong to another process.
    reaped_ = true;
    released_ = true;
    status_ = 0;
    return true;
  }
  return false;
}

bool TChildProcess::IsRunning() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pid_ <= 0) return false;
  return !ReapLocked(false);
}

bool TChildProcess::Wait(int64_t timeoutMs) {
  const uint64_t start = TickMs();
  uint32_t step = 1;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (pid_ <= 0 || ReapLocked(false)) return true;
    }
    if (timeoutMs >= 0 && TickMs() - start >= static_cast<uint64_t>(timeoutMs)) return false;
    SleepMs(step);
    if (step < 10) step *= 2;
  }
}

bool TChildProcess::Exited() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reaped_ && WIFEXITED(status_);
}
bool TChildProcess::Signaled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reaped_ && WIFSIGNALED(status_);
}
int TChildProcess::ExitStatus() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reaped_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : 0;
}
int TChildProcess::TermSignal() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reaped_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
}
int TChildProcess::ExitCode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!reaped_) return -1;
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return -1;
}

bool TChildProcess::Signal(int sig) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pid_ <= 0 || ReapLocked(false)) return false;
  return ::kill(pid_, sig) == 0;
}

bool TChildProcess::SignalGroup(int sig) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pid_ <= 0) return false;
  // The group id is the child's pid. While this object holds the child unreleased (running or a
  // zombie) no new process or group can take that number; once released it may, and a signal
  // could reach a stranger's group.
  ReapLocked(false);
  if (released_) return false;
  if (leadsGroup_ && ::kill(-pid_, sig) == 0) return true;
  if (reaped_) return false;
  return ::kill(pid_, sig) == 0;
}
