// The last step of a shutdown: ends every process this server still has as a descendant. Jobs'
// trees are stopped by the process runner, terminals by their sessions; what is left are the
// processes a finished job left behind on purpose ("setsid cmd &", "nohup cmd &", a double fork),
// which this process adopted as the child subreaper while it ran, and whatever they started. Left
// alone they would outlive the server, reparented to init, unseen by whoever stopped it.
//
// Each process gets SIGTERM, then SIGKILL once the grace has passed while it still runs. The tree
// is walked again and again meanwhile, so processes forked or reparented here during the sweep are
// reached too. Run it while this process is still the subreaper, so orphans keep coming here.
#pragma once

#include <cstddef>
#include <cstdint>

class TDescendantSweep {
 public:
  struct TOutcome {
    size_t terminated = 0;  // processes sent SIGTERM
    size_t killed = 0;      // of those and later ones, processes sent SIGKILL
  };

  // Returns when no descendant is alive, or after the kill rounds when some survive SIGKILL (a
  // process stuck in the kernel), at most about a second after the grace.
  static TOutcome EndAll(uint32_t graceMs);
};
