/*
 * Ends every living descendant in two timed phases, SIGTERM rounds until graceMs has passed, then
 * SIGKILL rounds for at most kKillPhaseMs. Each round reads the tree afresh, so processes forked
 * or reparented meanwhile are reached, and a process is known by pid plus start time, so a reused
 * pid counts as a new process.
 */
#include "helvane/process/DescendantSweep.h"

#include <signal.h>
#include <unistd.h>

#include <map>
#include <vector>

#include "runtime/ProcessTable.h"
#include "runtime/Tick.h"

namespace {

constexpr uint32_t kWalkStepMs = 20;
constexpr uint64_t kKillPhaseMs = 1000;

// The living descendants of this process.
std::vector<TProcessEntry> LivingDescendants() {
  std::vector<TProcessEntry> alive;
  for (const TProcessEntry& e : ReadDescendants(::getpid())) {
    if (!e.Zombie()) alive.push_back(e);
  }
  return alive;
}

// Signals the process the walk found, unless its id names another process by now (the one found
// ended and was released, and the id was taken again).
bool SignalFound(const TProcessEntry& found, int sig) {
  TProcessEntry now;
  if (!ReadProcessEntry(found.pid, now) || now.startTime != found.startTime || now.Zombie()) return false;
  return ::kill(found.pid, sig) == 0;
}

}  // namespace

TDescendantSweep::TOutcome TDescendantSweep::EndAll(uint32_t graceMs) {
  TOutcome outcome;
  std::map<pid_t, uint64_t> terminated;  // pid -> start time
  const uint64_t start = TickMs();
  for (;;) {
    const std::vector<TProcessEntry> alive = LivingDescendants();
    if (alive.empty()) return outcome;
    for (const TProcessEntry& e : alive) {
      const auto it = terminated.find(e.pid);
      // Already sent SIGTERM; the same pid with a different start time is a new process and gets
      // its own.
      if (it != terminated.end() && it->second == e.startTime) continue;
      if (SignalFound(e, SIGTERM)) {
        terminated[e.pid] = e.startTime;
        ++outcome.terminated;
      }
    }
    // Checked after a round, so even with graceMs 0 one SIGTERM round runs before the SIGKILL
    // phase.
    if (TickMs() - start >= graceMs) break;
    SleepMs(kWalkStepMs);
  }
  const uint64_t killStart = TickMs();
  std::map<pid_t, uint64_t> killed;
  for (;;) {
    const std::vector<TProcessEntry> alive = LivingDescendants();
    if (alive.empty()) break;
    for (const TProcessEntry& e : alive) {
      if (!SignalFound(e, SIGKILL)) continue;
      const auto it = killed.find(e.pid);
      // SIGKILL is sent again each round while the process lives, but each process is counted only
      // once.
      if (it == killed.end() || it->second != e.startTime) ++outcome.killed;
      killed[e.pid] = e.startTime;
    }
    if (TickMs() - killStart >= kKillPhaseMs) break;
    SleepMs(kWalkStepMs);
  }
  return outcome;
}
