// The descendants of one process job's child, found by walking /proc by parent. A descendant that
// leaves the job's process group or session (GNU timeout, setsid, a double fork) is still one:
// it is known from an earlier walk, or it is a child of a known descendant, or it was adopted by
// this process (the child subreaper, see TAdoptedChildReaper) and shares a process group or session
// with the job's tree.
//
// A tree is walked when its job is signalled (a cancel, a time limit, the shutdown), never while the
// job merely runs, so an idle job reads nothing. A descendant that left the job's session (setsid)
// and whose parent ended before that walk is known by what it carries from its start: every
// process of a job inherits the job's marker, an environment entry, which is read from /proc only
// for processes this one adopted, and only when the job is signalled.
//
// Reading /proc costs a file per process, so every tree of the process shares one snapshot of it:
// a caller names how recent a snapshot must be, and one read serves every caller that asks within
// that time (hundreds of jobs stopping at once read it a few times, not hundreds of times).
//
// Not thread-safe: the owning job guards it with its child lock.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/ProcessTable.h"

// One read of /proc with the indexes a walk needs.
struct TProcessSnapshot {
  uint64_t tick = 0;  // when the read began
  pid_t self = 0;
  std::vector<TProcessEntry> entries;
  std::unordered_map<pid_t, size_t> byPid;
  std::unordered_map<pid_t, std::vector<size_t>> childrenOf;      // by parent
  std::unordered_map<pid_t, std::vector<size_t>> adoptedInGroup;  // children of this process, by group and by session
  std::vector<size_t> adopted;                                    // children of this process
  std::set<pid_t> groupsInUse;                                   // every process group and session id in use
};

// A snapshot whose read began at minTick or later: the shared one when it is recent enough, else a
// new read (one at a time; callers waiting meanwhile take the new one).
std::shared_ptr<const TProcessSnapshot> ProcessSnapshotSince(uint64_t minTick);

class TProcessTree {
 public:
  // `marker` is the "NAME=value" environment entry every process of the job inherits; "" for none.
  TProcessTree(pid_t root, std::string marker);

  // Walks a snapshot read at minTick or later and remembers the descendants found, so those that
  // are reparented later stay known.
  void Refresh(uint64_t minTick);
  // Sends the signal to every living descendant (not to the root: its owner signals it through
  // its group), found in a snapshot read at minTick or later. Up to `rounds` walks: each after the
  // first on a snapshot read after the previous round's signals, until one finds no descendant not
  // yet signalled, so processes forked meanwhile are reached too. Returns how many were signalled.
  size_t Signal(int sig, uint64_t minTick, int rounds);
  // True when a descendant is alive (not a zombie) in a snapshot read at minTick or later, or
  // when the walk could not yet tell whether a process is one (see CarriesMarker).
  bool AnyAlive(uint64_t minTick);

  // The tick maxAgeMs before now: for a snapshot at most that old.
  static uint64_t Since(uint64_t maxAgeMs);

 private:
  // The descendants in the snapshot (each walk of a new snapshot updates what is known).
  const std::vector<TProcessEntry>& Walk(const std::shared_ptr<const TProcessSnapshot>& snapshot);

  // Whether an adopted process carries the marker; those that do not are remembered (by start
  // time), so each environment is read once. One in the midst of an exec, whose environment
  // cannot be read yet, is not remembered: it sets undecided_ and is looked at again by the next walk.
  bool CarriesMarker(const TProcessEntry& e);

  pid_t root_;
  const std::string marker_;
  std::map<pid_t, uint64_t> unmarked_;  // adopted processes without the marker -> start time
  std::map<pid_t, uint64_t> known_;  // descendant -> start time (tells a reused id apart)
  std::set<pid_t> groups_;           // process groups and sessions seen in the tree
  std::shared_ptr<const TProcessSnapshot> walked_;  // the snapshot of the last walk
  std::vector<TProcessEntry> found_;                // and what it found
  bool undecided_ = false;                          // and whether a process could not be told yet
};
