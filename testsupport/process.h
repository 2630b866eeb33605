// Child processes for end-to-end tests: spawn a real binary, feed it, read what it printed, stop it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ambtest {

struct SpawnOptions {
  std::vector<std::string> args;               // argv[1..]
  std::map<std::string, std::string> env_set;  // added to (or replacing in) the test's environment
  std::vector<std::string> env_unset;
  std::string cwd;                             // empty: inherit
  bool pipe_stdin = false;                     // else /dev/null
  bool new_process_group = true;
};

// A spawned child whose stdout and stderr are collected by background threads.
class Process {
 public:
  Process(const std::string& program, const SpawnOptions& options = {});
  ~Process();  // kills the whole group (SIGKILL) and reaps it if still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  void write_stdin(const std::string& data);
  void close_stdin();
  void signal(int sig);        // to the process group when it has its own
  // Waits for exit; returns the raw wait status, or nullopt on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Exit code, or 128 + signal for a signal death; -1 while still running.
  int exit_code();
  // Waits for the output readers to see end-of-file (call after the child has exited).
  void join_output();
  std::string stdout_text();
  std::string stderr_text();
  // Waits until stdout (or stderr) contains the needle; returns whether it did within the time-out.
  bool wait_for_stdout(const std::string& needle, std::chrono::milliseconds timeout);
  bool wait_for_stderr(const std::string& needle, std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;  // shared with the output readers, which may outlive this object
  pid_t pid_ = -1;
  bool own_group_ = true;
};

// Runs a command to completion and returns its exit code and output (for small tools like openssl).
struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};
RunResult run(const std::string& program, const SpawnOptions& options = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Whether the process has ended: no such process any more, or a zombie its parent has not reaped
// (or is releasing at this very moment).
bool process_gone(pid_t pid);

// The processes whose parent is the given one, zombies included (from /proc).
std::vector<pid_t> children_of(pid_t parent);

// The most resident memory the process has held (VmHWM), in bytes; 0 when it cannot be read.
std::size_t peak_memory_bytes(pid_t pid);
// The resident memory the process holds now (VmRSS), in bytes; 0 when it cannot be read.
std::size_t resident_memory_bytes(pid_t pid);
// The CPU time (user plus system) the process has used so far, its ended threads included, in
// milliseconds, in steps of a clock tick (10 ms); -1 when it cannot be read.
double cpu_time_ms(pid_t pid);
// The share of one core, in percent, that the process uses over a window of that many seconds
// from now (the call sleeps through it): by its user + system clock ticks from /proc/PID/stat, as
// top counts them (10 ms steps), and, finer, by its threads' time on a CPU from their schedstat
// (threads that end within the window are not counted).
struct CpuShare {
  double stat_pct = 0;
  double sched_pct = 0;
};
CpuShare cpu_share_over(pid_t pid, int seconds);

}  // namespace ambtest
