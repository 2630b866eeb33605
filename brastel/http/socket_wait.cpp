#include "brastel/http/socket_wait.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace brastel::http {

Wait wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  // The longest single wait poll() can express; a later deadline is waited for in several.
  constexpr std::chrono::milliseconds kLongestPoll{std::numeric_limits<int>::max()};
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Wait::timed_out;
    // Rounded up, so the wait never ends just before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min(left, kLongestPoll).count()));
    if (rc > 0) return Wait::ready;
    if (rc < 0 && errno != EINTR) return Wait::failed;
  }
}

}  // namespace brastel::http
