// A snapshot of the system's process table as /proc shows it: for each process its parent, its
// process group, its session, its state letter and its start time (which tells a process apart
// from a later one that reuses its id). Besides the whole table, one process's children and
// descendants can be read without visiting every process of the machine.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct TProcessEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  pid_t sid = 0;
  char state = '?';         // 'R', 'S', 'Z', ... as in /proc/<pid>/stat
  uint64_t startTime = 0;   // clock ticks after boot

  bool Zombie() const { return state == 'Z' || state == 'X'; }
};

// Every process visible in /proc; processes that end while the table is read are left out.
std::vector<TProcessEntry> ReadProcessTable();

// One process's entry; false when it does not exist (any more).
bool ReadProcessEntry(pid_t pid, TProcessEntry& entry);

// What the environment a process runs with says about one "NAME=value" entry.
enum class TEnvironmentMatch {
  kHolds,   // it holds the entry
  kLacks,   // it does not, or it cannot be read (another account's process, or one that has ended)
  kNotYet,  // the process is between two programs: an exec has replaced its memory, and its new
            // environment is not in place yet; ask again in a moment
};

// Looks for this exact entry in the process's environment. An exec leaves a moment in which /proc
// shows an empty environment (the kernel has not yet laid out the new program's); taken for the
// answer, it would pass a process that carries the entry for one that lacks it.
TEnvironmentMatch MatchProcessEnvironment(pid_t pid, const std::string& entry);

// The ids of a process's children, from the children files of each of its threads
// (/proc/PID/task/TID/children); empty when the process does not exist (any more); nullopt when
// the kernel does not offer these files.
std::optional<std::vector<pid_t>> ReadChildPids(pid_t pid);

// The entries of a process's descendants (its children, theirs, and so on; zombies included),
// parents before their children. Read through the children files, which costs a few files per
// descendant whatever else runs on the machine; where the kernel lacks them, from the whole table.
std::vector<TProcessEntry> ReadDescendants(pid_t root);
