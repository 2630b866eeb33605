// Bounds that keep one client or one child from taking all of the gateway's memory, processes or
// threads. They are fixed for the program; tests construct the gateway with lower ones.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrakel {

struct TGatewayLimits {
  // A child's output line longer than this is dropped unread (a request waiting for it fails).
  // It matches the largest request a client may send by default.
  size_t LineBytes = 16u << 20;
  // The unsolicited messages of a session not yet delivered by a long poll: the oldest go first when
  // either bound is passed (the entry bound counts the delivered ones still kept, too). The byte
  // bound holds at least two lines of the largest size.
  size_t QueueBytes = 32u << 20;
  size_t QueueEntries = 512;
  // The messages kept after a long poll delivered them, for a client that asks for them again, over
  // all sessions together: past it the oldest delivered go first.
  size_t ReplayBytes = 64u << 20;
  // Sessions with a child that may still run (starting, live, retired or being stopped), each with
  // two reader threads; an initialize beyond this is refused before any child is started.
  int Sessions = 128;
};

// Descriptors a session holds while its child runs: the child's three pipes, the pipe that stops
// its readers and the descriptor that wakes its long poll.
constexpr int kDescriptorsPerSession = 6;
// Descriptors kept free beside sessions and connections: the standard streams, the log file, the
// listening socket and the server's own, and the pipes of children being started.
constexpr int kDescriptorsSpare = 32;

// The limits with the session cap lowered, where need be, so that that many sessions and the given
// number of connections fit within the descriptor limit together (at least one session).
TGatewayLimits FitToDescriptorLimit(TGatewayLimits limits, uint64_t descriptorLimit, int connections);

}  // namespace ostrakel
