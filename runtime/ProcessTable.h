// A snapshot of the system's process table as /proc shows it: for each process its parent, its
// process group, its session, its state letter and its start time (which tells a process apart
// from a later one that reuses its id).
#pragma once

#include <sys/types.h>

#include <cstdint>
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
