// The descendants of one process job's child, found by walking /proc by parent. A descendant that
// leaves the job's process group or session (GNU timeout, setsid, a double fork) is still one:
// it is known from an earlier walk, or it is a child of a known descendant, or it was adopted by
// this process (the child subreaper, see TAdoptedChildReaper) and shares a process group or session
// with the job's tree.
//
// Not thread-safe: the owning job guards it with its child lock.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "runtime/ProcessTable.h"

class TProcessTree {
 public:
  explicit TProcessTree(pid_t root);

  // Walks /proc once and remembers the descendants found, so those that are reparented later stay
  // known.
  void Refresh();
  // Sends the signal to every living descendant (not to the root: its owner signals it through
  // its group). The walk is repeated until it finds no descendant that was not yet signalled, so
  // processes forked meanwhile are reached too. Returns how many processes were signalled.
  size_t Signal(int sig);
  // True when a descendant is still alive (not a zombie), after a fresh walk.
  bool AnyAlive();

  // The descendants found in a table (for the tests); updates what is known.
  std::vector<TProcessEntry> Walk(const std::vector<TProcessEntry>& table, pid_t self);

 private:
  pid_t root_;
  std::map<pid_t, uint64_t> known_;  // descendant -> start time (tells a reused id apart)
  std::set<pid_t> groups_;           // process groups and sessions seen in the tree
};
