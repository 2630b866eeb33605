// Makes this process the child subreaper of everything it starts, so a descendant of a process job
// that loses its parent (a double fork, "setsid ... &", GNU timeout's child once timeout is killed)
// is reparented here instead of to init: it stays in reach of the job's process-tree walk, and a
// cancel or a time-out can still end it. What this process so adopts it must also reap, and that is
// the other half of this class: a thread that releases adopted children once they have ended.
//
// An adopted child is a zombie child of this process that nobody here waits for: not one a
// TChildProcess holds, and not one some other part of the program (the terminal sessions) holds a
// pidfd for. Such a zombie is released only when it was seen in two passes in a row, so a child that
// its spawner has not yet recorded (the moment between fork and the record) is never taken from it.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

class TAdoptedChildReaper {
 public:
  // The process-wide reaper, created by the first caller; the process stays a subreaper, and the
  // reaper thread runs, while some holder keeps it.
  static std::shared_ptr<TAdoptedChildReaper> Acquire();

  // Stops the thread and ends the subreaper role.
  ~TAdoptedChildReaper();
  TAdoptedChildReaper(const TAdoptedChildReaper&) = delete;
  TAdoptedChildReaper& operator=(const TAdoptedChildReaper&) = delete;

  // One pass: releases the adopted zombies seen in the previous pass too. Returns how many.
  int ReapPass();

  // The pids this process holds a pidfd for (from /proc/self/fdinfo).
  static std::set<pid_t> PidfdHeldPids();

 private:
  TAdoptedChildReaper();
  void Loop();

  // Guards stop_ and seen_; the thread sleeps on wake_ between passes. A leaf lock.
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::set<pid_t> seen_;  // adopted zombies of the last pass
  bool wasSubreaper_ = false;
  std::thread thread_;
};
