// Loopback networking for tests: free ports, raw exchanges, and a minimal HTTP/1.1 client.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace ambtest {

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();
// A socket listening on 127.0.0.1 on a port the system picked, set in `port`; for test servers.
// Throws when no socket can be made to listen.
int listen_loopback(int& port, int backlog = 16);
// A socket listening on 127.0.0.1:port (with the address reuse that servers set), for a test that
// must hold a given port; -1 when it cannot listen there.
int listen_loopback_on(int port, int backlog = 16);
// The same on [::1]:port alone (not on IPv4); -1 when it cannot listen there, as on a machine
// without IPv6.
int listen_loopback6_on(int port, int backlog = 16);
// Waits up to `wait` for a connection on a listening socket and accepts it (close-on-exec); -1 when
// none came. Test servers call it in a loop so that they notice in time when they are told to stop.
int accept_within(int listen_fd, std::chrono::milliseconds wait);
// Polls until something accepts connections on 127.0.0.1:port.
bool wait_for_port(int port, std::chrono::milliseconds timeout);
// Connects to 127.0.0.1:port; returns the socket or -1.
int connect_tcp(int port);
// Sends all of `data`; false when a send failed first (the peer closed, perhaps after an early answer).
bool send_all(int fd, const std::string& data);
// Reads until the peer closes or the time-out passes.
std::string recv_until_close(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Connect, send the bytes, half-close nothing, read the whole reply until the server closes.
std::string raw_exchange(int port, const std::string& request,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

// What a client meets that sends its whole request before it reads the answer and gives up when
// a send fails, as most clients do: the status of the answer, or 0 when a send failed or no status
// line came within the time-out.
int status_after_sending_all(int port, const std::string& request,
                             std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Sends `limit` bytes of filler on the socket in pieces of `piece` bytes, pausing `pause` after
// each, until a send fails: how many were sent, for how long, and whether a send failed.
struct SendRun {
  std::size_t sent = 0;
  std::chrono::steady_clock::duration lasted{};
  bool cut = false;
};
SendRun send_until_cut(int fd, std::size_t limit, std::size_t piece, std::chrono::milliseconds pause);

struct HttpReply {
  int status = 0;
  std::string reason;
  std::map<std::string, std::string> headers;  // lower-cased names; last one wins
  std::string body;                            // de-chunked when the reply was chunked
  std::string raw;
};
// Parses a complete reply as read off the wire.
HttpReply parse_http_reply(const std::string& raw);
// Sends one request with "Connection: close" and a Content-Length for a body.
HttpReply http_request(int port, const std::string& method, const std::string& target,
                       const std::string& body = "",
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The raw text of a request whose body goes in the given chunks (Transfer-Encoding: chunked), each
// one chunk, then the last chunk; "Connection: close" is added. For raw_exchange.
std::string chunked_request(const std::string& method, const std::string& target, const std::vector<std::string>& chunks,
                            const std::vector<std::pair<std::string, std::string>>& headers = {});

}  // namespace ambtest
