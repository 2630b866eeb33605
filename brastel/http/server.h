// The daemon's minimal HTTP/1.1 server: one request and one reply per connection, each connection
// on its own detached thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "brastel/http/request.h"
#include "brastel/http/response.h"

namespace brastel::http {

class Server {
 public:
  using Handler = std::function<Response(const Request&)>;

  Server(std::string host, std::int32_t port, Handler handler, std::uint64_t max_request_bytes);
  virtual ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds, writes the listening line to standard output and accepts while `running` is true.
  // Fails with "getaddrinfo failed for listen address" or "Could not bind HTTP server".
  void run();

  // Escaping for the detail of the bad-request body: quote, backslash, LF, CR and tab only.
  static std::string escape_json(std::string_view text);

  std::string host;
  std::int32_t port;
  Handler handler;
  std::uint64_t max_request_bytes;
  std::atomic<bool> running{false};
  std::atomic<int> listen_fd{-1};

 protected:
  // Runs `work` on a new detached thread; throws std::system_error when no thread can be started.
  virtual void start_thread(std::function<void()> work);

 private:
  void handle_connection(int fd);
  Request read_request(int fd, bool& too_large);
};

}  // namespace brastel::http
