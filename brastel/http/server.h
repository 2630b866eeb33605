// The daemon's minimal HTTP/1.1 server: one request and one reply per connection, each connection
// on its own detached thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "brastel/http/refusal_log.h"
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
  // At most `max_connections` connections are open at once. When all are open and another client
  // waits, one is closed to make room: the oldest of those whose answer has been sent and that
  // are only draining what their client still sends (see linger_timeout), else the connection that
  // has waited longest for its request, without a reply (one still sending its head before one
  // sending its body); a connection whose request has been read and is being answered is never
  // closed that way. Only when every open connection is being answered do further clients wait in
  // the listen queue until one ends.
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
  // A request answered before all of it was read (a body too large, transfer-coded or of another
  // account, a malformed head, a client too slow) leaves bytes the client is still sending. Closing
  // a socket with received bytes unread resets the connection, and the reset can destroy the
  // answer before the client has read it, so the client would never learn why it was refused.
  // Such a connection is instead closed only once the client has closed its end, after the answer
  // and a shutdown of the sending side, while what still arrives is read and dropped: for at most
  // linger_timeout and linger_bytes, after which it is closed all the same. A request read to its
  // end, with nothing more sent, is closed at once.
  std::chrono::milliseconds linger_timeout{2000};
  std::uint64_t linger_bytes = std::uint64_t{16} << 20;
  // Connections served at once; 0 sizes it when `run` starts from the descriptor limit (see
  // connection_cap in server.cpp), so that every connection being handled can still open its
  // connection to an outside service.
  std::size_t max_connections = 0;
  // On a loopback listen address the daemon serves only connections whose other end belongs to
  // its own account (or root), since any account on the machine can reach it there; others get 403
  // and a line on standard error (see RefusalLog for how many). Set, this serves every account as
  // on any other address.
  bool allow_other_accounts = false;

 protected:
  // Runs `work` on a new detached thread; throws std::system_error when no thread can be started.
  virtual void start_thread(std::function<void()> work);

 private:
  enum class Phase { kHead, kBody, kAnswering, kLingering };
  // Why a request's body was left unread: longer than allowed, or sent without a length.
  enum class Unread { kNone, kTooLarge, kLengthRequired };
  // One open connection, from its accept until its descriptor is closed.
  struct Connection {
    int fd = -1;
    Phase phase = Phase::kHead;
    // Set (under connections_mutex_) when the connection is closed to make room; read by its own
    // thread without the lock to stop reading.
    std::atomic<bool> evicted{false};
  };

  void handle_connection(Connection& connection);
  // Whether the connection's other end belongs to this process's account or root; logs a refusal
  // as refusals_ allows, and the counts of refusals that it held back.
  bool own_account(int fd);
  // Reads the head and then a body of at most `body_limit` bytes. A longer body, or one sent with
  // Transfer-Encoding instead of Content-Length, is left unread and `unread` says why. Content-Length
  // headers that disagree, or one sent with Transfer-Encoding, fail.
  Request read_request(Connection& connection, std::uint64_t body_limit, Unread& unread);
  // Moves the connection to `next`; throws when it has been evicted meanwhile.
  void enter_phase(Connection& connection, Phase next);
  // After the answer: stops sending, then reads and drops what the client sends until it closes
  // its end, linger_timeout passes, linger_bytes have come or the connection is evicted.
  void drain_until_closed(Connection& connection);
  // Waits until a connection may be accepted and counts it as open; false once the server stops.
  // At the cap, evicts a lingering connection or one still reading its request as soon as a client
  // waits in the listen queue of `listen`.
  bool reserve_slot(std::size_t cap, int listen);
  // Picks the connection to evict: the oldest lingering one, else the oldest one reading its head,
  // else the oldest one reading its body; nullptr when every connection is being answered.
  Connection* eviction_candidate();
  // Forgets the connection, closes its descriptor and frees its slot.
  void finish_connection(std::uint64_t id);
  void release_slot();

  // Lock order: connections_mutex_ is a leaf lock. It is held only for bookkeeping, for closing a
  // finished connection's descriptor and for the shutdown(2) of an evicted one; never while
  // waiting for a client, reading or sending, or calling the handler (the accept loop's
  // condition-variable waits release it).
  std::mutex connections_mutex_;
  std::condition_variable slots_cv_;  // signalled whenever a connection ends
  // Guarded by connections_mutex_: connections that hold a slot (accepted, or about to be).
  std::size_t open_connections_ = 0;
  // Guarded by connections_mutex_: accepted connections by accept order. A connection's thread
  // removes its entry and closes the descriptor in one critical section, so a descriptor found
  // here under the lock is still the connection's own and may be shut down.
  std::map<std::uint64_t, Connection> connections_;
  std::uint64_t next_connection_id_ = 0;  // guarded by connections_mutex_
  // Guarded by connections_mutex_: evicted connections whose threads have not yet ended; the
  // accept loop evicts no other until they have, so one waiting client costs one connection.
  std::size_t evicting_ = 0;
  // Set by `run` before the first connection is accepted: whether connections are checked with
  // own_account (a loopback listener, allow_other_accounts unset). Read-only afterwards.
  bool own_account_only_ = false;
  RefusalLog refusals_;
};

}  // namespace brastel::http
