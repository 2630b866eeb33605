// What the system tells about other processes of this machine (through /proc): enough to decide
// whether a process recorded earlier is still the same one, and to find the members of a group.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace amb {

struct ProcessInfo {
  pid_t pid = -1;
  pid_t processGroup = -1;
  uid_t realUser = 0;
  // Clock ticks after boot at which the process started: with the id, it names one process for
  // good, as an id alone may pass to a new process once the old one has ended.
  unsigned long long startTime = 0;
  bool zombie = false;
  bool stopped = false;  // by a signal (or a tracer)
  std::string executable;           // empty when the system does not tell; " (deleted)" removed
  std::vector<std::string> arguments;  // the command line as the process shows it
};

class ProcessTable {
 public:
  // Nothing when no such process exists (any more).
  static std::optional<ProcessInfo> read(pid_t pid);
  // Every live (not zombie) process of the process group.
  static std::vector<ProcessInfo> groupMembers(pid_t group);
  // Every live process of the user whose environment holds an entry that starts with `prefix`
  // (a process of another user does not show its environment, nor does one that made itself
  // non-dumpable).
  static std::vector<ProcessInfo> withEnvironmentEntry(uid_t user, const std::string& prefix);
  // The children of the process, of every thread of it (the system lists a child under the thread
  // that started it).
  static std::vector<pid_t> childrenOf(pid_t parent);
  // Every live process below `root`: its children, theirs, and so on. Found through the parents'
  // lists of children, so also those whose environment or memory cannot be read.
  static std::vector<ProcessInfo> descendants(pid_t root);
  // Sends the signal only while the process is the one that started at `startTime`: through a
  // descriptor of the process, so that an id that passed on to a new process meanwhile is never
  // signalled. False when the process has ended or is another one now.
  static bool signalIfSame(pid_t pid, unsigned long long startTime, int signal);
};

}  // namespace amb
