// One HTTP/1.1 GET request over loopback, without proxies or caches.
#pragma once

#include <chrono>
#include <map>
#include <string>

namespace amb {

struct HttpAnswer {
  // -1 when no HTTP answer arrived within the time-out (refused connection, closed without a
  // status line, time-out).
  int status = -1;
  std::map<std::string, std::string> headers;  // names in lower case; the last one of a name wins
};

// The status line and the header fields of the answer; the body is not read.
HttpAnswer httpGet(const std::string& host, int port, const std::string& target, std::chrono::milliseconds timeout);

}  // namespace amb
