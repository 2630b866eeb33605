// A child process started without a shell, by default in a process group of its own with the null
// device as standard input, so keyboard signals meant for the launcher never reach it.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace amb {

class ChildProcess {
 public:
  ChildProcess(std::string executable, std::vector<std::string> args);
  // A child not reaped by then is left to the reaper of adopted children.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void setWorkingFolder(std::string folder) { cwd_ = std::move(folder); }
  // Variables replaced in (or added to) a copy of the launcher's environment.
  void setEnvironment(std::map<std::string, std::string> overrides) { env_ = std::move(overrides); }
  // Without inheritance the child gets the variables of setEnvironment and nothing else.
  void setInheritEnvironment(bool inherit) { inheritEnvironment_ = inherit; }
  // Standard output and standard error both go to this descriptor; without one, to the null device.
  void setOutput(int fd) { outputFd_ = fd; }
  // Standard output to the null device, standard error still to the output descriptor.
  void setDiscardStandardOutput(bool discard) { discardStandardOutput_ = discard; }
  // Standard input from this descriptor instead of the null device.
  void setInput(int fd) { inputFd_ = fd; }
  // In the launcher's own process group (a program run in the foreground of its terminal).
  void setOwnProcessGroup(bool own) { ownProcessGroup_ = own; }
  // In a session of its own, without a controlling terminal: the program cannot open the
  // launcher's terminal (/dev/tty) to ask the user anything. Its process group is its own.
  void setNewSession(bool own) { newSession_ = own; }

  // Starts the child; a failure (missing or non-executable file, bad folder) throws a PlatformError.
  void launch();

  pid_t pid() const { return pid_; }
  // Notices that the child has ended without reaping it: until killGroup() or waitForExit()
  // reaps it, the ended child keeps its id, so the id still names this child's process group and
  // no unrelated process or group can have taken it over. An ended child is never signalled.
  bool isRunning();
  void terminate();            // SIGTERM to the process
  void signal(int sig);        // to the process alone
  // SIGKILL to the whole process group (also when the leader has ended), waits until every process
  // of the group has ended (a worker that outlived its leader would keep the service's ports), then
  // reaps the leader.
  void killGroup();
  // Blocks until the child has ended and reaps it; returns its exit status, or 128 + the signal
  // that ended it.
  int waitForExit();
  // How an ended child ended: "exited with status N" or "killed by signal N".
  std::string howItEnded() const;

  // Makes this process the child subreaper of everything it starts: a descendant whose parent
  // ends (a service's worker, what the tool server's jobs and terminals started) is reparented
  // here instead of to init, and stays within this process's reach.
  static void becomeSubreaper();
  // Releases the children of this process that no ChildProcess started (those it adopted as the
  // subreaper; nothing unless it is one) once they have ended: nobody else waits for them. Looked
  // for while no child is being started, so that a child just started is never taken for one.
  static void reapAdoptedChildren();

 private:
  void record(int status);
  void reap();

  std::string executable_;
  std::vector<std::string> args_;
  std::string cwd_;
  std::map<std::string, std::string> env_;
  bool inheritEnvironment_ = true;
  int outputFd_ = -1;
  bool discardStandardOutput_ = false;
  int inputFd_ = -1;
  bool ownProcessGroup_ = true;
  bool newSession_ = false;
  pid_t pid_ = -1;
  bool ended_ = false;
  bool reaped_ = false;
  std::optional<int> exitStatus_;
  int endSignal_ = 0;  // the signal that ended the child, 0 when it exited
};

}  // namespace amb
