#include "brastel/http/server.h"

#include <netdb.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "brastel/http/peer_owner.h"
#include "brastel/http/socket_wait.h"
#include "brastel/http/text.h"
#include "brastel/json/utf8.h"

namespace brastel::http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadSize = 16384;
constexpr std::size_t kMaxHeaderBytes = 65536;
// A failed accept (out of descriptors, say) or thread start waits this long instead of spinning.
constexpr std::chrono::milliseconds kRetryPause{5};
// Descriptors kept apart from connections: standard streams, the listening socket, the database
// and its journal files, the ingest worker's outside-service connection, and some margin.
constexpr std::uint64_t kReservedDescriptors = 64;
// Upper bound on connections served at once whatever the descriptor limit (each holds a thread).
constexpr std::uint64_t kMaxConnections = 4096;
// How long the accept loop, at the cap, waits for a client or a free slot before looking at
// `running` again.
constexpr std::chrono::milliseconds kCapPoll{100};

// Thrown inside a connection's thread once the accept loop has evicted it: it ends without reply.
struct Evicted {};

// Reads once into the buffer. Throws `timeout_message` when nothing came before the deadline,
// Evicted once `evicted` is set (the eviction's shutdown ends the read) and `closed_message` when
// the peer closed or the read failed. Here and in send_all only the deadline ends a wait: after
// any other outcome the socket call itself says what happened.
void receive_more(int fd, const std::atomic<bool>& evicted, std::string& buffer, Clock::time_point deadline,
                  const char* timeout_message, const char* closed_message) {
  char chunk[kReadSize];
  while (true) {
    if (wait_ready(fd, POLLIN, deadline) == Wait::timed_out) throw std::runtime_error(timeout_message);
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (evicted) throw Evicted{};
    if (n <= 0) throw std::runtime_error(closed_message);
    buffer.append(chunk, static_cast<std::size_t>(n));
    return;
  }
}

void send_all(int fd, const std::string& data, Clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    if (wait_ready(fd, POLLOUT, deadline) == Wait::timed_out) return;
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Connections that may be open at once. Every connection being handled may open one connection
// to an outside service, so half of the descriptors left after the reserve go to clients. The
// soft descriptor limit is first raised to the hard one, as far as the system allows.
std::size_t connection_cap() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 64;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  const std::uint64_t descriptors = limit.rlim_cur == RLIM_INFINITY ? kMaxConnections * 2 + kReservedDescriptors
                                                                    : static_cast<std::uint64_t>(limit.rlim_cur);
  if (descriptors <= kReservedDescriptors + 2) return 1;
  return static_cast<std::size_t>(std::min(kMaxConnections, (descriptors - kReservedDescriptors) / 2));
}

}  // namespace

Server::Server(std::string host_, std::int32_t port_, Handler handler_, std::uint64_t max_request_bytes_)
    : host(std::move(host_)), port(port_), handler(std::move(handler_)), max_request_bytes(max_request_bytes_) {}

Server::~Server() {
  running = false;
  const int fd = listen_fd.exchange(-1);
  if (fd >= 0) ::close(fd);
  // Connection threads use this object to their last step; with every read and send under a
  // deadline they end by themselves once their handler has returned.
  std::unique_lock<std::mutex> lock(connections_mutex_);
  slots_cv_.wait(lock, [this] { return open_connections_ == 0; });
}

std::string Server::escape_json(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void Server::run() {
  const std::size_t cap = max_connections != 0 ? max_connections : connection_cap();
  // Clients beyond the cap wait in the listen queue, and a burst of connections arrives there
  // before they are accepted: a queue as long as the cap keeps them from being dropped (a dropped
  // connection attempt is retried by the client only after a second or more).
  const int backlog = static_cast<int>(std::max<std::size_t>(64, std::min<std::size_t>(cap, SOMAXCONN)));
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  const char* node = (host.empty() || host == "*") ? nullptr : host.c_str();
  const std::string service = std::to_string(port);
  addrinfo* list = nullptr;
  if (::getaddrinfo(node, service.c_str(), &hints, &list) != 0) {
    throw std::runtime_error("getaddrinfo failed for listen address");
  }
  int fd = -1;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, backlog) == 0) break;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(list);
  if (fd < 0) throw std::runtime_error("Could not bind HTTP server");
  listen_fd = fd;
  if (!allow_other_accounts) {
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    own_account_only_ = ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0 &&
                        is_loopback_address(bound);
  }

  running = true;
  // Flushed: with standard output on a pipe or a log file the line would otherwise be lost when
  // the daemon is stopped by a signal, which is how it always ends.
  std::cout << "brastel listening on http://" << host << ":" << port << "\n" << std::flush;

  while (running) {
    if (!reserve_slot(cap, fd)) break;
    const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      release_slot();
      if (!running) break;
      if (errno != EINTR) std::this_thread::sleep_for(kRetryPause);
      continue;
    }
    std::uint64_t id = 0;
    Connection* connection = nullptr;
    {
      std::lock_guard<std::mutex> lock(connections_mutex_);
      id = next_connection_id_++;
      connection = &connections_[id];
      connection->fd = client;
    }
    try {
      start_thread([this, id, connection] {
        handle_connection(*connection);
        finish_connection(id);
      });
    } catch (const std::exception&) {
      // No thread for this connection: drop it and keep serving the others.
      finish_connection(id);
      std::this_thread::sleep_for(kRetryPause);
    }
  }
}

bool Server::reserve_slot(std::size_t cap, int listen) {
  std::unique_lock<std::mutex> lock(connections_mutex_);
  while (open_connections_ >= cap) {
    if (!running) return false;
    if (evicting_ != 0 || eviction_candidate() == nullptr) {
      // Nothing may be evicted now: wait for a connection to end.
      slots_cv_.wait_for(lock, kCapPoll);
      continue;
    }
    // Some connection is still reading its request: make room as soon as a client waits for it.
    lock.unlock();
    pollfd p{listen, POLLIN, 0};
    const bool client_waiting = ::poll(&p, 1, static_cast<int>(kCapPoll.count())) > 0;
    lock.lock();
    if (!client_waiting || open_connections_ < cap || evicting_ != 0) continue;
    Connection* victim = eviction_candidate();
    if (victim == nullptr) continue;  // it went on to be answered meanwhile
    victim->evicted = true;
    ++evicting_;
    // Wakes its thread from its wait for data; that thread closes the descriptor and frees the slot.
    ::shutdown(victim->fd, SHUT_RDWR);
  }
  ++open_connections_;
  return true;
}

Server::Connection* Server::eviction_candidate() {
  // A lingering connection has had its answer: closing it costs the least.
  Connection* head_reader = nullptr;
  Connection* body_reader = nullptr;
  for (auto& [id, connection] : connections_) {
    if (connection.evicted) continue;
    if (connection.phase == Phase::kLingering) return &connection;
    if (connection.phase == Phase::kHead && head_reader == nullptr) head_reader = &connection;
    if (connection.phase == Phase::kBody && body_reader == nullptr) body_reader = &connection;
  }
  return head_reader != nullptr ? head_reader : body_reader;
}

void Server::enter_phase(Connection& connection, Phase next) {
  std::lock_guard<std::mutex> lock(connections_mutex_);
  if (connection.evicted) throw Evicted{};
  connection.phase = next;
}

void Server::finish_connection(std::uint64_t id) {
  // Notified under the lock: once it is released the destructor may proceed and free the cv.
  std::lock_guard<std::mutex> lock(connections_mutex_);
  const auto it = connections_.find(id);
  if (it->second.evicted) --evicting_;
  ::close(it->second.fd);
  connections_.erase(it);
  --open_connections_;
  slots_cv_.notify_all();  // the accept loop or the destructor
}

void Server::release_slot() {
  std::lock_guard<std::mutex> lock(connections_mutex_);
  --open_connections_;
  slots_cv_.notify_all();
}

void Server::start_thread(std::function<void()> work) { std::thread(std::move(work)).detach(); }

namespace {

// Looks for the empty line that ends a request head, from `from` on. Returns where the head's
// "\r\n\r\n" starts, or npos while the end has not arrived (`from` then says where to look
// again). An empty line in bare-LF form, or after a line that ends in a bare LF, ends the head as
// well: the client waits for an answer, and waiting for a CRLF pair that will never come would
// only answer it at the head's deadline. Such a head is refused.
std::size_t find_head_end(const std::string& buffer, std::size_t& from) {
  for (std::size_t lf = buffer.find('\n', from); lf != std::string::npos; lf = buffer.find('\n', lf + 1)) {
    from = lf;
    if (lf + 1 >= buffer.size()) return std::string::npos;
    const char next = buffer[lf + 1];
    if (next == '\n') throw std::runtime_error("Request head lines must end with CRLF");
    if (next != '\r') continue;
    if (lf + 2 >= buffer.size()) return std::string::npos;
    if (buffer[lf + 2] != '\n') continue;
    if (lf == 0 || buffer[lf - 1] != '\r') throw std::runtime_error("Request head lines must end with CRLF");
    return lf - 1;
  }
  from = buffer.size();
  return std::string::npos;
}

// A Content-Length value: decimal digits and nothing else, so that no reader in front of the
// daemon can take another length from it than the daemon does.
std::uint64_t parse_content_length(std::string_view value) {
  if (value.empty()) throw std::runtime_error("Invalid Content-Length");
  for (const char c : value) {
    if (c < '0' || c > '9') throw std::runtime_error("Invalid Content-Length");
  }
  return parse_u64_prefix(value);
}

}  // namespace

Request Server::read_request(Connection& connection, std::uint64_t body_limit, Unread& unread) {
  const int fd = connection.fd;
  const Clock::time_point head_deadline = Clock::now() + head_timeout;
  std::string buffer;
  std::size_t header_end = std::string::npos;
  std::size_t searched = 0;  // resume the search where the previous one could not decide
  while (true) {
    header_end = find_head_end(buffer, searched);
    if (header_end != std::string::npos) break;
    if (buffer.size() > kMaxHeaderBytes) throw std::runtime_error("HTTP headers too large");
    receive_more(fd, connection.evicted, buffer, head_deadline, "Timed out while reading headers",
                 "Connection closed while reading headers");
  }

  Request request;
  const std::string_view block(buffer.data(), header_end);
  bool first = true;
  bool http10 = false;
  for (std::size_t start = 0; start < block.size();) {
    std::size_t lf = block.find('\n', start);
    if (lf == std::string_view::npos) lf = block.size();
    std::string_view line = block.substr(start, lf - start);
    start = lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      std::string_view tokens[3];
      std::size_t count = 0;
      for (std::size_t i = 0; i < line.size() && count < 3;) {
        while (i < line.size() && is_space(line[i])) ++i;
        const std::size_t token_start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        if (i > token_start) tokens[count++] = line.substr(token_start, i - token_start);
      }
      if (count < 3) throw std::runtime_error("Malformed request line");
      if (tokens[2].substr(0, 5) != "HTTP/") throw std::runtime_error("Unsupported protocol");
      request.method = std::string(tokens[0]);
      request.target = std::string(tokens[1]);
      http10 = tokens[2] == "HTTP/1.0";
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = to_lower(trim(line.substr(0, colon)));
    std::string value = trim(line.substr(colon + 1));
    // Framing is read strictly: where two readings of the request's length are possible, a proxy
    // in front may take the other one and smuggle a second request past it.
    if (name == "content-length") {
      const auto earlier = request.headers.find(name);
      if (earlier != request.headers.end() && earlier->second != value) {
        throw std::runtime_error("Conflicting Content-Length headers");
      }
    }
    request.headers[std::move(name)] = std::move(value);
  }
  if (first) throw std::runtime_error("Missing request line");

  const auto cl = request.headers.find("content-length");
  if (request.headers.count("transfer-encoding") != 0) {
    if (cl != request.headers.end()) throw std::runtime_error("Content-Length together with Transfer-Encoding");
    // A transfer-coded (chunked) body is not read: its raw bytes are no JSON.
    unread = Unread::kLengthRequired;
    enter_phase(connection, Phase::kAnswering);
    return request;
  }
  std::uint64_t length = 0;
  if (cl != request.headers.end()) length = parse_content_length(cl->second);
  if (length > body_limit) {
    unread = Unread::kTooLarge;
    enter_phase(connection, Phase::kAnswering);
    return request;
  }
  enter_phase(connection, Phase::kBody);
  // The body goes straight into its own string, sized once from the declared length (with room
  // for the last read, which may bring bytes past the body) and never copied: grown as it
  // arrived, a large body was copied into a new block at each doubling, each one mapped afresh and
  // touched page by page. Pages of the reservation become resident only as bytes arrive.
  const Clock::time_point body_deadline = Clock::now() + body_timeout;
  const std::size_t size = static_cast<std::size_t>(length);
  std::string& body = request.body;
  const std::size_t body_start = header_end + 4;
  const std::size_t arrived = std::min(size, buffer.size() - body_start);
  if (arrived < size) body.reserve(size + kReadSize);
  body.assign(buffer, body_start, arrived);
  buffer = std::string();
  // A client that asked whether to send its body waits for the answer before it does (some wait a
  // second and then send it anyway): the head was acceptable, so it is told to go on.
  const auto expect = request.headers.find("expect");
  if (body.size() < size && !http10 && expect != request.headers.end() && to_lower(expect->second) == "100-continue") {
    send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n", body_deadline);
  }
  while (body.size() < size) {
    // Bytes past the body (which the client may send) are dropped below.
    receive_more(fd, connection.evicted, body, body_deadline, "Timed out while reading body",
                 "Connection closed while reading body");
  }
  body.resize(size);
  enter_phase(connection, Phase::kAnswering);
  return request;
}

bool Server::own_account(int fd) {
  const std::optional<uid_t> owner = peer_owner(fd);
  const uid_t self = ::geteuid();
  const Clock::time_point now = Clock::now();
  std::string lines;
  const bool own = owner && (*owner == self || *owner == 0);
  if (own) {
    lines = refusals_.ended(now);
  } else {
    const std::string account = owner ? "uid " + std::to_string(*owner) : std::string("an unknown account");
    lines = refusals_.refused(
        account,
        [&] {
          return "brastel: refused the connection from " + describe_peer(fd) + " of " + account +
                 ": on a loopback address only uid " + std::to_string(self) +
                 " and root are served (allow_other_accounts=true serves every account)\n";
        },
        now);
  }
  // One write, so that lines of concurrent refusals do not mix.
  if (!lines.empty()) std::cerr << lines << std::flush;
  return own;
}

void Server::drain_until_closed(Connection& connection) {
  {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    // One that failed while reading its request may have been closed to make room meanwhile.
    if (connection.evicted) return;
    connection.phase = Phase::kLingering;
  }
  const int fd = connection.fd;
  ::shutdown(fd, SHUT_WR);
  const Clock::time_point deadline = Clock::now() + linger_timeout;
  std::uint64_t dropped = 0;
  char chunk[kReadSize];
  // An eviction's shutdown ends the wait: the read then returns 0.
  while (dropped < linger_bytes && wait_ready(fd, POLLIN, deadline) == Wait::ready) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return;
    dropped += static_cast<std::uint64_t>(n);
  }
}

void Server::handle_connection(Connection& connection) {
  // Asked before the request is read, while the client's socket is still open: once its owner
  // closes it the kernel no longer says whose it was. Only the head of a refused request is read
  // (its body is left unread, as for one too large), so that another account can make the daemon
  // neither hold its body nor wait for it.
  const bool refused = own_account_only_ && !own_account(connection.fd);
  const auto forbidden = [] {
    Response refusal;
    refusal.status = 403;
    refusal.body =
        "{\"error\":\"forbidden\",\"detail\":\"Only connections of the account that runs brastel are served on "
        "this address\"}";
    return refusal;
  };
  Response response;
  bool read_whole = false;  // the request was read to its end
  try {
    Unread unread = Unread::kNone;
    Request request = read_request(connection, refused ? 0 : max_request_bytes, unread);
    read_whole = unread == Unread::kNone;
    if (refused) {
      // Not handled: answered below.
    } else if (unread == Unread::kTooLarge) {
      response.status = 413;
      response.body = "{\"error\":\"payload_too_large\"}";
    } else if (unread == Unread::kLengthRequired) {
      response.status = 411;
      response.body =
          "{\"error\":\"length_required\",\"detail\":\"Send the request body with Content-Length; transfer-coded "
          "bodies are not read\"}";
    } else {
      response = handler(request);
    }
  } catch (const Evicted&) {
    return;  // closed to make room for another client: no reply
  } catch (const std::exception& e) {
    response = Response{};
    response.status = 400;
    response.body = "{\"error\":\"bad_request\",\"detail\":\"" + escape_json(json::valid_utf8(e.what())) + "\"}";
  } catch (...) {
    response = Response{};
    response.status = 400;
    response.body = "{\"error\":\"bad_request\",\"detail\":\"Unknown error\"}";
  }
  // A refused client learns nothing more, not even what was wrong with its request.
  if (refused) response = forbidden();
  // A connection evicted while its error reply was being prepared is not answered either.
  if (connection.evicted) return;
  try {
    send_all(connection.fd, serialize_response(response), Clock::now() + send_timeout);
  } catch (...) {
    // Nothing can be reported on a connection whose reply cannot even be built.
  }
  // Closed at once when nothing more is to come: a request read to its end, and no bytes after
  // it (a client may send more than it declared).
  char next;
  if (read_whole && ::recv(connection.fd, &next, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return;
  drain_until_closed(connection);
}

}  // namespace brastel::http
