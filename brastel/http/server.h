// The daemon's minimal HTTP/1.1 server: one request and one reply per connection, each connection
// on its own detached thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "brastel/http/request.h"
#include "brastel/http/response.h"

namespace brastel::http {

class Server {
 public:
  using Handler = std::function<Response(const Request&)>;

  Server(std::string host, std::int32_t port, Handler handler, std::uint64_t max_request_bytes);
  // Closes the listening socket and waits for the connections still being served to end.
  virtual ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds, writes the listening line to standard output and accepts while `running` is true.
  // Fails with "getaddrinfo failed for listen address" or "Could not bind HTTP server".
  // At most `max_connections` connections are served at once; further clients wait in the listen
  // queue until one ends.
  void run();

  // Escaping for the detail of the bad-request body: quote, backslash, LF, CR and tab only.
  static std::string escape_json(std::string_view text);

  std::string host;
  std::int32_t port;
  Handler handler;
  std::uint64_t max_request_bytes;
  std::atomic<bool> running{false};
  std::atomic<int> listen_fd{-1};

  // A client must send its request head within head_timeout of being accepted and then its body
  // within body_timeout; otherwise it is answered 400 and closed. A reply it does not take within
  // send_timeout is abandoned. Slow or stalled clients therefore cannot hold a connection for ever.
  std::chrono::milliseconds head_timeout{10000};
  std::chrono::milliseconds body_timeout{60000};
  std::chrono::milliseconds send_timeout{60000};
  // Connections served at once; 0 sizes it when `run` starts from the descriptor limit (see
  // connection_cap in server.cpp), so that every connection being handled can still open its
  // connection to an outside service.
  std::size_t max_connections = 0;

 protected:
  // Runs `work` on a new detached thread; throws std::system_error when no thread can be started.
  virtual void start_thread(std::function<void()> work);

 private:
  void handle_connection(int fd);
  Request read_request(int fd, bool& too_large);
  // Waits (briefly, rechecking `running`) until fewer than `cap` connections are open; false once
  // the server stops.
  bool wait_for_slot(std::size_t cap);
  void release_slot();

  std::mutex slots_mutex_;
  std::condition_variable slots_cv_;  // signalled whenever a connection ends
  std::size_t open_connections_ = 0;  // guarded by slots_mutex_
};

}  // namespace brastel::http
