/*
 * Starts a child with posix_spawn and gathers its stdout and stderr through pipes, each drained by
 * its own thread into an Impl that the Process and both threads share. One mutex guards the
 * gathered text and the exit state, and the condition variable wakes waiters for text each time a
 * chunk arrives. running() is the single place that reaps the child, caching its status, so wait,
 * signal, exit_code and the destructor all go through it. The free functions read process state,
 * children, memory and CPU time from /proc.
 */
#include "testsupport/process.h"

#include "testsupport/wait.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

// The test's own environment, copied as the base of the child's.
extern char** environ;

namespace ambtest {

// The mutex guards out, err, reaped and status; stdin_fd is used by the owning thread alone.
struct Process::Impl {
  std::mutex mu;
  std::condition_variable cv;
  std::string out, err;
  std::thread out_reader, err_reader;
  int stdin_fd = -1;
  // Once waitpid has returned the pid, a second call would fail and running() would report the
  // child as running again, so this flag keeps it reporting the exit.
  bool reaped = false;
  int status = 0;
};

namespace {

// The unnamed shared_ptr keeps the Impl alive while the thread runs, so a detached reader can
// still append after the Process is gone; the thread closes its read end when done.
void read_into(int fd, std::string* dst, std::mutex* mu, std::condition_variable* cv, std::shared_ptr<void>) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read of 0 (end of file) comes only once every write end is closed, the child's and any
    // copy its descendants hold.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    {
      std::lock_guard<std::mutex> lock(*mu);
      dst->append(buf, static_cast<size_t>(n));
    }
    // Notified after the lock is released, so a woken waiter can take it at once.
    cv->notify_all();
  }
  ::close(fd);
}

}  // namespace

Process::Process(const std::string& program, const SpawnOptions& options) : impl_(std::make_shared<Impl>()) {
  int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
  // Close-on-exec keeps these ends out of other children; the dup2 actions give this child copies
  // on 0, 1 and 2 without that flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (options.pipe_stdin && ::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  // Unsets are applied before sets, so a name in both ends up set; the map keeps one entry per
  // name, and entries without '=' are dropped.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq) env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  for (const auto& name : options.env_unset) env.erase(name);
  for (const auto& [k, v] : options.env_set) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (options.pipe_stdin) {
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  // The change of folder happens in the child, after the descriptors are wired.
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with no signal blocked and every signal at its default, whatever the test
  // process blocked or ignored.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  own_group_ = options.new_process_group;
  if (own_group_) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child's pid its group id, so kill(-pid_) reaches it and the descendants
    // that stayed in the group.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, flags);
  // posix_spawn returns an error number instead of setting errno, hence strerror(rc).
  int rc = ::posix_spawn(&pid_, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent drops its copies of the child's ends; with a write end still open here, the readers
  // would never see end of file.
  if (options.pipe_stdin) ::close(in_pipe[0]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    if (options.pipe_stdin) ::close(in_pipe[1]);
    throw std::runtime_error("posix_spawn " + program + ": " + std::strerror(rc));
  }
  // -1 when not piped, which makes write_stdin and close_stdin do nothing.
  impl_->stdin_fd = options.pipe_stdin ? in_pipe[1] : -1;
  impl_->out_reader = std::thread(read_into, out_pipe[0], &impl_->out, &impl_->mu, &impl_->cv, impl_);
  impl_->err_reader = std::thread(read_into, err_pipe[0], &impl_->err, &impl_->mu, &impl_->cv, impl_);
}

Process::~Process() {
  if (!impl_) return;
  // A running child is killed and reaped for up to 10 s; an already reaped one may have left
  // descendants in its group, which get SIGKILL as well.
  if (running()) {
    signal(SIGKILL);
    wait(std::chrono::seconds(10));
  } else if (own_group_) {
    ::kill(-pid_, SIGKILL);  // stragglers left in the group
  }
  close_stdin();
  // The readers end when every writer of the pipes is gone; a grandchild that escaped the group
  // could keep them open, so detach rather than hang a test. They keep the shared state alive.
  if (impl_->out_reader.joinable()) impl_->out_reader.detach();
  if (impl_->err_reader.joinable()) impl_->err_reader.detach();
}

bool Process::running() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->reaped) return false;
  int status = 0;
  // WNOHANG gives 0 while the child runs; any result other than the pid counts as running.
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    impl_->reaped = true;
    impl_->status = status;
    return false;
  }
  return true;
}

void Process::write_stdin(const std::string& data) {
  size_t off = 0;
  // Partial writes continue from the offset; EINTR is retried, and a failed write throws.
  while (off < data.size() && impl_->stdin_fd >= 0) {
    ssize_t n = ::write(impl_->stdin_fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("write to child stdin failed");
    off += static_cast<size_t>(n);
  }
}

void Process::close_stdin() {
  if (impl_->stdin_fd >= 0) {
    ::close(impl_->stdin_fd);
    impl_->stdin_fd = -1;
  }
}

void Process::signal(int sig) {
  // After reaping, the pid may belong to another process, so nothing is sent.
  if (!running()) return;
  if (own_group_) {
    ::kill(-pid_, sig);
  } else {
    ::kill(pid_, sig);
  }
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  // Polls running() through WaitUntil with a 5 ms step; the result is the raw wait status.
  if (!WaitUntil([this] { return !running(); }, timeout, std::chrono::milliseconds(5))) return std::nullopt;
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->status;
}

int Process::exit_code() {
  if (running()) return -1;
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (WIFEXITED(impl_->status)) return WEXITSTATUS(impl_->status);
  // A death by signal maps to 128 plus its number, e.g. SIGKILL (9) gives 137.
  if (WIFSIGNALED(impl_->status)) return 128 + WTERMSIG(impl_->status);
  return -1;
}

// Blocks until both pipes reach end of file, so it does not return while a descendant still holds
// a write end.
void Process::join_output() {
  if (impl_->out_reader.joinable()) impl_->out_reader.join();
  if (impl_->err_reader.joinable()) impl_->err_reader.join();
}

std::string Process::stdout_text() {
  // Returns a copy taken under the lock, a consistent snapshot while the readers keep appending.
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->out;
}

std::string Process::stderr_text() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->err;
}

bool Process::wait_for_stdout(const std::string& needle, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  // The whole buffer is searched on each wake-up, so a needle split across two reads is still
  // found.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->out.find(needle) != std::string::npos; });
}

bool Process::wait_for_stderr(const std::string& needle, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->err.find(needle) != std::string::npos; });
}

RunResult run(const std::string& program, const SpawnOptions& options, std::chrono::milliseconds timeout) {
  Process p(program, options);
  RunResult r;
  // On time-out the child (its group by default) is killed and given 5 s to be reaped; output is
  // joined before it is read so that the text is complete.
  if (!p.wait(timeout)) {
    p.signal(SIGKILL);
    p.wait(std::chrono::seconds(5));
  }
  p.join_output();
  r.exit_code = p.exit_code();
  r.out = p.stdout_text();
  r.err = p.stderr_text();
  return r;
}

namespace {

// The fields after the command name in /proc/<pid>/stat ("S 1 ..."); empty when the process does
// not exist (any more). Plain calls: a process that ends meanwhile makes the read fail (ESRCH),
// which a stream would raise as an exception.
std::string stat_fields(const std::string& pid) {
  const int fd = ::open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return "";
  const std::string stat(buffer, static_cast<size_t>(n));
  // The command name may hold spaces or ')', so the split is at the last ')'; "42 (a b) S 1 ..."
  // gives "S 1 ...".
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return "";
  return stat.substr(paren + 2);
}

}  // namespace

bool process_gone(pid_t pid) {
  const std::string fields = stat_fields(std::to_string(pid));
  // 'X': released at this very moment.
  return fields.empty() || fields[0] == 'Z' || fields[0] == 'X';
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit names under /proc are processes; one that ends meanwhile yields no fields and
    // is skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::istringstream fields(stat_fields(name));
    char state = 0;
    pid_t ppid = 0;
    if (fields >> state >> ppid && ppid == parent) children.push_back(std::stoi(name));
  }
  return children;
}

namespace {

// A "Name:   123 kB" field of /proc/<pid>/status, in bytes; 0 when it cannot be read.
std::size_t status_bytes(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = field + ":";
  std::string line;
  while (std::getline(status, line)) {
    // The first line starting with "Field:"; stoull skips the spaces and stops at " kB", so
    // "VmHWM:   2048 kB" gives 2097152.
    if (line.rfind(prefix, 0) == 0) return std::stoull(line.substr(prefix.size())) * 1024;
  }
  return 0;
}

std::string read_small_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// utime + stime of the whole process, in clock ticks; -1 when it cannot be read.
long long cpu_ticks(pid_t pid) {
  const std::string text = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  long long utime = 0, stime = 0;
  // Fields are counted from 3 (the state) as in proc(5): utime is field 14 and stime field 15, and
  // reading stops there.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::atoll(f.c_str());
    if (i == 15) stime = std::atoll(f.c_str());
  }
  return utime + stime;
}

// Nanoseconds on a CPU summed over the threads alive now; -1 when it cannot be read.
long long scheduled_ns(pid_t pid) {
  long long total = 0;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(task, ec)) {
    // Each thread's schedstat begins with its time on a CPU in nanoseconds, and atoll takes that
    // first number.
    total += std::atoll(read_small_file(entry.path().string() + "/schedstat").c_str());
  }
  return ec ? -1 : total;
}

}  // namespace

std::size_t peak_memory_bytes(pid_t pid) { return status_bytes(pid, "VmHWM"); }

std::size_t resident_memory_bytes(pid_t pid) { return status_bytes(pid, "VmRSS"); }

double cpu_time_ms(pid_t pid) {
  const long long ticks = cpu_ticks(pid);
  // Ticks over the clock rate give seconds: 250 ticks at 100 per second give 2500 ms.
  return ticks < 0 ? -1 : 1000.0 * static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

CpuShare cpu_share_over(pid_t pid, int seconds) {
  const long long ticks0 = cpu_ticks(pid);
  const long long ns0 = scheduled_ns(pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long long ticks1 = cpu_ticks(pid);
  const long long ns1 = scheduled_ns(pid);
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  CpuShare share;
  // Both figures are the gain over the window per second, as a share of one core: 150 ticks at 100
  // Hz over 2 s give 75%.
  share.stat_pct = 100.0 * static_cast<double>(ticks1 - ticks0) / hz / seconds;
  share.sched_pct = 100.0 * static_cast<double>(ns1 - ns0) / 1e9 / seconds;
  return share;
}

}  // namespace ambtest
