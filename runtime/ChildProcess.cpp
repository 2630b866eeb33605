#include "runtime/ChildProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>

#include "runtime/ExecFailure.h"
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

namespace {

// The soft limit on open descriptors that started programs get; 0: this process's own.
std::atomic<rlim_t> gChildDescriptorLimit{0};

// What the child does before it runs the program, prepared before it starts: the child shares
// this process's memory and only makes async-signal-safe calls.
struct TChildLaunch {
  const char* program;
  char* const* argv;
  char* const* envp;
  bool usePath;
  const char* cwd;       // nullptr: stay
  const char* terminal;  // nullptr: the streams below
  int streams[3];        // a descriptor to become the stream, kNullStream or kInheritStream
  bool session;
  bool group;
  int report;  // the write end of the pipe that tells the parent why the child could not start
};
constexpr int kNullStream = -1;
constexpr int kInheritStream = -2;

[[noreturn]] void FailChild(int report) {
  const int error = errno;
  ssize_t ignored = ::write(report, &error, sizeof error);
  (void)ignored;
  _exit(127);
}

[[noreturn]] void RunChild(const TChildLaunch& l) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  if (l.session) {
    if (::setsid() < 0) FailChild(l.report);
  } else if (l.group && ::setpgid(0, 0) != 0) {
    FailChild(l.report);
  }
  if (l.terminal != nullptr) {
    // Opened after setsid, so the device becomes the controlling terminal of the new session.
    const int fd = ::open(l.terminal, O_RDWR);
    if (fd < 0) FailChild(l.report);
    for (int target = 0; target < 3; ++target) {
      if (fd != target && ::dup2(fd, target) < 0) FailChild(l.report);
    }
    if (fd > 2) ::close(fd);
  } else {
    for (int target = 0; target < 3; ++target) {
      int source = l.streams[target];
      if (source == kInheritStream) continue;
      if (source == kNullStream) {
        source = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
        if (source < 0) FailChild(l.report);
      }
      if (source == target) {
        ::fcntl(target, F_SETFD, 0);
      } else if (::dup2(source, target) < 0) {
        FailChild(l.report);
      }
      if (l.streams[target] == kNullStream && source != target) ::close(source);
    }
  }
  if (l.cwd != nullptr && ::chdir(l.cwd) != 0) FailChild(l.report);
  // No other descriptor of this process reaches the program; the report pipe lasts until exec.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd) {
      if (fd != l.report) ::close(fd);
    }
  }
  ApplyChildDescriptorLimit();
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (l.usePath) {
    ::execvpe(l.program, l.argv, l.envp);
  } else {
    ::execve(l.program, l.argv, l.envp);
  }
  FailChild(l.report);
}

// Kept apart from its caller, whose variables a vfork child must not touch.
__attribute__((noinline)) pid_t StartChild(const TChildLaunch& launch) {
  const pid_t pid = ::vfork();
  if (pid == 0) RunChild(launch);
  return pid;
}

}  // namespace

void RaiseDescriptorLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t given = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) gChildDescriptorLimit.store(given);
}

void ApplyChildDescriptorLimit() {
  const rlim_t given = gChildDescriptorLimit.load();
  struct rlimit limit;
  if (given == 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = given < limit.rlim_max ? given : limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

void TChildProcess::Start(const TChildSpec& spec) {
  const std::string& program = spec.program;
  if (pid_ > 0) throw EChildProcess("cannot start " + program + ": the process object was already used");
  if (program.empty()) throw EChildProcess("cannot start: empty program name");

  TPipe in, out, err, report;
  const bool onTerminal = !spec.controllingTerminal.empty();
  const bool session = spec.newSession || onTerminal;
  TChildLaunch launch{};
  auto plan = [&](TChildStream mode, int target, TPipe& pipe, bool childReads) {
    if (mode == csPipe) {
      if (::pipe2(pipe.fd, O_CLOEXEC) != 0) Check(errno, program, "pipe");
      launch.streams[target] = childReads ? pipe.fd[0] : pipe.fd[1];
    } else {
      launch.streams[target] = mode == csNull ? kNullStream : kInheritStream;
    }
  };
  if (!onTerminal) {
    plan(spec.stdinMode, 0, in, true);
    plan(spec.stdoutMode, 1, out, false);
    plan(spec.stderrMode, 2, err, false);
  }
  if (::pipe2(report.fd, O_CLOEXEC) != 0) Check(errno, program, "pipe");

  std::vector<std::string> argvText;
  argvText.reserve(spec.args.size() + 1);
  argvText.push_back(program);
  argvText.insert(argvText.end(), spec.args.begin(), spec.args.end());
  auto argv = CStrings(argvText);
  std::vector<char*> envp;
  if (spec.env) envp = CStrings(*spec.env);
  launch.program = program.c_str();
  launch.argv = argv.data();
  launch.envp = spec.env ? envp.data() : environ;
  launch.usePath = program.find('/') == std::string::npos;
  launch.cwd = spec.cwd.empty() ? nullptr : spec.cwd.c_str();
  launch.terminal = onTerminal ? spec.controllingTerminal.c_str() : nullptr;
  launch.session = session;
  launch.group = spec.newProcessGroup;
  launch.report = report.fd[1];

  // The child borrows this process's memory until it runs the program (vfork): a fork would copy
  // the page tables of a busy server and fault on every page its threads touch meanwhile. Every
  // signal stays blocked across it, so that no handler of this process runs in the child before
  // it has set the default dispositions.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = StartChild(launch);
  const int forkError = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) Check(forkError, program, "fork");
  ::close(report.Take(1));
  int failure = 0;
  ssize_t got;
  while ((got = ::read(report.fd[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof failure)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const std::string reason = failure == ENOENT && !spec.cwd.empty() && ::access(spec.cwd.c_str(), F_OK) != 0
                                   ? "working folder not found: " + spec.cwd
                                   : ExecFailureReason(program, spec.cwd, failure);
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
