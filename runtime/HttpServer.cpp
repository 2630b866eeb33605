#include "runtime/HttpServer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>

#include "runtime/Tick.h"

namespace {

// A request or reply of this many bytes counts as large: the allocator may keep what it took in
// the heap of the connection's thread, where it stays until it is trimmed.
constexpr uint64_t kLargeRequestBytes = 256 << 10;
// How long no large request must have ended before the allocator is trimmed: long enough that a
// client sending one after another pays nothing for it, short enough that memory follows the work.
constexpr uint64_t kQuietBeforeReleaseMs = 250;
// While large requests go on without a pause, what the ended ones freed is still given back this
// often: one trim a second costs a busy server next to nothing.
constexpr uint64_t kLongestHoldMs = 1000;

// One parsed request head, or the status the server answers on its own.
struct THead {
  int errorStatus = 0;
  bool chunked = false;
  bool hasLength = false;
  uint64_t length = 0;
};

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!IsTokenChar(c)) return false;
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A "name: value" line: a token before the colon, and no control byte but tab in the value.
bool IsHeaderField(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return false;
  for (unsigned char c : line.substr(colon + 1))
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

bool HasToken(std::string_view list, std::string_view token) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    if (AsciiEqualsIgnoreCase(TrimBlanks(list.substr(start, comma - start)), token)) return true;
    start = comma + 1;
  }
  return false;
}

// Parses the head (request line and header lines, without the blank line that ends it).
THead ParseHead(std::string_view text, THttpRequest& req) {
  THead head;
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  if (lines.empty()) {
    head.errorStatus = 400;
    return head;
  }
  const std::string_view first = lines[0];
  const size_t sp1 = first.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : first.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos ||
      first.find(' ', sp2 + 1) != std::string_view::npos) {
    head.errorStatus = 400;
    return head;
  }
  req.method = std::string(first.substr(0, sp1));
  req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  req.version = std::string(first.substr(sp2 + 1));
  if (!IsToken(req.method) || req.target.empty()) {
    head.errorStatus = 400;
    return head;
  }
  for (unsigned char c : req.target)
    if (c <= 0x20 || c == 0x7F) {
      head.errorStatus = 400;
      return head;
    }
  if (req.version != "HTTP/1.1" && req.version != "HTTP/1.0") {
    head.errorStatus = req.version.rfind("HTTP/", 0) == 0 ? 505 : 400;
    return head;
  }
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
      head.errorStatus = 400;  // also folded continuation lines, which start with a blank
      return head;
    }
    const std::string_view value = TrimBlanks(line.substr(colon + 1));
    for (unsigned char c : value)
      if ((c < 0x20 && c != '\t') || c == 0x7F) {
        head.errorStatus = 400;  // a bare CR or another control byte could forge log lines
        return head;
      }
    req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  // The transfer codings, in the order applied, over all Transfer-Encoding lines.
  std::vector<std::string_view> codings;
  bool hasCodings = false;
  for (const auto& [name, value] : req.headers) {
    if (AsciiEqualsIgnoreCase(name, "Transfer-Encoding")) {
      hasCodings = true;
      std::string_view list = value;
      for (size_t comma; !list.empty(); list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1)) {
        comma = list.find(',');
        codings.push_back(TrimBlanks(list.substr(0, comma)));
      }
    }
    if (!AsciiEqualsIgnoreCase(name, "Content-Length")) continue;
    if (value.empty() || value.size() > 19 || value.find_first_not_of("0123456789") != std::string::npos) {
      head.errorStatus = 400;
      return head;
    }
    const uint64_t n = std::stoull(value);
    if (head.hasLength && n != head.length) {
      head.errorStatus = 400;
      return head;
    }
    head.hasLength = true;
    head.length = n;
  }
  if (!hasCodings) return head;
  // A length from both headers could be read two ways (one of them a smuggled request), and an
  // HTTP/1.0 peer knows no transfer codings; a body whose last coding is not chunked has no end.
  if (head.hasLength || req.version == "HTTP/1.0" || codings.empty() ||
      !AsciiEqualsIgnoreCase(codings.back(), "chunked")) {
    head.errorStatus = 400;
    return head;
  }
  if (codings.size() > 1) {
    // Only chunked is read here: a compressed body, or chunked twice, is not decoded.
    head.errorStatus = std::all_of(codings.begin(), codings.end(), [](std::string_view c) { return IsToken(c); })
                           ? 501
                           : 400;
    return head;
  }
  head.chunked = true;
  return head;
}

// Milliseconds left until the deadline, at most INT_MAX; 0 once it has passed.
int MsUntil(uint64_t deadlineMs) {
  const uint64_t now = TickMs();
  if (now >= deadlineMs) return 0;
  return static_cast<int>(std::min<uint64_t>(deadlineMs - now, INT_MAX));
}

class TConnection {
 public:
  explicit TConnection(int fd) : fd_(fd) {}

  // Receives more bytes into the buffer, waiting up to timeoutMs; false on end of stream, error or
  // time-out.
  bool ReadMore(int timeoutMs) {
    if (!WaitReadable(timeoutMs)) return false;
    char chunk[16384];
    ssize_t n;
    do {
      n = ::recv(fd_, chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }

  // Receives up to `max` more bytes straight onto the end of `out` (a body sized beforehand),
  // waiting up to timeoutMs; false on end of stream, error or time-out. Bytes beyond `max` (a next
  // request's) stay in the socket.
  bool ReadInto(std::string& out, size_t max, int timeoutMs) {
    if (max == 0 || !WaitReadable(timeoutMs)) return false;
    char chunk[65536];
    ssize_t n;
    do {
      n = ::recv(fd_, chunk, std::min(max, sizeof chunk), 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    out.append(chunk, static_cast<size_t>(n));
    return true;
  }

  // more: further data follows at once (the head before its body), so no short segment is sent.
  bool SendAll(std::string_view data, bool more = false) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | (more ? MSG_MORE : 0));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Gives back the room a large request left in the buffer, keeping what has arrived of the next
  // one: an idle keep-alive connection holds a few kilobytes, not its largest request.
  void ReleaseSpare() {
    if (buffer.capacity() > kKeptBufferBytes) std::string(buffer).swap(buffer);
  }

  std::string buffer;

 private:
  // Waits up to timeoutMs for bytes to read; false on time-out or error.
  bool WaitReadable(int timeoutMs) const {
    if (timeoutMs <= 0) return false;
    pollfd pfd{fd_, POLLIN, 0};
    int r;
    do {
      r = ::poll(&pfd, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    return r > 0;
  }

  static constexpr size_t kKeptBufferBytes = 65536;
  int fd_;
};

// Position just past the blank line ending the head, and the head's length; npos when incomplete.
size_t FindHeadEnd(const std::string& buf, size_t& headLength) {
  const size_t crlf = buf.find("\r\n\r\n");
  const size_t lf = buf.find("\n\n");
  if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) {
    headLength = crlf;
    return crlf + 4;
  }
  if (lf != std::string::npos) {
    headLength = lf;
    return lf + 2;
  }
  return std::string::npos;
}

// Reads a chunked body (the bytes after the head) and returns it decoded; extensions and trailer
// fields are read past. Raises EHttpBodyTooLarge before receiving a chunk that would take the body
// past maxBytes, EHttpBadRequest for a malformed chunk, and EHttpConnection when the peer goes away
// or does not send at the minimum rate (bytesPerSecond, after the head time).
std::string ReadChunkedBody(TConnection& conn, uint64_t maxBytes, int headTimeoutMs, uint64_t bytesPerSecond,
                            size_t maxHeaderBytes) {
  // The longest chunk-size line, extensions included.
  constexpr size_t kMaxSizeLine = 4096;
  const uint64_t start = TickMs();
  uint64_t received = 0;  // bytes of the framing and data taken from the connection so far
  size_t pos = 0;         // into conn.buffer
  // More bytes, within the head time plus what has arrived at the minimum rate.
  const auto readMore = [&] {
    received += pos;
    conn.buffer.erase(0, pos);
    pos = 0;
    const uint64_t allowanceMs = bytesPerSecond == 0 ? UINT64_MAX / 4
                                                     : received / bytesPerSecond * 1000 +
                                                           received % bytesPerSecond * 1000 / bytesPerSecond;
    const uint64_t deadline = start + static_cast<uint64_t>(headTimeoutMs) + allowanceMs;
    if (!conn.ReadMore(MsUntil(deadline)))
      throw EHttpConnection("connection closed before the whole body arrived");
  };
  // One line without its end (LF, or CRLF).
  const auto readLine = [&](size_t maxLength) {
    size_t lf;
    while ((lf = conn.buffer.find('\n', pos)) == std::string::npos) {
      // (one more byte may be the CR of the line end)
      if (conn.buffer.size() - pos > maxLength + 1) throw EHttpBadRequest("chunk line too long");
      readMore();
    }
    std::string_view line = std::string_view(conn.buffer).substr(pos, lf - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > maxLength) throw EHttpBadRequest("chunk line too long");
    std::string text(line);
    pos = lf + 1;
    return text;
  };
  std::string body;
  for (;;) {
    const std::string line = readLine(kMaxSizeLine);
    // Blanks may stand before an extension, never before the size: a proxy that reads them
    // differently would see other chunks in the same bytes.
    const std::string_view size = TrimBlanks(std::string_view(line).substr(0, line.find(';')));
    if (size.empty() || line.front() == ' ' || line.front() == '\t' || size.size() > 16 ||
        size.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
      throw EHttpBadRequest("malformed chunk size");
    const uint64_t length = std::stoull(std::string(size), nullptr, 16);
    if (length == 0) break;
    if (length > maxBytes - body.size()) throw EHttpBodyTooLarge("chunked body too large");
    // The data is taken as it comes, so the buffer holds no more than one read of it.
    for (uint64_t left = length;;) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(left, conn.buffer.size() - pos));
      body.append(conn.buffer, pos, take);
      pos += take;
      left -= take;
      if (left == 0) break;
      readMore();
    }
    // The data ends in CRLF exactly; a bare LF there is framed otherwise by strict peers.
    while (conn.buffer.size() - pos < 2) readMore();
    if (conn.buffer.compare(pos, 2, "\r\n") != 0) throw EHttpBadRequest("chunk data not followed by CRLF");
    pos += 2;
  }
  // Trailer fields up to the empty line, read and dropped. Each must be a header field: a body
  // whose empty last line is missing would otherwise swallow the next pipelined request as its
  // trailer, and that request would never be answered.
  size_t trailerBytes = 0;
  for (std::string field = readLine(maxHeaderBytes); !field.empty(); field = readLine(maxHeaderBytes)) {
    trailerBytes += field.size();
    if (trailerBytes > maxHeaderBytes) throw EHttpBadRequest("trailer too large");
    if (!IsHeaderField(field)) throw EHttpBadRequest("malformed trailer field");
  }
  conn.buffer.erase(0, pos);
  return body;
}

bool WriteReply(TConnection& conn, const THttpResponse& response, bool headRequest, bool keepAlive,
                bool http10) {
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + HttpReasonPhrase(response.status) + "\r\n";
  for (const auto& [name, value] : response.Headers()) {
    if (AsciiEqualsIgnoreCase(name, "Content-Length") || AsciiEqualsIgnoreCase(name, "Transfer-Encoding") ||
        AsciiEqualsIgnoreCase(name, "Connection"))
      continue;
    out += name + ": " + value + "\r\n";
  }
  const bool noBody = response.status < 200 || response.status == 204 || response.status == 304;
  if (!noBody) out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  if (!keepAlive)
    out += "Connection: close\r\n";
  else if (http10)
    out += "Connection: keep-alive\r\n";
  out += "\r\n";
  // The body is sent from where it is: a reply of many megabytes is not copied behind its head.
  if (noBody || headRequest || response.body.empty()) return conn.SendAll(out);
  return conn.SendAll(out, true) && conn.SendAll(response.body);
}

// The server's own answer: the status and its reason phrase as plain text.
THttpResponse ServerReply(int status) {
  THttpResponse response;
  response.status = status;
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.body = std::string(HttpReasonPhrase(status)) + "\n";
  return response;
}

void WriteServerReply(TConnection& conn, int status) { WriteReply(conn, ServerReply(status), false, false, false); }

}  // namespace

int DefaultMaxConnections() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 512;
  return static_cast<int>(std::clamp<rlim_t>(limit.rlim_cur / 4, 8, 512));
}

THttpServer::THttpServer(THttpServerOptions options, THandler handler)
    : options_(std::move(options)),
      handler_(std::move(handler)),
      refused_("connection", "503",
               [this](const std::string& line) {
                 if (options_.logError) options_.logError(line);
               }),
      maxConnections_(options_.maxConnections > 0 ? options_.maxConnections : DefaultMaxConnections()) {
  // Made here, before any other thread can see the server: StopAccepting may run on any thread
  // (a signal-handling one), and it reads wakePipe_ with nothing else ordering it after Listen.
  if (::pipe2(wakePipe_, O_CLOEXEC) != 0) {
    throw EHttpServer(std::string("cannot create the server: ") + strerror(errno));
  }
  reserveFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

THttpServer::~THttpServer() {
  Stop();
  if (listenFd_ >= 0) ::close(listenFd_);
  for (int fd : wakePipe_)
    if (fd >= 0) ::close(fd);
  if (reserveFd_ >= 0) ::close(reserveFd_);
}

void THttpServer::Listen() {
  const std::string where = options_.address + ":" + std::to_string(options_.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(options_.port);
  const int gai = ::getaddrinfo(options_.address.empty() ? nullptr : options_.address.c_str(), port.c_str(), &hints,
                                &found);
  if (gai != 0) throw EHttpServer("cannot listen on " + where + ": " + gai_strerror(gai));
  std::string error = "no usable address";
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      error = strerror(errno);
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, options_.listenQueue) != 0) {
      error = strerror(errno);
      ::close(fd);
      continue;
    }
    listenFd_ = fd;
    break;
  }
  ::freeaddrinfo(found);
  if (listenFd_ < 0) throw EHttpServer("cannot listen on " + where + ": " + error);
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  if (addr.ss_family == AF_INET)
    port_ = ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  else if (addr.ss_family == AF_INET6)
    port_ = ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
}

void THttpServer::Run() {
  Listen();
  Serve();
}

void THttpServer::Serve() {
  if (listenFd_ < 0) {
    if (stopping_) return;
    throw EHttpServer("the server is not listening");
  }
  while (!stopping_) {
    refused_.Flush(false);
    pollfd pfds[3] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}, {releaseWake_.Fd(), POLLIN, 0}};
    // Refusals not reported yet are reported within a second, also when no client comes after them.
    int waitMs = refused_.Pending() ? 1000 : -1;
    const int releaseMs = ReleaseMemoryWhenQuiet();
    if (releaseMs >= 0) waitMs = waitMs < 0 ? releaseMs : std::min(waitMs, releaseMs);
    const int r = ::poll(pfds, releaseWake_.Fd() >= 0 ? 3 : 2, waitMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (stopping_ || (pfds[1].revents & POLLIN)) break;
    if (pfds[2].revents & POLLIN) releaseWake_.Clear();
    if (!(pfds[0].revents & POLLIN)) continue;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) {
        // The connection would wait in the queue until a descriptor is freed, which may take
        // as long as an idle connection's time-out: it is answered now instead.
        if (!RefuseOnReserve()) {
          // Not even the reserve is left (another thread took what was freed): the client waits
          // for a descriptor, and the log says why.
          const uint64_t now = TickMs();
          if (options_.logError && now - stalledReportMs_ >= 1000) {
            stalledReportMs_ = now;
            options_.logError("cannot accept connections: out of descriptors");
          }
          SleepMs(10);
        }
      } else if (errno == ENOBUFS || errno == ENOMEM) {
        SleepMs(10);
      }
      continue;
    }
    char host[INET6_ADDRSTRLEN] = "";
    int peerPort = 0;
    if (addr.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
      peerPort = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
      peerPort = ntohs(a->sin6_port);
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{options_.ioTimeoutMs / 1000, (options_.ioTimeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!MakeRoomLocked(lock)) {
        lock.unlock();
        Refuse(fd, "every connection is busy");
        continue;
      }
      TConnectionState state;
      state.waitingSinceMs = TickMs();
      connections_[fd] = state;
      ++active_;
    }
    try {
      std::thread([this, fd, peer = std::string(host), peerPort] { ServeConnection(fd, peer, peerPort); }).detach();
    } catch (...) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.erase(fd);
        --active_;
        idle_.notify_all();
      }
      Refuse(fd, "no thread could be started");
    }
  }
  refused_.Flush(true);
  // New connections are refused from here on.
  ::close(listenFd_);
  listenFd_ = -1;
}

void THttpServer::LargeRequestEnded() {
  const uint64_t now = TickMs();
  largeEndedMs_ = now;
  if (!releaseDue_.exchange(true)) {
    releaseDueSinceMs_ = now;
    releaseWake_.Signal();
  }
}

int THttpServer::ReleaseMemoryWhenQuiet() {
  if (!releaseDue_) return -1;
  const uint64_t at =
      std::min(largeEndedMs_ + kQuietBeforeReleaseMs, releaseDueSinceMs_ + kLongestHoldMs);
  const uint64_t now = TickMs();
  // Without a wake-up descriptor the accept thread looks again at this pace.
  if (now < at) return static_cast<int>(std::min<uint64_t>(at - now, kQuietBeforeReleaseMs));
  releaseDue_ = false;
  if (options_.releaseMemory) options_.releaseMemory();
  return -1;
}

bool THttpServer::RefuseOnReserve() {
  const char* why =
      errno == EMFILE ? "out of descriptors (the process's limit)" : "out of descriptors (the system's limit)";
  if (reserveFd_ < 0) {
    // The reserve went at an earlier shortage and could not be taken back yet.
    reserveFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (reserveFd_ < 0) return false;
  }
  ::close(reserveFd_);
  reserveFd_ = -1;
  const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) Refuse(fd, why);
  reserveFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return fd >= 0;
}

void THttpServer::Refuse(int fd, const char* why) {
  // A fresh connection's send buffer takes the short reply whole: the accept thread does not wait.
  TConnection conn(fd);
  WriteServerReply(conn, 503);
  ::close(fd);
  refused_.Add(why);
}

bool THttpServer::MakeRoomLocked(std::unique_lock<std::mutex>& lock) {
  if (active_ - evicting_ < maxConnections_) return true;
  // An evicted thread ends within microseconds; while a few are still on their way out the new
  // connection does not wait for them (a flood of connections would otherwise overflow the listen
  // queue), beyond that it does.
  if (evicting_ >= kMaxEvicting &&
      !idle_.wait_for(lock, std::chrono::seconds(1), [this] { return evicting_ < kMaxEvicting || stopping_; }))
    return false;
  if (stopping_) return false;
  // Evict the connection that has waited longest for a request head.
  int victim = -1;
  uint64_t oldest = UINT64_MAX;
  for (const auto& [fd, state] : connections_) {
    if (state.waitingForHead && !state.evicted && state.waitingSinceMs < oldest) {
      oldest = state.waitingSinceMs;
      victim = fd;
    }
  }
  if (victim < 0) return false;
  connections_[victim].evicted = true;
  ++evicting_;
  ::shutdown(victim, SHUT_RDWR);  // its thread wakes from the read and ends
  return true;
}

bool THttpServer::SetWaitingForHead(int fd, bool waiting) {
  std::lock_guard<std::mutex> lock(mutex_);
  TConnectionState& state = connections_[fd];
  if (state.evicted) return false;
  state.waitingForHead = waiting;
  if (waiting) state.waitingSinceMs = TickMs();
  return true;
}

void THttpServer::ServeConnection(int fd, std::string peerAddress, int peerPort) {
  TConnection conn(fd);
  const uint64_t acceptedMs = TickMs();
  bool firstRequest = true;
  // The last request or its reply was large; reported once both are freed.
  bool large = false;
  try {
    for (;;) {
      if (large) {
        LargeRequestEnded();
        large = false;
      }
      // Read the head. The first one must be complete within the head time from the connection's
      // start; a later one may be preceded by an idle wait, and its time starts with its first byte.
      if (!firstRequest && !SetWaitingForHead(fd, true)) throw EHttpConnection("evicted");
      uint64_t headDeadline = firstRequest ? acceptedMs + static_cast<uint64_t>(options_.headTimeoutMs) : 0;
      firstRequest = false;
      size_t headLength = 0, headEnd;
      for (;;) {
        // Empty lines before a request line are ignored.
        size_t skip = 0;
        while (skip < conn.buffer.size() && (conn.buffer[skip] == '\r' || conn.buffer[skip] == '\n')) ++skip;
        conn.buffer.erase(0, skip);
        headEnd = conn.buffer.empty() ? std::string::npos : FindHeadEnd(conn.buffer, headLength);
        if (headEnd != std::string::npos) break;
        if (conn.buffer.size() > options_.maxHeaderBytes) {
          WriteServerReply(conn, 431);
          throw EHttpConnection("headers too large");
        }
        if (headDeadline == 0 && !conn.buffer.empty())
          headDeadline = TickMs() + static_cast<uint64_t>(options_.headTimeoutMs);
        const int waitMs = headDeadline == 0 ? options_.ioTimeoutMs : MsUntil(headDeadline);
        if (stopping_ || !conn.ReadMore(waitMs)) throw EHttpConnection("closed");
        if (headDeadline == 0) headDeadline = TickMs() + static_cast<uint64_t>(options_.headTimeoutMs);
      }
      if (!SetWaitingForHead(fd, false)) throw EHttpConnection("evicted");
      if (headLength > options_.maxHeaderBytes) {
        WriteServerReply(conn, 431);
        break;
      }
      THttpRequest request;
      request.peerAddress = peerAddress;
      request.peerPort = peerPort;
      const THead head = ParseHead(std::string_view(conn.buffer).substr(0, headLength), request);
      conn.buffer.erase(0, headEnd);
      if (head.errorStatus != 0) {
        WriteServerReply(conn, head.errorStatus);
        break;
      }
      large = head.length >= kLargeRequestBytes;
      const bool http10 = request.version == "HTTP/1.0";
      const bool expectContinue = !http10 && AsciiEqualsIgnoreCase(request.Header("Expect"), "100-continue");
      // Only an end of the stream or an error counts: bytes of a next request may already wait,
      // and they wake nobody (POLLIN is not asked for). StopAccepting shuts the reading side of
      // every connection, which looks the same from here, so once the server stops nothing counts
      // (read after the poll: the flag is set before that shutdown) and only the wake-up is waited
      // for from then on.
      request.SetClientGoneWait([this, fd](int wakeFd, int64_t timeoutMs) {
        const uint64_t deadline = timeoutMs < 0 ? UINT64_MAX : TickMs() + static_cast<uint64_t>(timeoutMs);
        bool watchClient = true;
        for (;;) {
          pollfd pfds[2] = {{wakeFd, POLLIN, 0}, {fd, POLLRDHUP, 0}};
          const int r = ::poll(pfds, watchClient ? 2 : 1, deadline == UINT64_MAX ? -1 : MsUntil(deadline));
          if (r < 0 && errno == EINTR) continue;
          if (r <= 0 || pfds[0].revents != 0) return false;
          if ((pfds[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
          if (!stopping_) return true;
          watchClient = false;
        }
      });
      request.SetBodySource(
          head.length,
          [this, &conn, expectContinue, chunked = head.chunked](uint64_t length) {
            if (expectContinue && conn.buffer.empty() && !conn.SendAll("HTTP/1.1 100 Continue\r\n\r\n"))
              throw EHttpConnection("connection closed");
            const uint64_t rate = options_.minBodyBytesPerSecond;
            if (chunked)
              return ReadChunkedBody(conn, options_.maxChunkedBodyBytes, options_.headTimeoutMs, rate,
                                     options_.maxHeaderBytes);
            // The whole body within the head time plus its length at the minimum rate.
            const uint64_t allowanceMs =
                rate == 0 ? UINT64_MAX / 2 : length / rate * 1000 + length % rate * 1000 / rate;
            const uint64_t deadline = TickMs() + static_cast<uint64_t>(options_.headTimeoutMs) + allowanceMs;
            // The body is sized once, from its declared length, and received into place: grown
            // piece by piece, a large one would be copied at every growth and once more out of
            // the connection's buffer.
            const size_t early = static_cast<size_t>(std::min<uint64_t>(length, conn.buffer.size()));
            std::string body;
            if (early < length) body.reserve(length);
            body.append(conn.buffer, 0, early);
            conn.buffer.erase(0, early);
            while (body.size() < length) {
              if (!conn.ReadInto(body, length - body.size(),
                                 std::min(MsUntil(deadline), rate == 0 ? options_.ioTimeoutMs : INT_MAX)))
                throw EHttpConnection("connection closed before the whole body arrived");
            }
            return body;
          },
          head.chunked);

      THttpResponse response;
      bool keepAlive = http10 ? HasToken(request.Header("Connection"), "keep-alive")
                              : !HasToken(request.Header("Connection"), "close");
      try {
        handler_(request, response);
      } catch (const EHttpBadRequest&) {
        response = ServerReply(400);
        keepAlive = false;
      } catch (const EHttpBodyTooLarge&) {
        response = ServerReply(413);
        keepAlive = false;
      } catch (const EHttpConnection&) {
        throw;
      } catch (...) {
        response = THttpResponse();
        response.status = 500;
        response.SetHeader("Content-Type", "text/plain; charset=utf-8");
        response.body = "Internal Server Error\n";
        keepAlive = false;
      }
      if (!request.BodyReceived() || stopping_ || HasToken(response.Header("Connection"), "close")) keepAlive = false;
      if (response.body.size() >= kLargeRequestBytes ||
          (request.BodyReceived() && request.Body().size() >= kLargeRequestBytes))
        large = true;
      const bool written = WriteReply(conn, response, AsciiEqualsIgnoreCase(request.method, "HEAD"), keepAlive, http10);
      if (response.afterSent) response.afterSent(written);
      if (!keepAlive) break;
      conn.ReleaseSpare();
    }
  } catch (const std::exception&) {
    // The peer went away, stalled or sent a malformed request: drop the connection.
  }
  if (large) LargeRequestEnded();
  // Lingering close: a client still sending a body it was refused must not get a reset that
  // destroys the reply before it has read it, so wait briefly for it to finish or close. A new
  // connection may evict this one first.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    TConnectionState& state = connections_[fd];
    state.waitingForHead = true;
    state.waitingSinceMs = 0;
  }
  ::shutdown(fd, SHUT_WR);
  const uint64_t lingerStart = TickMs();
  size_t discarded = 0;
  char sink[16384];
  while (!stopping_ && discarded < (4u << 20) && TickMs() - lingerStart < 2000) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 200) <= 0) break;
    const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n <= 0) break;
    discarded += static_cast<size_t>(n);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (connections_[fd].evicted) --evicting_;
    connections_.erase(fd);
    ::close(fd);
    --active_;
    idle_.notify_all();
  }
}

void THttpServer::StopAccepting() {
  stopping_ = true;
  if (wakePipe_[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(wakePipe_[1], &byte, 1);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Wakes connections waiting for a request; a reply being written still goes out.
  for (const auto& [fd, state] : connections_) ::shutdown(fd, SHUT_RD);
}

bool THttpServer::WaitForConnections(int64_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (timeoutMs < 0) {
    idle_.wait(lock, [this] { return active_ == 0; });
    return true;
  }
  return idle_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return active_ == 0; });
}

void THttpServer::Stop() {
  StopAccepting();
  WaitForConnections(-1);
}

int THttpServer::ActiveConnections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return active_;
}
