// Waiting on one socket until a deadline, for the server's connections and the client's calls to
// the outside servers.
#pragma once

#include <chrono>

namespace brastel::http {

enum class Wait { ready, timed_out, failed };

// Waits until the socket is ready for `events` (or has an error or hang-up to report, which the
// next call on it then returns) or the deadline has passed; `failed` when poll() itself fails.
Wait wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline);

}  // namespace brastel::http
