/*
 * Socket and HTTP helpers for tests that talk to servers on the loopback address. Listeners are
 * opened on a port the kernel picks or on a given port. Client calls connect, send everything, and
 * read until the peer closes or a deadline passes. parse_http_reply splits a raw reply into
 * status, reason, lowercased headers and body, and decodes a chunked body. http_request and
 * raw_exchange build on connect_tcp, send_all and recv_until_close, and always ask the server to
 * close, so that the end of the reply is the end of the connection.
 */
#include "testsupport/net.h"

#include "testsupport/wait.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace ambtest {

namespace {

// Takes the port in host order and converts it and the address to network order; port 0 lets bind
// choose one.
sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A socket listening at the address, with the address reuse that servers set (an IPv6 socket
// takes no IPv4 connections); -1 when it cannot listen there.
int listen_at(const sockaddr* addr, socklen_t size, int backlog) {
  const int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Restricting the IPv6 socket to IPv6 lets an IPv4 listener share the same port number.
  if (addr->sa_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, addr, size) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Binds port 0 so that the kernel assigns a port, reads it back with getsockname, and closes the
// socket before returning the number.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Like free_port, but it keeps the socket listening and reports the chosen port through `port`; it
// throws on failure instead of returning -1.
int listen_loopback(int& port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// Returns -1 when the port cannot be had, so a test can probe a port that is in use without an
// exception.
int listen_loopback_on(int port, int backlog) {
  const sockaddr_in addr = loopback(port);
  return listen_at(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, backlog);
}

int listen_loopback6_on(int port, int backlog) {
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(static_cast<uint16_t>(port));
  addr.sin6_addr = in6addr_loopback;
  return listen_at(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, backlog);
}

// Returns -1 when nothing arrives within `wait` or when poll fails; a failing accept4 also gives
// -1.
int accept_within(int listen_fd, std::chrono::milliseconds wait) {
  pollfd p{listen_fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return -1;
  return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

int connect_tcp(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Probes by a full connect every 20 ms and closes each probe connection at once.
bool wait_for_port(int port, std::chrono::milliseconds timeout) {
  return WaitUntil(
      [port] {
        int fd = connect_tcp(port);
        if (fd < 0) return false;
        ::close(fd);
        return true;
      },
      timeout, std::chrono::milliseconds(20));
}

// MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE; EINTR
// retries the same offset.
bool send_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the peer may legitimately close early (e.g. 413 before the body)
    off += static_cast<size_t>(n);
  }
  return true;
}

// The remaining time is recomputed on each pass, so the timeout bounds the whole read and not each
// poll. The loop stops on the deadline, on the peer's close (recv returns 0) or on an error, and
// returns whatever was read.
std::string recv_until_close(int fd, std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[8192];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The result of send_all is ignored on purpose, so that a reply the server sends before cutting
// the request short is still read.
std::string raw_exchange(int port, const std::string& request, std::chrono::milliseconds timeout) {
  int fd = connect_tcp(port);
  if (fd < 0) throw std::runtime_error("connect failed to port " + std::to_string(port));
  send_all(fd, request);
  std::string reply = recv_until_close(fd, timeout);
  ::close(fd);
  return reply;
}

// 0 when the connection or the send fails, otherwise whatever status parse_http_reply finds in the
// reply.
int status_after_sending_all(int port, const std::string& request, std::chrono::milliseconds timeout) {
  const int fd = connect_tcp(port);
  if (fd < 0) return 0;
  const int status = send_all(fd, request) ? parse_http_reply(recv_until_close(fd, timeout)).status : 0;
  ::close(fd);
  return status;
}

// Each send asks for at most the bytes left: with limit 10 and piece 4 it sends 4, 4, then 2. A
// failed or zero-byte send marks the run as cut, and `lasted` covers the whole run, pauses
// included.
SendRun send_until_cut(int fd, std::size_t limit, std::size_t piece, std::chrono::milliseconds pause) {
  const std::string filler(piece, 'x');
  const auto start = std::chrono::steady_clock::now();
  SendRun run;
  while (run.sent < limit) {
    const ssize_t n = ::send(fd, filler.data(), std::min(piece, limit - run.sent), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      run.cut = true;
      break;
    }
    run.sent += static_cast<std::size_t>(n);
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  run.lasted = std::chrono::steady_clock::now() - start;
  return run;
}

// A reply with no blank line after its head keeps only `raw`. For "HTTP/1.1 404 Not Found" the
// status becomes 404 and the reason "Not Found".
HttpReply parse_http_reply(const std::string& raw) {
  HttpReply r;
  r.raw = raw;
  size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return r;
  std::string head = raw.substr(0, head_end);
  std::string rest = raw.substr(head_end + 4);
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  size_t sp1 = status_line.find(' ');
  if (sp1 != std::string::npos) {
    r.status = std::atoi(status_line.c_str() + sp1 + 1);
    size_t sp2 = status_line.find(' ', sp1 + 1);
    if (sp2 != std::string::npos) r.reason = status_line.substr(sp2 + 1);
  }
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      size_t b = value.find_first_not_of(" \t");
      value = b == std::string::npos ? "" : value.substr(b);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      // Header names are lowercased and values trimmed of spaces and tabs; a repeated header keeps
      // its last value.
      r.headers[lower(line.substr(0, colon))] = value;
    }
    pos = e + 2;
  }
  auto te = r.headers.find("transfer-encoding");
  if (te != r.headers.end() && lower(te->second).find("chunked") != std::string::npos) {
    size_t p = 0;
    while (p < rest.size()) {
      size_t e = rest.find("\r\n", p);
      if (e == std::string::npos) break;
      // The size line is hex, and stoul stops at the first non-hex character, so "1a;x" gives 26.
      // For "5\r\nhello\r\n0\r\n\r\n" the body is "hello".
      size_t n = std::stoul(rest.substr(p, e - p), nullptr, 16);
      if (n == 0) break;
      r.body += rest.substr(e + 2, n);
      // Skips the size line, the n data bytes and the CRLF after them.
      p = e + 2 + n + 2;
    }
  } else {
    r.body = rest;
  }
  return r;
}

HttpReply http_request(int port, const std::string& method, const std::string& target, const std::string& body,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       std::chrono::milliseconds timeout) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  bool has_length = false;
  for (const auto& [k, v] : headers) {
    req += k + ": " + v + "\r\n";
    if (lower(k) == "content-length") has_length = true;
  }
  // POST and PUT get "Content-Length: 0" even with an empty body; a Content-Length given by the
  // caller, in any case, is kept instead.
  if (!has_length && (!body.empty() || method == "POST" || method == "PUT")) {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  // Connection: close makes the server end the connection after its reply, which is what
  // recv_until_close waits for.
  req += "Connection: close\r\n\r\n" + body;
  return parse_http_reply(raw_exchange(port, req, timeout));
}

std::string chunked_request(const std::string& method, const std::string& target, const std::vector<std::string>& chunks,
                            const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "Connection: close\r\n\r\n";
  char size[32];
  for (const std::string& chunk : chunks) {
    // A zero-size chunk is the terminator, so an empty piece would end the body early.
    if (chunk.empty()) continue;  // an empty chunk would end the body
    // Sizes are lowercase hex: an 11-byte chunk "hello world" goes out as "b\r\nhello world\r\n".
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    req += size + chunk + "\r\n";
  }
  return req + "0\r\n\r\n";
}

}  // namespace ambtest
