#include "helvane/terminal/TerminalLinuxPtyBackend.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "helvane/process/ManagedProcessJob.h"
#include "helvane/terminal/TerminalError.h"
#include "runtime/ChildProcess.h"
#include "runtime/ExecFailure.h"
#include "runtime/ExecutableSearch.h"
#include "runtime/ProcessTable.h"
#include "runtime/Tick.h"

extern char** environ;

namespace helvane {

namespace {

using Clock = std::chrono::steady_clock;

std::string ErrnoText(int err) { return std::strerror(err); }

struct ChildFailure {
  int stage;  // 1 chdir, 2 exec, 3 terminal setup
  int error;
};

}  // namespace

TTerminalLinuxPtyBackend::TTerminalLinuxPtyBackend(uint32_t terminationGraceMs,
                                                   std::map<std::string, std::string> environment,
                                                   uint32_t writeTimeoutMs)
    : TerminationGraceMs_(terminationGraceMs),
      WriteTimeoutMs_(writeTimeoutMs),
      Environment_(std::move(environment)) {}

TTerminalLinuxPtyBackend::~TTerminalLinuxPtyBackend() {
  // A backend destroyed without Close (a failed open) must not leave its program behind.
  if (Pid_ > 0 && !Reaped_) {
    SignalEverything(SIGKILL);
    if (Master_ >= 0) {
      close(Master_);
      Master_ = -1;
    }
    Reap();
  }
  if (Master_ >= 0) close(Master_);
  if (PidFd_ >= 0) close(PidFd_);
}

void TTerminalLinuxPtyBackend::Start(const std::string& executable, const std::vector<std::string>& arguments,
                                     const std::string& workingDirectory, uint16_t columns, uint16_t rows) {
  if (Pid_ != 0) throw ETerminalError("terminal already started");
  std::string path = LocateExecutable(executable);
  if (path.empty()) throw ETerminalError("Could not start " + executable + ": " + ErrnoText(ENOENT));

  // Everything the child needs is built before fork: after it only async-signal-safe calls.
  std::vector<std::string> argStore;
  argStore.push_back(executable);
  argStore.insert(argStore.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // The screen model understands what this terminal type announces.
  env["TERM"] = "xterm-256color";
  if (!env.count("LC_ALL") && !env.count("LC_CTYPE") && !env.count("LANG")) env["LC_CTYPE"] = "C.UTF-8";
  env.erase("COLUMNS");
  env.erase("LINES");
  for (const auto& [k, v] : Environment_) env[k] = v;
  // The session's processes carry a marker of this server, as a job's do (an inherited one is
  // replaced): whoever stops the server finds those that left the session or outlived it.
  const std::string marker = NewJobMarker();
  env[marker.substr(0, marker.find('='))] = marker.substr(marker.find('=') + 1);
  std::vector<std::string> envStore;
  for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string cwd = workingDirectory;

  struct winsize ws{};
  ws.ws_col = columns == 0 ? 1 : columns;
  ws.ws_row = rows == 0 ? 1 : rows;
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
    throw ETerminalError("Could not open a pseudo-terminal: " + ErrnoText(errno));
  }
  // UTF-8 aware line editing, and no flow control so Ctrl+S reaches the program.
  struct termios tio{};
  if (tcgetattr(slave, &tio) == 0) {
    tio.c_iflag |= IUTF8;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON);
    tcsetattr(slave, TCSANOW, &tio);
  }
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    int err = errno;
    close(master);
    close(slave);
    throw ETerminalError("Could not start " + executable + ": " + ErrnoText(err));
  }

  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    close(master);
    close(slave);
    close(report[0]);
    close(report[1]);
    throw ETerminalError("Could not start " + executable + ": " + ErrnoText(err));
  }
  if (pid == 0) {
    auto fail = [&](int stage) {
      ChildFailure f{stage, errno};
      ssize_t ignored = write(report[1], &f, sizeof f);
      (void)ignored;
      _exit(127);
    };
    if (setsid() < 0) fail(3);
    if (ioctl(slave, TIOCSCTTY, 0) < 0) fail(3);
    if (dup2(slave, 0) < 0 || dup2(slave, 1) < 0 || dup2(slave, 2) < 0) fail(3);
    if (slave > 2) close(slave);
    close(master);
    if (chdir(cwd.c_str()) != 0) fail(1);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // No other descriptor of the server (sockets, other sessions' terminals) survives exec.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ApplyChildDescriptorLimit();
    execve(path.c_str(), argv.data(), envp.data());
    fail(2);
  }

  close(slave);
  close(report[1]);
  ChildFailure failure{};
  ssize_t got;
  do {
    got = read(report[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close(master);
    if (failure.stage == 1) {
      throw ETerminalError("Could not start " + executable + ": working directory " + cwd + ": " +
                           ErrnoText(failure.error));
    }
    // The file the child ran from its working folder: when it is there, what it lacks is named.
    throw ETerminalError("Could not start " + executable + ": " +
                         (failure.stage == 2 ? ExecFailureReason(path, cwd, failure.error) : ErrnoText(failure.error)));
  }
  Master_ = master;
  Pid_ = pid;
  ProcessId = pid;
  // The child is not reaped before Close, so this pid is still ours here.
  PidFd_ = OpenPidFd(pid);
}

int32_t TTerminalLinuxPtyBackend::ReadAvailable(std::string& data, uint32_t maximum) {
  data.clear();
  if (Master_ < 0 || maximum == 0) return 0;
  data.resize(maximum);
  while (true) {
    ssize_t n = read(Master_, data.data(), maximum);
    if (n > 0) {
      data.resize(static_cast<size_t>(n));
      return static_cast<int32_t>(n);
    }
    data.clear();
    if (n == 0) {
      HungUp_ = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    // EIO: nothing holds the terminal's other end any more, so no more data will come.
    if (errno == EIO) {
      HungUp_ = true;
      return 0;
    }
    throw ETerminalError("Could not read from the terminal: " + ErrnoText(errno));
  }
}

int32_t TTerminalLinuxPtyBackend::WriteData(const std::string& data) {
  if (Master_ < 0) throw ETerminalError("Terminal is not open");
  if (data.empty()) return 0;
  size_t written = 0;
  auto deadline = Clock::now() + std::chrono::milliseconds(WriteTimeoutMs_);
  while (written < data.size()) {
    ssize_t n = write(Master_, data.data() + written, data.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      if (written > 0) break;
      throw ETerminalError("Could not write to the terminal: " + ErrnoText(errno));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    struct pollfd pfd{Master_, POLLOUT, 0};
    poll(&pfd, 1, static_cast<int>(left));
  }
  if (written == 0) throw ETerminalError("terminal input buffer full; the program is not reading input");
  return static_cast<int32_t>(written);
}

void TTerminalLinuxPtyBackend::Resize(uint16_t columns, uint16_t rows) {
  struct winsize ws{};
  ws.ws_col = columns == 0 ? 1 : columns;
  ws.ws_row = rows == 0 ? 1 : rows;
  if (Master_ < 0 || ioctl(Master_, TIOCSWINSZ, &ws) != 0) {
    throw ETerminalError("Could not resize the terminal: " + ErrnoText(Master_ < 0 ? EBADF : errno));
  }
}

void TTerminalLinuxPtyBackend::SendSignal(TTerminalSignal signal) {
  switch (signal) {
    case tsInterrupt:
      WriteData("\x03");
      break;
    case tsEof:
      WriteData("\x04");
      break;
    case tsTerminate: {
      // The foreground program gets SIGTERM; the shell that owns the terminal gets SIGHUP too,
      // since an interactive shell ignores SIGTERM.
      pid_t foreground = Master_ >= 0 ? tcgetpgrp(Master_) : -1;
      if (foreground > 0) kill(-foreground, SIGTERM);
      if (!Reaped_.load()) {
        kill(-Pid_, SIGTERM);
        kill(-Pid_, SIGHUP);
        kill(-Pid_, SIGCONT);
      }
      break;
    }
    case tsKill:
      SignalEverything(SIGKILL);
      break;
  }
}

std::vector<pid_t> TTerminalLinuxPtyBackend::SessionMembers(bool includeLeader) const {
  std::vector<pid_t> members;
  for (const TProcessEntry& e : ReadProcessTable()) {
    if (e.sid != Pid_ || e.state == 'Z') continue;
    if (!includeLeader && e.pid == Pid_) continue;
    members.push_back(e.pid);
  }
  return members;
}

void TTerminalLinuxPtyBackend::SignalEverything(int sig) {
  if (Pid_ <= 0 || Reaped_) return;  // the pid may belong to someone else once reaped
  pid_t foreground = Master_ >= 0 ? tcgetpgrp(Master_) : -1;
  kill(-Pid_, sig);
  if (foreground > 0) kill(-foreground, sig);
  for (pid_t member : SessionMembers(false)) kill(member, sig);
  if (sig != SIGKILL) kill(-Pid_, SIGCONT);
}

void TTerminalLinuxPtyBackend::RecordStatus(int code) {
  StatusCode_.store(code, std::memory_order_relaxed);
  StatusKnown_.store(true, std::memory_order_release);
}

bool TTerminalLinuxPtyBackend::LeaderExited() {
  if (StatusKnown_.load(std::memory_order_acquire)) return true;
  siginfo_t info{};
  // WNOWAIT leaves the child unreaped, so its pid (and group) cannot be reused before Close.
  if (waitid(P_PID, static_cast<id_t>(Pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno == ECHILD) {
      RecordStatus(0);
      Reaped_ = true;
      return true;
    }
    return false;
  }
  if (info.si_pid == 0) return false;
  if (info.si_code == CLD_EXITED) {
    RecordStatus(info.si_status);
  } else {
    RecordStatus(128 + info.si_status);
  }
  return true;
}

bool TTerminalLinuxPtyBackend::PollRunning() {
  if (Pid_ <= 0) return false;
  // The pidfd turns readable when the program ends, and a reader that waits with WaitForActivity
  // waits on it before it polls again: shortly after the program was seen running there is
  // nothing to ask the kernel, which spares a system call per chunk of a flood. Output that never
  // lets the reader wait must not hide the end for longer than a poll step, though.
  const uint64_t now = TickMs();
  if (RunningSeen_ && now - RunningSeenTick_ < kReaderPollMs) return true;
  if (!LeaderExited()) {
    RunningSeen_ = true;
    RunningSeenTick_ = now;
    return true;
  }
  ExitCode.store(StatusCode_.load(), std::memory_order_relaxed);
  Exited.store(true, std::memory_order_release);
  return false;
}

void TTerminalLinuxPtyBackend::WaitForActivity() {
  struct pollfd fds[3];
  nfds_t count = 0;
  const bool watchTerminal = Master_ >= 0 && !HungUp_;
  if (watchTerminal) fds[count++] = {Master_, POLLIN, 0};
  if (PidFd_ >= 0) fds[count++] = {PidFd_, POLLIN, 0};
  if (Wake_.Fd() >= 0) fds[count++] = {Wake_.Fd(), POLLIN, 0};
  // Sleep without a time limit only when every change the reader must notice has a descriptor.
  const bool everythingSignals = watchTerminal && PidFd_ >= 0 && Wake_.Fd() >= 0;
  int ready = poll(fds, count, everythingSignals ? -1 : static_cast<int>(kReaderPollMs));
  // After a time-out or EINTR nothing says the program is still there, so PollRunning asks.
  RunningSeen_ = ready > 0 && PidFd_ >= 0;
  if (RunningSeen_) RunningSeenTick_ = TickMs();
  for (nfds_t i = 0; ready > 0 && i < count; ++i) {
    if (fds[i].revents == 0) continue;
    if (fds[i].fd == PidFd_) RunningSeen_ = false;
    if (fds[i].fd == Wake_.Fd()) Wake_.Clear();
  }
}

void TTerminalLinuxPtyBackend::WakeReader() { Wake_.Signal(); }

void TTerminalLinuxPtyBackend::Reap() {
  if (Pid_ <= 0 || Reaped_) return;
  int status = 0;
  // Bounded: the child was killed, so this ends at once unless the kernel is stuck.
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (true) {
    pid_t r = waitpid(Pid_, &status, WNOHANG);
    if (r == Pid_) {
      if (!StatusKnown_.load()) RecordStatus(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
      break;
    }
    if (r < 0 && errno != EINTR) break;
    if (Clock::now() > deadline) return;
    SleepMs(5);
  }
  Reaped_ = true;
}

void TTerminalLinuxPtyBackend::Close() {
  if (Pid_ <= 0) {
    if (Master_ >= 0) close(Master_);
    Master_ = -1;
    return;
  }
  // Ask everything on the terminal to end, hang the terminal up, wait the grace period, then kill
  // what is left. The leader stays unreaped until the end, so its group id stays ours.
  if (!Reaped_) {
    SignalEverything(SIGHUP);
    SignalEverything(SIGTERM);
  }
  if (Master_ >= 0) {
    close(Master_);
    Master_ = -1;
  }
  auto deadline = Clock::now() + std::chrono::milliseconds(TerminationGraceMs_);
  while (!Reaped_) {
    bool leaderDone = LeaderExited();
    if (leaderDone && SessionMembers(false).empty()) break;
    if (Clock::now() >= deadline) {
      SignalEverything(SIGKILL);
      break;
    }
    SleepMs(10);
  }
  Reap();
  if (StatusKnown_.load(std::memory_order_acquire)) {
    ExitCode.store(StatusCode_.load(), std::memory_order_relaxed);
    Exited.store(true, std::memory_order_release);
  }
}

}  // namespace helvane
