/*
 * Sends one GET to a numeric IPv4 address over a non-blocking socket. Every wait, for connect,
 * send and receive, is bounded by a single deadline fixed at the start, so the time-out covers the
 * whole exchange rather than each step. Reading stops once the blank line ending the header block
 * arrives or the peer closes. The status line and headers are then parsed from what was read. Any
 * failure before that returns the default answer, whose status is -1.
 */
#include "launcher/platform/http_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace amb {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because a negative poll time-out would mean waiting forever.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// The time left is recomputed after each EINTR. The result is false at the deadline or on a poll
// error, and true for any reported event, including error or hang-up conditions.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int ms = remainingMs(deadline);
    if (ms == 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

// For example, "HTTP/1.1 204 No Content" gives 204. A reply shorter than 12 bytes, without a space
// after the version, or with a non-digit among the three code characters gives -1.
int statusOf(const std::string& reply) {
  // "HTTP/1.x NNN ..."
  if (reply.compare(0, 7, "HTTP/1.") != 0 || reply.size() < 12 || reply[8] != ' ') return -1;
  for (int i = 9; i < 12; ++i)
    if (reply[i] < '0' || reply[i] > '9') return -1;
  return std::atoi(reply.substr(9, 3).c_str());
}

std::string trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

// Parsing starts after the first CRLF, which skips the status line. Lines without a colon are
// ignored, each name is split at its first colon and lower-cased, and a repeated name keeps its
// last value.
std::map<std::string, std::string> headersOf(const std::string& head) {
  std::map<std::string, std::string> headers;
  size_t start = head.find("\r\n");
  while (start != std::string::npos) {
    start += 2;
    size_t end = head.find("\r\n", start);
    std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      headers[name] = trimmed(line.substr(colon + 1));
    }
    start = end;
  }
  return headers;
}

}  // namespace

HttpAnswer httpGet(const std::string& host, int port, const std::string& target, std::chrono::milliseconds timeout) {
  HttpAnswer answer;
  const auto deadline = Clock::now() + timeout;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Only a literal dotted IPv4 address is accepted here. A name such as "localhost" fails and
  // yields status -1.
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return answer;

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return answer;
  // The socket is closed on every return path below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  // A non-blocking connect normally reports EINPROGRESS. Completion shows as writability, and
  // SO_ERROR then holds the connect result.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return answer;
    if (!waitFor(fd, POLLOUT, deadline)) return answer;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return answer;
  }

  std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                        "\r\nAccept: */*\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";
  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL makes a peer that has closed produce EPIPE instead of raising SIGPIPE in the
    // launcher.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN || !waitFor(fd, POLLOUT, deadline)) return answer;
      continue;
    }
    sent += static_cast<size_t>(n);
  }

  std::string reply;
  char buf[4096];
  // Only the head is wanted; any body bytes that arrive in the same reads are kept but never
  // parsed.
  while (reply.find("\r\n\r\n") == std::string::npos) {
    if (!waitFor(fd, POLLIN, deadline)) return answer;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return answer;
    }
    // If the peer closes before the blank line, whatever arrived is parsed, so a complete status
    // line still yields a status.
    if (n == 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  answer.status = statusOf(reply);
  // Without a blank line, find returns npos and the whole reply is treated as the head.
  if (answer.status >= 0) answer.headers = headersOf(reply.substr(0, reply.find("\r\n\r\n")));
  return answer;
}

}  // namespace amb
