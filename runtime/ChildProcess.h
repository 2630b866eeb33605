// Child processes started with vfork and exec: argv, environment, working folder, standard streams
// as pipes, /dev/null, inherited or a terminal device, and an own session or process group.
//
// Every descriptor the child receives is one of its three standard streams: descriptors 3 and up
// are closed in the child whatever their close-on-exec flag, and the parent's pipe ends are
// close-on-exec, so no other child inherits them. The child starts with default signal
// dispositions and an empty signal mask, even when this process ignores or blocks signals.
//
// One TChildProcess object owns the child: it alone waits for it (on its pid only, never -1) and
// caches the exit status. An ended child is observed without being released: it stays a zombie,
// which keeps its process id (and so its process-group id) reserved until the object is destroyed.
// So no signal this object sends can reach an unrelated process that reused the id, and the group
// can still be signalled after the child ended. Safe to use from several threads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class EChildProcess : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum TChildStream {
  csPipe,     // a pipe to this process; the parent end is available through StdinFd/StdoutFd/StderrFd
  csNull,     // /dev/null
  csInherit,  // this process's own descriptor
};

struct TChildSpec {
  // Program to run: a path (containing "/"), or a bare name looked up on this process's PATH.
  std::string program;
  // argv[1..]; argv[0] is the program as given.
  std::vector<std::string> args;
  // Complete environment as "NAME=value" entries; nothing: this process's own environment.
  std::optional<std::vector<std::string>> env;
  // Working folder of the child; empty: this process's current folder.
  std::string cwd;
  TChildStream stdinMode = csPipe;
  TChildStream stdoutMode = csPipe;
  TChildStream stderrMode = csPipe;
  // The child leads a new session (and so a new process group); without a controlling terminal.
  bool newSession = false;
  // The child leads a new process group in this session (ignored with newSession).
  bool newProcessGroup = false;
  // Path of a terminal device (a PTY's slave side) that becomes the child's standard streams and
  // controlling terminal; implies a new session and overrides the three stream modes.
  std::string controllingTerminal;
  // The parent's pipe ends are non-blocking (for draining loops); otherwise blocking (for reader threads).
  bool nonBlockingPipes = false;
};

class TChildProcess {
 public:
  TChildProcess() = default;
  // Closes the pipes; a child still running is killed (SIGKILL to it, and to its group when it
  // leads one); the child is then reaped, which releases its process id.
  ~TChildProcess();
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  // Starts the child; raises EChildProcess ("cannot start <program>: <reason>") when it cannot be
  // created or the program cannot be executed. May be called once per object.
  void Start(const TChildSpec& spec);

  pid_t Pid() const { return pid_; }
  bool Started() const { return pid_ > 0; }
  // True when the child leads its own process group (new session or new process group).
  bool LeadsGroup() const { return leadsGroup_; }

  // The parent's pipe ends; -1 when the stream is not a pipe or was closed.
  int StdinFd() const { return stdin_; }
  int StdoutFd() const { return stdout_; }
  int StderrFd() const { return stderr_; }
  void CloseStdin();
  void CloseStdout();
  void CloseStderr();

  // Writes all bytes to the child's stdin, waiting while the pipe is full (also for a non-blocking
  // pipe). Returns false when the child closed its end (EPIPE) or the pipe is not open.
  bool WriteStdin(const void* data, size_t size);

  // Collects the exit status without waiting when the child has ended; true while it still runs.
  bool IsRunning();
  // Waits up to timeoutMs (negative: without limit) for the child to end; true when it has ended.
  bool Wait(int64_t timeoutMs);

  // Only meaningful once the child has ended (IsRunning false / Wait true).
  bool Exited() const;         // ended through exit
  bool Signaled() const;       // ended through a signal
  int ExitStatus() const;      // the exit code, or 0 when it did not exit
  int TermSignal() const;      // the signal, or 0 when it was not killed by one
  // The exit code, or 128 + the signal for a child killed by a signal (shell convention); -1 while
  // the status is not known.
  int ExitCode() const;

  // Sends a signal to the child itself; false once it has ended or when kill fails.
  bool Signal(int sig);
  // Sends a signal to the child's process group (also after the child ended: members left in the
  // group are reached, the group id being held by the unreleased child) and falls back to the
  // child itself when that fails; returns whether a send succeeded. Refuses (false) when the child
  // was reaped behind this object's back, since its id may then belong to another process.
  bool SignalGroup(int sig);

  // True while this object holds the child's id: started and not released (a running child, or an
  // ended one kept as a zombie), so the id cannot belong to another process.
  bool HoldsPid();

  // True while some TChildProcess of this process holds the child with this id (from its start
  // until it is released). A reaper of orphans adopted by this process must leave such a child alone.
  static bool IsOwnChild(pid_t pid);

 private:
  // Observes the child's end (without releasing it); true once it has ended.
  bool ReapLocked(bool block);

  // Guards every field below, so reaping and signalling never overlap (a reaped id is never
  // signalled). A leaf lock: taken inside its owner's locks, nothing is locked while it is held.
  mutable std::mutex mutex_;
  pid_t pid_ = -1;
  bool leadsGroup_ = false;
  bool reaped_ = false;    // the child has ended and its status is known
  bool released_ = false;  // its process id is no longer held by this object
  int status_ = 0;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
};

// A descriptor that polls readable once the process has ended (close-on-exec); -1 where the kernel
// has none. It names the process only while its id cannot be reused: the caller must hold it (an
// unreleased child).
int OpenPidFd(pid_t pid);

// Raises this process's soft limit on open descriptors to its hard limit, as servers commonly do
// (a busy server runs out of the usual 1,024 long before the machine does). The programs started
// from then on (TChildProcess, and ApplyChildDescriptorLimit in a child forked elsewhere) get the
// soft limit this process was given: some rely on it staying within what select() can watch.
void RaiseDescriptorLimit();
// In a forked child before exec (async-signal-safe): the soft limit this process was given.
void ApplyChildDescriptorLimit();
