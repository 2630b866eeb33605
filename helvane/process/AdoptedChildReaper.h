// Makes this process the child subreaper of everything it starts, so a descendant of a process job
// that loses its parent (a double fork, "setsid ... &", GNU timeout's child once timeout is killed)
// is reparented here instead of to init: it stays in reach of the job's process-tree walk, and a
// cancel or a time-out can still end it. What this process so adopts it must also reap, and that is
// the other half of this class: a thread that releases adopted children once they have ended.
//
// An adopted child is a zombie child of this process that nobody here waits for: not one a
// TChildProcess holds, and not one some other part of the program (the terminal sessions) holds a
// pidfd for. Such a zombie is released only by a pass at least 200 ms after the one that first saw
// it, so a child that its spawner has not yet recorded (the moment between fork and the record) is
// never taken from it, however close together passes run (every SIGCHLD brings one).
//
// The kernel says when to look: a pass runs when SIGCHLD arrives (read from a signalfd, where the
// program keeps SIGCHLD blocked in every thread, as helvane's entry does), and one more follows
// shortly for the zombies a pass saw first. Where SIGCHLD is not blocked (a library user, the
// tests) a pass runs every half second instead. Either way a pass first asks the kernel whether any
// child has ended at all (waitid with WNOWAIT, which reaps nothing) and only then lists this
// process's children, from its own threads' children files: an idle server reads nothing, and the
// cost never depends on what else runs on the machine.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "runtime/WakeFd.h"

class TAdoptedChildReaper {
 public:
  // The process-wide reaper, created by the first caller; the process stays a subreaper, and the
  // reaper thread runs, while some holder keeps it.
  static std::shared_ptr<TAdoptedChildReaper> Acquire();

  // Stops the thread and ends the subreaper role.
  ~TAdoptedChildReaper();
  TAdoptedChildReaper(const TAdoptedChildReaper&) = delete;
  TAdoptedChildReaper& operator=(const TAdoptedChildReaper&) = delete;

  // One pass: releases the adopted zombies that an earlier pass saw at least 200 ms ago. Returns
  // how many.
  int ReapPass();

  // The pids this process holds a pidfd for (from /proc/self/fdinfo).
  static std::set<pid_t> PidfdHeldPids();

  // True when passes run on SIGCHLD (the calling thread had SIGCHLD blocked when the reaper was
  // made), false when they run on the half-second timer.
  bool DrivenBySignal() const { return signalFd_ >= 0; }

 private:
  TAdoptedChildReaper();
  void Loop();
  // True when a zombie waits here (some child has ended and nobody released it yet).
  static bool AnyEndedChild();

  // Guards seen_. A leaf lock.
  std::mutex mutex_;
  std::map<pid_t, uint64_t> seen_;  // adopted zombies of the last pass -> the tick one first saw them
  bool wasSubreaper_ = false;
  int signalFd_ = -1;  // SIGCHLD, when the program blocks it; -1 otherwise
  TWakeFd stop_;       // ends the thread
  std::thread thread_;
};
