// One HTTP/1.1 request as received and one reply as built by a handler.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/AsciiText.h"

// The connection broke while the body was being read; the server drops the connection.
class EHttpConnection : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A body that breaks the rules of its framing (a malformed chunk): the server answers 400 and
// drops the connection.
class EHttpBadRequest : public EHttpConnection {
 public:
  using EHttpConnection::EHttpConnection;
};

// A chunked body longer than the server takes: the server answers 413 and drops the connection.
// A handler may catch it to answer 413 in its own words.
class EHttpBodyTooLarge : public EHttpConnection {
 public:
  using EHttpConnection::EHttpConnection;
};

using THttpHeaders = std::vector<std::pair<std::string, std::string>>;

class THttpRequest {
 public:
  std::string method;       // as sent (letter case kept)
  std::string target;       // the raw request target: path and query, not decoded
  std::string version;      // "HTTP/1.1" or "HTTP/1.0"
  THttpHeaders headers;     // names and values as sent (values trimmed of blanks), in order
  std::string peerAddress;  // numeric address of the client, e.g. "127.0.0.1"
  int peerPort = 0;

  // First header of that name, compared ignoring ASCII letter case; empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;

  // The body length (0 without a body). A declared one (Content-Length) is known before the body
  // is read, so a handler can refuse a too-large body without receiving it. A chunked body's length
  // is known only once it has arrived: the first call receives it (as Body does), which raises
  // EHttpBodyTooLarge as soon as it grows past the server's cap on chunked bodies.
  uint64_t ContentLength();
  // Whether the body comes in chunks (Transfer-Encoding: chunked).
  bool Chunked() const { return chunked_; }
  // Receives the body on the first call (ContentLength bytes, or the chunks up to the last one) and
  // returns it; later calls return the same bytes. Raises EHttpConnection when the peer goes away
  // or stalls, and for a chunked body EHttpBadRequest or EHttpBodyTooLarge.
  const std::string& Body();
  bool BodyReceived() const { return bodyReceived_; }

  // For the server and for tests: the body source and the declared length (ignored when chunked).
  void SetBodySource(uint64_t contentLength, std::function<std::string(uint64_t)> reader, bool chunked = false);
  void SetBody(std::string body);

  // Whether the client has closed its connection (or it broke) while the handler runs; checked
  // without waiting. False when no wait was set (a request built in a test), and once the server
  // stops: it shuts the connections' reading side itself, which is no client leaving.
  bool ClientGone() const { return WaitClientGone(-1, 0); }
  // Sleeps until the client leaves (true), wakeFd (when >= 0) becomes readable or timeoutMs pass
  // (negative: no limit). For a handler that waits long (a long poll): it ends when nobody is left
  // to read its reply, and wakes for nothing else. Without a wait set it waits for wakeFd alone.
  bool WaitClientGone(int wakeFd, int64_t timeoutMs) const;
  // For the server and for tests: the wait behind WaitClientGone and ClientGone.
  void SetClientGoneWait(std::function<bool(int wakeFd, int64_t timeoutMs)> wait) { clientGone_ = std::move(wait); }

 private:
  uint64_t contentLength_ = 0;
  bool chunked_ = false;
  bool bodyReceived_ = true;
  bool bodyBroken_ = false;  // the reader raised: the body is lost
  std::string body_;
  std::function<std::string(uint64_t)> reader_;
  std::function<bool(int, int64_t)> clientGone_;
};

class THttpResponse {
 public:
  int status = 200;
  std::string body;
  // Called by the server once the reply has been written to the connection (true) or could not
  // be (false), on the connection's thread; the next request of that connection is read only
  // after it returns. For a handler that must know when its reply has left (a reply ordered
  // before another one).
  std::function<void(bool written)> afterSent;

  // Sets a header, replacing every earlier header of that name (ignoring ASCII case): the first one
  // keeps its place and takes the new name and value, later ones are removed.
  void SetHeader(std::string_view name, std::string_view value);
  void RemoveHeader(std::string_view name);
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  const THttpHeaders& Headers() const { return headers_; }

 private:
  THttpHeaders headers_;
};

// The standard reason phrase of a status ("OK", "Not Found"); "Unknown" for others.
const char* HttpReasonPhrase(int status);
