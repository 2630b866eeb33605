/*
 * Runs a loopback HTTP peer on a thread of its own. The constructor opens the listening socket and
 * starts serve(), which takes one connection at a time. For each one it reads until the request is
 * complete or the client goes quiet, stores the raw bytes under the mutex, writes the fixed reply
 * and closes the connection. The destructor stops and joins that thread before closing the
 * listener, and requests() copies the stored list under the same lock.
 */
#include "brastel/tests/scripted_http_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "testsupport/net.h"

namespace brastel_test {

namespace {

// Length of the request once its header block and its Content-Length body are in, else 0.
std::size_t complete_length(const std::string& data) {
  const std::size_t end = data.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  std::size_t length = 0;
  std::string lower = data.substr(0, end);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::size_t cl = lower.find("content-length:");
  // Offset 15 is the length of "content-length:", and strtoull skips the spaces after it. With
  // headers ending at offset 100 and a length of 5, the request is complete at 109 bytes.
  if (cl != std::string::npos) length = std::strtoull(lower.c_str() + cl + 15, nullptr, 10);
  return data.size() >= end + 4 + length ? end + 4 + length : 0;
}

}  // namespace

ScriptedHttpServer::ScriptedHttpServer(std::string reply) : reply_(std::move(reply)) {
  listen_fd_ = ambtest::listen_loopback(port_, 16);
  thread_ = std::thread([this] { serve(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  // The flag must be set before the join, since serve() only leaves its loop once it sees the
  // flag.
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::vector<std::string> ScriptedHttpServer::requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void ScriptedHttpServer::serve() {
  while (!stop_) {
    // The short accept wait lets the loop notice stop_ within about 20 ms.
    const int fd = ambtest::accept_within(listen_fd_, std::chrono::milliseconds(20));
    if (fd < 0) continue;
    std::string data;
    char buffer[16384];
    // Read the request, giving up after about five seconds of silence.
    for (int idle = 0; complete_length(data) == 0 && idle < 250;) {
      pollfd c{fd, POLLIN, 0};
      if (::poll(&c, 1, 20) <= 0) {
        ++idle;
        continue;
      }
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      // A closed or failing peer ends the read, and whatever arrived so far is still recorded and
      // answered.
      if (n <= 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(data);
    }
    ambtest::send_all(fd, reply_);
    ::close(fd);
  }
}

}  // namespace brastel_test
