#include "brastel/http/client.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>

#include "brastel/http/descriptor.h"
#include "brastel/http/name_lookup.h"
#include "brastel/http/socket_wait.h"
#include "brastel/http/text.h"

namespace brastel::http {

namespace {

using Clock = std::chrono::steady_clock;

// The first buffer of a reply; a reply of no declared length grows it from there.
constexpr std::uint64_t kFirstReplyBuffer = std::uint64_t{64} << 10;

// The longest single wait poll() can express; longer settings wait this long.
constexpr std::chrono::milliseconds kLongestWait{std::numeric_limits<int>::max()};

Clock::time_point deadline_after(std::chrono::milliseconds span) {
  return Clock::now() + std::clamp(span, std::chrono::milliseconds(0), kLongestWait);
}

// "10 s", or "250 ms" for a span that is not whole seconds.
std::string describe(std::chrono::milliseconds span) {
  if (span.count() % 1000 == 0) return std::to_string(span.count() / 1000) + " s";
  return std::to_string(span.count()) + " ms";
}

// Connects the non-blocking socket to one address by the deadline.
Wait connect_by(int fd, const addrinfo& address, Clock::time_point deadline) {
  if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) return Wait::ready;
  // Interrupted, a non-blocking connect goes on in the background just as one in progress does.
  if (errno != EINPROGRESS && errno != EINTR) return Wait::failed;
  const Wait wait = wait_ready(fd, POLLOUT, deadline);
  if (wait != Wait::ready) return wait;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return Wait::failed;
  return Wait::ready;
}

std::string total_exceeded(std::string_view server, std::chrono::milliseconds total) {
  return std::string(server) + " did not finish its response within " + describe(total);
}

// The deadline of one step of a call: its own span from now, but never past the whole call's.
Clock::time_point step_deadline(std::chrono::milliseconds span, Clock::time_point call_deadline) {
  return std::min(deadline_after(span), call_deadline);
}

// A connected, non-blocking socket. The deadline covers the name lookup and every address tried.
int connect_to(const Url& url, const ClientLimits& limits, Clock::time_point call_deadline, std::string_view server) {
  const Clock::time_point deadline = step_deadline(limits.connect, call_deadline);
  LookupOutcome outcome = LookupOutcome::failed;
  const AddressList list = lookup_by(url.host, std::to_string(url.port), deadline, outcome);
  switch (outcome) {
    case LookupOutcome::found: break;
    case LookupOutcome::timed_out:
      throw std::runtime_error("Could not resolve " + std::string(server) + " host within " +
                               describe(std::min(limits.connect, limits.total)));
    case LookupOutcome::busy:
      throw std::runtime_error("Could not resolve " + std::string(server) + " host: too many name lookups in progress");
    case LookupOutcome::failed: throw std::runtime_error("Could not resolve " + std::string(server) + " host");
  }
  int fd = -1;
  bool timed_out = false;
  for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    const Wait wait = connect_by(fd, *ai, deadline);
    if (wait == Wait::ready) break;
    ::close(fd);
    fd = -1;
    if (wait == Wait::timed_out) {
      timed_out = true;
      break;
    }
  }
  if (fd < 0 && timed_out && Clock::now() >= call_deadline) {
    throw std::runtime_error(total_exceeded(server, limits.total));
  }
  if (fd < 0 && timed_out) {
    throw std::runtime_error("Could not connect to " + std::string(server) + " within " + describe(limits.connect));
  }
  if (fd < 0) throw std::runtime_error("Could not connect to " + std::string(server));
  return fd;
}

std::string request_target(const Url& url, const std::string& path) {
  std::string target = url.base_path;
  if (!target.empty() && target.back() == '/' && !path.empty() && path.front() == '/') target.pop_back();
  target += path;
  if (target.empty()) target = "/";
  return target;
}

// The body length a reply head declares, when it declares one that counts: a chunked reply's
// Content-Length is ignored, and a malformed one is left for the full parse to report.
std::optional<std::uint64_t> declared_length(std::string_view head) {
  std::optional<std::uint64_t> length;
  bool chunked = false;
  for (std::size_t start = head.find('\n'); start != std::string_view::npos && start < head.size();) {
    ++start;
    std::size_t end = head.find('\n', start);
    const std::string_view line = head.substr(start, end == std::string_view::npos ? end : end - start);
    start = end;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = to_lower(trim(line.substr(0, colon)));
    if (name == "transfer-encoding") {
      chunked = to_lower(line.substr(colon + 1)).find("chunked") != std::string::npos;
    } else if (name == "content-length") {
      try {
        length = parse_u64_prefix(trim(line.substr(colon + 1)));
      } catch (const std::exception&) {
        length.reset();
      }
    }
  }
  if (chunked) return std::nullopt;
  return length;
}

// Decodes a chunked body in place: each chunk's bytes move forward over the size lines before them.
void decode_chunked_in_place(std::string& data) {
  std::size_t pos = 0;  // where the next size line starts
  std::size_t out = 0;  // where the next decoded byte goes; never past pos
  while (true) {
    const std::string_view raw(data);
    const std::size_t eol = raw.find("\r\n", pos);
    if (eol == std::string_view::npos) throw std::runtime_error("Malformed chunked response");
    std::string_view line = raw.substr(pos, eol - pos);
    const std::size_t semicolon = line.find(';');
    if (semicolon != std::string_view::npos) line = line.substr(0, semicolon);
    std::size_t i = 0;
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t first_digit = i;
    std::uint64_t size = 0;
    for (; i < line.size(); ++i) {
      const char c = line[i];
      int digit;
      if (c >= '0' && c <= '9') digit = c - '0';
      else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      else break;
      if (size > (std::numeric_limits<std::uint64_t>::max() >> 4)) throw std::runtime_error("Malformed chunk size");
      size = (size << 4) | static_cast<std::uint64_t>(digit);
    }
    if (i == first_digit) throw std::runtime_error("Malformed chunk size");
    if (size == 0) {
      data.resize(out);
      return;
    }
    const std::size_t start = eol + 2;
    // Compared as "what is left" so a huge size cannot wrap around.
    const std::size_t left = raw.size() - start;
    if (left < 2 || size > left - 2) throw std::runtime_error("Truncated chunked response");
    pos = start + static_cast<std::size_t>(size);
    if (raw[pos] != '\r' || raw[pos + 1] != '\n') throw std::runtime_error("Malformed chunk terminator");
    std::memmove(data.data() + out, data.data() + start, static_cast<std::size_t>(size));
    out += static_cast<std::size_t>(size);
    pos += 2;
  }
}

}  // namespace

std::string decode_chunked(std::string_view raw) {
  std::string data(raw);
  decode_chunked_in_place(data);
  return data;
}

ClientResponse parse_client_response(std::string raw, std::string_view server) {
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) throw std::runtime_error("Malformed " + std::string(server) + " HTTP response");
  const std::string_view block = std::string_view(raw).substr(0, end);

  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < block.size();) {
    std::size_t lf = block.find('\n', start);
    if (lf == std::string_view::npos) lf = block.size();
    std::string_view line = block.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = lf + 1;
  }
  if (lines.empty()) throw std::runtime_error("Missing HTTP status line");

  ClientResponse response;
  {
    // Two blank-separated tokens: the version (not checked) and the status.
    const std::string_view status_line = lines[0];
    std::size_t i = 0;
    while (i < status_line.size() && is_space(status_line[i])) ++i;
    while (i < status_line.size() && !is_space(status_line[i])) ++i;
    std::int64_t status = 0;
    try {
      // An empty version token leaves nothing for the status.
      if (i == 0 || trim(status_line.substr(0, i)).empty()) throw std::invalid_argument("no version");
      status = parse_i64_prefix(status_line.substr(i));
    } catch (const std::exception&) {
      throw std::runtime_error("Malformed HTTP status line");
    }
    if (status < 1 || status > std::numeric_limits<std::int32_t>::max()) {
      throw std::runtime_error("Malformed HTTP status line");
    }
    response.status = static_cast<std::int32_t>(status);
  }
  for (std::size_t n = 1; n < lines.size(); ++n) {
    const std::size_t colon = lines[n].find(':');
    if (colon == std::string_view::npos) continue;
    response.headers[to_lower(trim(lines[n].substr(0, colon)))] = trim(lines[n].substr(colon + 1));
  }

  // The body is what follows the head, in the same buffer.
  raw.erase(0, end + 4);
  const auto te = response.headers.find("transfer-encoding");
  const auto cl = response.headers.find("content-length");
  if (te != response.headers.end() && to_lower(te->second).find("chunked") != std::string::npos) {
    decode_chunked_in_place(raw);
  } else if (cl != response.headers.end()) {
    const std::uint64_t length = parse_u64_prefix(cl->second);
    if (raw.size() < length) throw std::runtime_error("Truncated HTTP response body");
    raw.resize(static_cast<std::size_t>(length));
  }
  response.body = std::move(raw);
  return response;
}

ClientResponse post_json(const Url& url, const std::string& path, const std::string& body,
                         const HeaderList& headers, const ClientLimits& limits, std::string_view server) {
  const Clock::time_point call_deadline = deadline_after(limits.total);
  std::string request = "POST " + request_target(url, path) + " HTTP/1.1\r\n";
  request += "Host: ";
  request += url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  request += ":" + std::to_string(url.port) + "\r\n";
  request += "Content-Type: application/json\r\n";
  request += "Accept: application/json\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "Connection: close\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  request += "\r\n";
  request += body;

  // Declared before the buffer it pays for, so that it ends after the buffer is freed.
  ReplyBudget::Lease memory(limits.budget);
  std::string received;
  {
    Descriptor socket(connect_to(url, limits, call_deadline, server));
    std::size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n = ::send(socket.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        const Wait wait = wait_ready(socket.fd(), POLLOUT, step_deadline(limits.silence, call_deadline));
        if (wait == Wait::ready) continue;
        if (wait == Wait::timed_out && Clock::now() >= call_deadline) {
          throw std::runtime_error(total_exceeded(server, limits.total));
        }
        if (wait == Wait::timed_out) {
          throw std::runtime_error(std::string(server) + " accepted no request bytes for " + describe(limits.silence));
        }
      }
      throw std::runtime_error("Failed to write " + std::string(server) + " request");
    }
    const auto too_large = [&] {
      return std::runtime_error(std::string(server) + " response larger than " +
                                std::to_string(limits.max_response_bytes) + " bytes");
    };
    // Bytes the reply may still take once `used` of it are counted.
    const std::uint64_t cap = limits.max_response_bytes;
    const auto room = [cap](std::uint64_t used) { return cap - std::min(used, cap); };
    // Makes room in the buffer for `needed` bytes in all (never more than the cap). A reply that
    // declared its length gets that size at once; one that did not grows by a quarter, so that
    // its buffer is never much larger than its bytes. What the budget is charged is the buffer
    // kept: the old one lives on only while its bytes are copied, and counting it as well would
    // refuse replies that fit.
    const auto make_room = [&](std::uint64_t needed) {
      const std::uint64_t capacity = received.capacity();
      if (needed <= capacity) return;
      const std::uint64_t next =
          std::min(std::max({needed, capacity + capacity / 4, kFirstReplyBuffer}), std::max(needed, cap));
      if (!memory.resize(next)) {
        throw ReplyBudgetExceeded(std::string(server) + " reply not read: replies being read already hold the " +
                                  std::to_string(limits.budget->limit()) +
                                  " bytes they may hold at once; retry later");
      }
      {
        // reserve() on the buffer itself may double it past the cap; a fresh one gets what it asks.
        std::string bigger;
        bigger.reserve(static_cast<std::size_t>(next));
        bigger.append(received);
        received.swap(bigger);
      }
      memory.resize(received.capacity());
    };
    char buffer[16384];
    std::size_t head_end = std::string::npos;
    std::size_t searched = 0;  // the head's end is looked for from here on
    while (true) {
      // A server that keeps sending, however slowly, is stopped here.
      if (Clock::now() >= call_deadline) throw std::runtime_error(total_exceeded(server, limits.total));
      const ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
      if (n > 0) {
        if (static_cast<std::uint64_t>(n) > room(received.size())) throw too_large();
        make_room(received.size() + static_cast<std::uint64_t>(n));
        received.append(buffer, static_cast<std::size_t>(n));
        if (head_end == std::string::npos && received.size() >= 4) {
          head_end = received.find("\r\n\r\n", searched);
          searched = received.size() - 3;
          if (head_end != std::string::npos) {
            // A reply that says it is too large fails before any more of it is read.
            const std::uint64_t head = head_end + 4;
            const std::optional<std::uint64_t> length = declared_length(std::string_view(received).substr(0, head_end));
            if (length && *length > room(head)) throw too_large();
            if (length) make_room(head + *length);
          }
        }
        continue;
      }
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        const Wait wait = wait_ready(socket.fd(), POLLIN, step_deadline(limits.silence, call_deadline));
        if (wait == Wait::ready) continue;
        if (wait == Wait::timed_out && Clock::now() >= call_deadline) {
          throw std::runtime_error(total_exceeded(server, limits.total));
        }
        if (wait == Wait::timed_out) {
          throw std::runtime_error(std::string(server) + " sent no response bytes for " + describe(limits.silence));
        }
      }
      throw std::runtime_error("Failed to read " + std::string(server) + " response");
    }
  }
  ClientResponse response = parse_client_response(std::move(received), server);
  response.memory = std::move(memory);
  return response;
}

Transport post_json_transport(ClientLimits limits, std::string server) {
  return [limits, server = std::move(server)](const Url& url, const std::string& path, const std::string& body,
                                              const HeaderList& headers) {
    return post_json(url, path, body, headers, limits, server);
  };
}

}  // namespace brastel::http
