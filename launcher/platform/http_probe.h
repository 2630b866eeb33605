// One HTTP/1.1 GET request over loopback, without proxies or caches.
#pragma once

#include <chrono>
#include <string>

namespace amb {

// Returns the status code of the answer, or -1 when no HTTP answer arrived within the time-out
// (refused connection, closed without a status line, time-out).
int httpGetStatus(const std::string& host, int port, const std::string& target,
                  std::chrono::milliseconds timeout);

}  // namespace amb
