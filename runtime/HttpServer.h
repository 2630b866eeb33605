// A small threaded HTTP/1.1 server: one thread per connection, keep-alive, Content-Length bodies.
//
// The handler sees every request with its raw target and its headers before the body is read; it
// reads the body through THttpRequest::Body() only when it wants it, so a request can be refused
// on its headers alone (a connection whose body was not read is closed after the reply). Framing
// errors are answered by the server itself: 400 for a malformed request, 411 for a chunked body,
// 431 for headers beyond the limit; a handler that raises gets a plain 500. The server adds
// Content-Length (except on 1xx, 204 and 304) and "Connection: close" when it closes.
// Every socket is close-on-exec, so child processes never inherit the listener or a connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "runtime/HttpMessage.h"

// Binding or listening failed.
class EHttpServer : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct THttpServerOptions {
  std::string address = "127.0.0.1";  // numeric address or host name to bind
  uint16_t port = 0;                   // 0: any free port (see THttpServer::Port)
  int listenQueue = 32;
  // How long a connection may take to send a request's headers or body, and how long an idle
  // keep-alive connection is kept.
  int ioTimeoutMs = 60000;
  size_t maxHeaderBytes = 65536;
};

class THttpServer {
 public:
  using THandler = std::function<void(THttpRequest&, THttpResponse&)>;

  THttpServer(THttpServerOptions options, THandler handler);
  // Stops the server and waits for every connection thread.
  ~THttpServer();
  THttpServer(const THttpServer&) = delete;
  THttpServer& operator=(const THttpServer&) = delete;

  // Binds and listens; raises EHttpServer ("cannot listen on 127.0.0.1:8765: Address already in use").
  void Listen();
  // The port actually bound (after Listen).
  uint16_t Port() const { return port_; }
  // Accepts connections until Stop is called; each is served on its own thread.
  void Serve();
  // Listen, then Serve.
  void Run();

  // Stops accepting, ends the waiting of idle connections and makes Serve return. In-flight
  // handlers run on and may still send their reply. May be called from any thread, also a
  // signal-handling one, and more than once.
  void StopAccepting();
  // Waits up to timeoutMs (negative: without limit) for every connection thread to end.
  bool WaitForConnections(int64_t timeoutMs);
  // StopAccepting, then wait for every connection thread.
  void Stop();

  // Number of connection threads currently running.
  int ActiveConnections() const;

 private:
  void ServeConnection(int fd, std::string peerAddress, int peerPort);

  THttpServerOptions options_;
  THandler handler_;
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};

  // Guards connections_ and active_ (idle_ waits on it). Held only for those updates and the
  // shutdown of the open connections, never while a handler runs.
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::set<int> connections_;
  int active_ = 0;
};
