// A small threaded HTTP/1.1 server: one thread per connection, keep-alive, Content-Length and
// chunked request bodies.
//
// The handler sees every request with its raw target and its headers before the body is read; it
// reads the body through THttpRequest::Body() only when it wants it, so a request can be refused
// on its headers alone (a connection whose body was not read is closed after the reply). Framing
// errors are answered by the server itself: 400 for a malformed request or chunk (and for
// Content-Length beside Transfer-Encoding), 501 for a transfer coding other than chunked, 413 for
// a chunked body beyond its cap, 431 for headers beyond the limit; a handler that raises gets a
// plain 500. The server adds Content-Length (except on 1xx, 204 and 304) and "Connection: close"
// when it closes.
// Every socket is close-on-exec, so child processes never inherit the listener or a connection.
//
// Slow or idle clients cannot pin the server: a request head must arrive whole within a fixed time
// and a body at a minimum rate, and the number of connection threads is capped. A connection beyond
// the cap takes the place of the one that has waited longest for a request head (an idle keep-alive
// connection or a slow sender); when every connection is running a handler it is answered 503 and
// closed. When the process runs out of descriptors, a waiting connection is taken on a descriptor
// kept in reserve for it and answered 503 at once, rather than left in the listen queue.
//
// What large requests and replies took goes back to the system once no large one has ended for a
// moment, and at least once a second while they go on (the accept thread trims the allocator): a
// server busy with large requests keeps its memory for the next one and pays nothing per request,
// an idle one holds no memory of them.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <map>
#include <stdexcept>
#include <string>

#include "runtime/HttpMessage.h"
#include "runtime/MemoryRelease.h"
#include "runtime/RefusalCount.h"
#include "runtime/WakeFd.h"

// Binding or listening failed.
class EHttpServer : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct THttpServerOptions {
  std::string address = "127.0.0.1";  // numeric address or host name to bind
  uint16_t port = 0;                   // 0: any free port (see THttpServer::Port)
  // Connections the system holds until they are accepted. A burst of clients (hundreds of agents
  // calling at once) arrives faster than connection threads start; a connection beyond the queue
  // has its handshake dropped and retried seconds later, so the system's maximum is the default.
  int listenQueue = SOMAXCONN;
  // How long an idle keep-alive connection is kept, and how long one write of a reply may stall.
  int ioTimeoutMs = 60000;
  size_t maxHeaderBytes = 65536;
  // A request head must be complete within this time from the connection's start, or from the
  // first byte after an idle keep-alive wait, however it trickles in.
  int headTimeoutMs = 10000;
  // A body must arrive within headTimeoutMs plus its length at this rate (16 MiB: 266 s); a chunked
  // one within headTimeoutMs plus what has arrived of it at this rate.
  uint64_t minBodyBytesPerSecond = 65536;
  // A chunked body has no declared length to refuse it by: it is received up to this many bytes
  // (a handler then sees its length and may refuse it by its own, lower limit), and beyond them
  // it is answered 413.
  uint64_t maxChunkedBodyBytes = 16u << 20;
  // Connection threads at once (each holds one descriptor); 0 takes DefaultMaxConnections().
  int maxConnections = 0;
  // Told (at most once a second, with a count) when connections are refused: descriptors ran out,
  // no thread could be started, or every connection runs a handler. Called on the accept thread.
  std::function<void(const std::string&)> logError = nullptr;
  // Gives back to the system what large requests and replies freed. Called on the accept thread
  // once no large one has ended for a moment (or a second after the first of a run that goes on),
  // not after each: a client sending one after another keeps the memory for the next.
  std::function<void()> releaseMemory = ReleaseFreeMemory;
};

// A quarter of the process's descriptor limit, at most 512 and at least 8: the tools (pipes of
// process jobs, terminals, gateway children, files) keep the rest. With the usual limit of 1024
// that is 256 connections.
int DefaultMaxConnections();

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

  // Number of connection threads currently running: at most MaxConnections(), and for a moment up
  // to kMaxEvicting more while evicted ones end.
  int ActiveConnections() const;
  // The cap on connection threads in force.
  int MaxConnections() const { return maxConnections_; }

 private:
  // What a connection thread is doing, as seen by the accept loop.
  struct TConnectionState {
    bool waitingForHead = true;  // no handler runs: the connection may be evicted
    bool evicted = false;
    uint64_t waitingSinceMs = 0;
  };

  void ServeConnection(int fd, std::string peerAddress, int peerPort);
  // Makes room for one more connection thread, evicting one if need be; false when every
  // connection runs a handler.
  bool MakeRoomLocked(std::unique_lock<std::mutex>& lock);
  // Marks the connection as waiting for a request head (or not); false once it was evicted.
  bool SetWaitingForHead(int fd, bool waiting);
  // Accepting failed for want of descriptors: the oldest waiting connection is taken on the
  // reserve descriptor and answered 503. False when even that was not possible.
  bool RefuseOnReserve();
  // Answers 503 and closes; counts the refusal for the log.
  void Refuse(int fd, const char* why);
  // Called by a connection thread once a large request (or reply) is over and its memory freed.
  void LargeRequestEnded();
  // On the accept thread: gives back what large requests freed once none has ended for a moment,
  // or once it has waited a second. Returns how long to wait before asking again (-1: nothing is
  // due).
  int ReleaseMemoryWhenQuiet();

  THttpServerOptions options_;
  THandler handler_;
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  // Held open (on /dev/null) so that one descriptor is free when the process has run out of them.
  int reserveFd_ = -1;
  // Refused connections, told to options_.logError at most once a second.
  TRefusalCount refused_;
  // When the accept thread last logged that it is out of descriptors; used by it only.
  uint64_t stalledReportMs_ = 0;
  // When the last large request ended, whether what it freed is yet to be given back and since
  // when: set by connection threads (the one that makes it due wakes the accept thread), cleared by
  // the accept thread before it trims, so that a request ending during a trim is given back by the
  // next one.
  std::atomic<uint64_t> largeEndedMs_{0};
  std::atomic<bool> releaseDue_{false};
  std::atomic<uint64_t> releaseDueSinceMs_{0};
  TWakeFd releaseWake_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};

  int maxConnections_ = 0;
  // Evicted connection threads that may still run beside the cap before a new one waits for them.
  static constexpr int kMaxEvicting = 8;

  // Guards connections_, active_ and evicting_; idle_ is signalled whenever a connection thread ends.
  // Held only for those updates and the shutdown of the open connections, never while a handler runs.
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::map<int, TConnectionState> connections_;
  int active_ = 0;    // connection threads running, evicted ones included
  int evicting_ = 0;  // evicted connection threads not ended yet
};
