#include "runtime/HttpServer.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/ChildProcess.h"
#include "runtime/Tick.h"
#include "testsupport/net.h"
#include "testsupport/wait.h"

namespace {

using namespace std::chrono_literals;

// A server on a free port, serving on a background thread, with a replaceable handler.
class HttpServerTest : public ::testing::Test {
 protected:
  void Start(THttpServer::THandler handler, THttpServerOptions options = {}) {
    options.address = "127.0.0.1";
    options.port = 0;
    server_ = std::make_unique<THttpServer>(options, std::move(handler));
    server_->Listen();
    port_ = server_->Port();
    thread_ = std::thread([this] { server_->Serve(); });
  }
  void TearDown() override {
    if (server_) server_->StopAccepting();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }
  std::unique_ptr<THttpServer> server_;
  std::thread thread_;
  int port_ = 0;
};

// Echoes what the handler saw, as "method|target|x-one|body".
void EchoHandler(THttpRequest& req, THttpResponse& res) {
  res.SetHeader("Content-Type", "text/plain");
  res.body = req.method + "|" + req.target + "|" + req.Header("x-ONE") + "|" + req.Body();
}

TEST_F(HttpServerTest, PassesRawTargetMethodAndHeadersIgnoringCase) {
  Start(EchoHandler);
  auto reply = ambtest::parse_http_reply(ambtest::raw_exchange(
      port_, "post /a%20b/../c?x=1&y=%2F HTTP/1.1\r\nHost: x\r\nX-One:  v1 \r\nx-one: v2\r\nContent-Length: 3\r\n"
             "Connection: close\r\n\r\nabc"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "post|/a%20b/../c?x=1&y=%2F|v1|abc");
  EXPECT_EQ(reply.headers["content-length"], "33");
  EXPECT_EQ(reply.headers["connection"], "close");
}

TEST_F(HttpServerTest, ReplyHeadersReplaceEarlierOnesOfTheSameName) {
  Start([](THttpRequest&, THttpResponse& res) {
    res.SetHeader("X-Mode", "first");
    res.SetHeader("Vary", "Origin");
    res.SetHeader("x-mode", "second");
    res.SetHeader("Content-Length", "999");  // framing belongs to the server
    res.body = "ok";
  });
  const std::string raw = ambtest::raw_exchange(port_, "GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(raw.find("\r\nx-mode: second\r\nVary: Origin\r\n"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("first"), std::string::npos);
  EXPECT_EQ(raw.find("999"), std::string::npos);
  EXPECT_EQ(ambtest::parse_http_reply(raw).headers["content-length"], "2");
}

// What large requests or replies freed is given back once they stop, not after each one (at most
// once a second while they go on): a client sending one after another keeps the memory for the
// next. Small ones give back nothing.
TEST_F(HttpServerTest, MemoryIsGivenBackOnceLargeRequestsStop) {
  std::mutex lock;
  std::vector<uint64_t> released;  // when each release was made
  THttpServerOptions options;
  options.releaseMemory = [&] {
    std::lock_guard<std::mutex> guard(lock);
    released.push_back(TickMs());
  };
  // The body's length comes back; a GET gets a reply of the length its target names.
  Start(
      [](THttpRequest& req, THttpResponse& res) {
        res.body = req.method == "GET" ? std::string(std::stoul(req.target.substr(1)), 'r')
                                       : std::to_string(req.Body().size());
      },
      options);
  const auto releases = [&] {
    std::lock_guard<std::mutex> guard(lock);
    return released.size();
  };
  const int fd = ambtest::connect_tcp(port_);
  ASSERT_GE(fd, 0);
  const auto post = [](size_t bytes) {
    return "POST /x HTTP/1.1\r\nContent-Length: " + std::to_string(bytes) + "\r\n\r\n" + std::string(bytes, 'b');
  };
  const auto exchange = [&](const std::string& request) {
    ambtest::send_all(fd, request);
    std::string raw;
    char chunk[65536];
    for (;;) {
      const size_t end = raw.find("\r\n\r\n");
      if (end != std::string::npos) {
        const ambtest::HttpReply head = ambtest::parse_http_reply(raw.substr(0, end + 4));
        if (raw.size() >= end + 4 + std::stoul(head.headers.at("content-length"))) return head.status;
      }
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return 0;
      raw.append(chunk, static_cast<size_t>(n));
    }
  };

  for (int i = 0; i < 5; ++i) ASSERT_EQ(exchange(post(1000)), 200);
  ASSERT_EQ(exchange("GET /1000 HTTP/1.1\r\n\r\n"), 200);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(releases(), 0u) << "small requests";

  // Large bodies one after another, then a large reply: given back once, after the last.
  constexpr int kLarge = 32;
  for (int i = 0; i < kLarge; ++i) ASSERT_EQ(exchange(post(512 << 10)), 200);
  ASSERT_EQ(exchange("GET /524288 HTTP/1.1\r\n\r\n"), 200);
  const uint64_t lastEnded = TickMs();
  EXPECT_TRUE(ambtest::WaitUntil([&] { return releases() >= 1; }, 10s));
  // (one a second while they went on, and a loaded machine may pause between two of them)
  EXPECT_LE(releases(), kLarge / 4u);
  {
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_FALSE(released.empty());
    EXPECT_GE(released.back(), lastEnded) << "the last release came before the last large reply was done";
  }
  // Nothing more is due while the connection stays idle.
  const size_t after = releases();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(releases(), after);
  ::close(fd);
}

TEST_F(HttpServerTest, RefusesOnHeadersWithoutReadingTheBody) {
  std::atomic<bool> bodyRead{false};
  Start([&](THttpRequest& req, THttpResponse& res) {
    if (req.ContentLength() > 10) {
      res.status = 413;
      return;
    }
    req.Body();
    bodyRead = true;
  });
  // Only the head is sent: a server that waited for the body would never answer.
  const int fd = ambtest::connect_tcp(port_);
  ASSERT_GE(fd, 0);
  ambtest::send_all(fd, "POST /x HTTP/1.1\r\nContent-Length: 1000000000\r\nExpect: 100-continue\r\n\r\n");
  auto reply = ambtest::parse_http_reply(ambtest::recv_until_close(fd, 5s));
  ::close(fd);
  EXPECT_EQ(reply.status, 413);
  EXPECT_EQ(reply.headers["connection"], "close");  // the unread body ends the connection
  EXPECT_EQ(reply.raw.find("100 Continue"), std::string::npos);
  EXPECT_FALSE(bodyRead);
}

TEST_F(HttpServerTest, KeepsConnectionsAliveAndAnswersPipelinedRequests) {
  std::atomic<int> count{0};
  Start([&](THttpRequest& req, THttpResponse& res) { res.body = std::to_string(++count) + ":" + req.Body(); });
  const int fd = ambtest::connect_tcp(port_);
  ASSERT_GE(fd, 0);
  ambtest::send_all(fd,
                    "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nabPOST / HTTP/1.1\r\nContent-Length: 1\r\n\r\nc"
                    "GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
  const std::string raw = ambtest::recv_until_close(fd, 5s);
  ::close(fd);
  EXPECT_NE(raw.find("\r\n\r\n1:ab"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\r\n\r\n2:c"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\r\n\r\n3:"), std::string::npos) << raw;
}

TEST_F(HttpServerTest, AnswersMalformedRequestsItself) {
  static const char kNulHeader[] = "GET / HTTP/1.1\r\nX: a\0b\r\n\r\n";
  THttpServerOptions options;
  options.maxHeaderBytes = 1024;
  std::atomic<int> handled{0};
  Start([&](THttpRequest&, THttpResponse&) { ++handled; }, options);
  struct Case {
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\n\r\n", 505},
      {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nA: b\r\n  folded\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nOrigin: a\rb\r\n\r\n", 400},
      {std::string(kNulHeader, sizeof kNulHeader - 1), 400},
      {"POST / HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", 400},
      // Two framings at once, a coding not read here, a body with no end, chunked in HTTP/1.0.
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: \r\n\r\n", 400},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    auto reply = ambtest::parse_http_reply(ambtest::raw_exchange(port_, c.request));
    EXPECT_EQ(reply.status, c.status) << c.request.substr(0, 60);
  }
  EXPECT_EQ(handled, 0);
}

// Chunked request bodies: read whole (extensions and trailer fields passed over, line ends of
// either kind, bytes split anywhere), under the cap; a malformed chunk is 400, a body past the cap
// 413 before its data is taken; the connection stays usable after a good one.
TEST_F(HttpServerTest, ReadsChunkedBodies) {
  THttpServerOptions options;
  options.maxChunkedBodyBytes = 64;
  std::atomic<int> handled{0};
  Start(
      [&](THttpRequest& req, THttpResponse& res) {
        ++handled;
        const uint64_t length = req.ContentLength();
        res.body = std::to_string(length) + ":" + req.Body();
      },
      options);
  const std::string head = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string body;  // after the head
    int status;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"3\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n", 200, "13:abc0123456789"},
      {"3;name=value\r\nabc\r\n0;last\r\nX-Trailer: t\r\nY: u\r\n\r\n", 200, "3:abc"},
      {"3\nabc\r\n0\nX: t\n\n", 200, "3:abc"},  // a bare LF ends a size or trailer line
      {"3 ;name\r\nabc\r\n0\r\n\r\n", 200, "3:abc"},     // blanks before an extension
      {"0\r\n\r\n", 200, "0:"},
      {"40\r\n" + std::string(64, 'x') + "\r\n0\r\n\r\n", 200, "64:" + std::string(64, 'x')},
      {"3\r\nabcd\r\n0\r\n\r\n", 400, ""},        // more data than the size said
      {"x\r\nabc\r\n0\r\n\r\n", 400, ""},          // no hex size
      {"-3\r\nabc\r\n0\r\n\r\n", 400, ""},
      {"3\r\nabc\n0\r\n\r\n", 400, ""},            // chunk data ends in a bare LF
      {"3\r\nabcX\n0\r\n\r\n", 400, ""},           // or in something else
      {" 3\r\nabc\r\n0\r\n\r\n", 400, ""},          // blanks before the size
      {"\t3\r\nabc\r\n0\r\n\r\n", 400, ""},
      {"3\r\nabc\r\n0\r\nno field\r\n\r\n", 400, ""},  // a trailer line that is no header field
      {"3\r\nabc\r\n0\r\n: empty name\r\n\r\n", 400, ""},
      {"3\r\nabc\r\n0\r\nX: a\x01b\r\n\r\n", 400, ""},
      {"\r\nabc\r\n0\r\n\r\n", 400, ""},           // empty size line
      {"10000000000000000\r\n", 400, ""},           // beyond 64 bits
      {std::string(5000, '1') + "\r\n", 400, ""},  // an endless size line
      {"41\r\n" + std::string(65, 'x') + "\r\n0\r\n\r\n", 413, ""},
      {"20\r\n" + std::string(32, 'x') + "\r\n21\r\n", 413, ""},  // the second chunk passes the cap
  };
  for (const auto& c : cases) {
    auto reply = ambtest::parse_http_reply(ambtest::raw_exchange(port_, head + c.body));
    EXPECT_EQ(reply.status, c.status) << c.body.substr(0, 40);
    if (c.status == 200) {
      EXPECT_EQ(reply.body, c.reply);
    } else {
      EXPECT_EQ(reply.headers["connection"], "close");
    }
  }
  EXPECT_EQ(handled, static_cast<int>(cases.size()));

  // Sent a byte at a time, then a second request on the same connection.
  const int fd = ambtest::connect_tcp(port_);
  ASSERT_GE(fd, 0);
  const std::string first = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
  for (char c : first) ambtest::send_all(fd, std::string(1, c));
  ambtest::send_all(fd, "POST / HTTP/1.1\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  const std::string raw = ambtest::recv_until_close(fd);
  ::close(fd);
  EXPECT_NE(raw.find("\r\n\r\n5:hello"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\r\n\r\n2:ok"), std::string::npos) << raw;
}

// A chunked body that lacks its empty last line, with a request pipelined behind it: that request
// is no trailer field. It is refused at once and the connection closed, never left unanswered.
TEST_F(HttpServerTest, APipelinedRequestIsNoTrailer) {
  Start([](THttpRequest& req, THttpResponse& res) { res.body = req.Body(); });
  const int fd = ambtest::connect_tcp(port_);
  ASSERT_GE(fd, 0);
  ambtest::send_all(fd, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n"
                        "GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto start = std::chrono::steady_clock::now();
  const std::string raw = ambtest::recv_until_close(fd);
  ::close(fd);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  auto reply = ambtest::parse_http_reply(raw);
  EXPECT_EQ(reply.status, 400) << raw;
  EXPECT_EQ(reply.headers["connection"], "close");
  EXPECT_EQ(raw.find("HTTP/1.1 200"), std::string::npos) << raw;
}

// A chunked body that stops coming is dropped at the head time plus what came at the minimum rate.
TEST_F(HttpServerTest, AStalledChunkedBodyIsDropped) {
  THttpServerOptions options;
  options.headTimeoutMs = 300;
  std::atomic<bool> failed{false};
  Start(
      [&](THttpRequest& req, THttpResponse&) {
        try {
          req.Body();
        } catch (const EHttpConnection&) {
          failed = true;
          throw;
        }
      },
      options);
  const int fd = ambtest::connect_tcp(port_);
  ASSERT_GE(fd, 0);
  ambtest::send_all(fd, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc");
  const uint64_t start = TickMs();
  const std::string raw = ambtest::recv_until_close(fd, 30s);
  ::close(fd);
  EXPECT_TRUE(failed);
  EXPECT_EQ(raw, "");
  EXPECT_LT(TickMs() - start, 20000u);
}

TEST_F(HttpServerTest, HandlerFailureGives500AndNoBodyOn204) {
  Start([](THttpRequest& req, THttpResponse& res) {
    if (req.target == "/throw") throw std::runtime_error("boom");
    res.status = 204;
    res.body = "ignored";
  });
  const auto failed = ambtest::parse_http_reply(ambtest::raw_exchange(port_, "GET /throw HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.raw.find("boom"), std::string::npos);
  const std::string raw = ambtest::raw_exchange(port_, "OPTIONS / HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(raw.substr(0, 24), "HTTP/1.1 204 No Content\r");
  EXPECT_EQ(raw.find("Content-Length"), std::string::npos);
  EXPECT_EQ(raw.find("ignored"), std::string::npos);
}

TEST_F(HttpServerTest, ReportsPeerAndServesConnectionsConcurrently) {
  std::atomic<int> inside{0}, maxInside{0};
  Start([&](THttpRequest& req, THttpResponse& res) {
    const int now = ++inside;
    int seen = maxInside.load();
    while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {}
    const uint64_t start = TickMs();
    while (maxInside < 4 && TickMs() - start < 3000) SleepMs(5);
    --inside;
    res.body = req.peerAddress;
  });
  std::vector<std::thread> clients;
  std::vector<std::string> bodies(4);
  for (int i = 0; i < 4; ++i)
    clients.emplace_back([&, i] { bodies[i] = ambtest::http_request(port_, "GET", "/").body; });
  for (auto& t : clients) t.join();
  EXPECT_EQ(maxInside, 4);  // one thread per connection: all four handlers ran at once
  for (const auto& b : bodies) EXPECT_EQ(b, "127.0.0.1");
}

TEST_F(HttpServerTest, StopEndsIdleConnectionsAndServe) {
  Start([](THttpRequest&, THttpResponse& res) { res.body = "x"; });
  const int fd = ambtest::connect_tcp(port_);
  ASSERT_GE(fd, 0);
  ambtest::send_all(fd, "GET / HTTP/1.1\r\n\r\n");  // keep-alive: the connection stays open
  std::string raw;
  char buf[1024];
  while (raw.find("\r\n\r\nx") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    raw.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(server_->ActiveConnections(), 1);
  server_->StopAccepting();
  thread_.join();
  EXPECT_TRUE(server_->WaitForConnections(5000));
  EXPECT_EQ(ambtest::recv_until_close(fd, 5s), "");  // closed by the server
  ::close(fd);
  EXPECT_EQ(ambtest::connect_tcp(port_), -1);  // the listener is gone
}

// A handler that waits long sees its client go: while the client is connected (its next request
// may even wait unread) the check says no, once the client has closed it says yes.
TEST_F(HttpServerTest, AWaitingHandlerSeesItsClientGo) {
  std::atomic<bool> waiting{false}, gone{false};
  Start([&](THttpRequest& req, THttpResponse& res) {
    waiting = true;
    const uint64_t start = TickMs();
    while (!req.ClientGone() && TickMs() - start < 30000) SleepMs(5);
    gone = req.ClientGone();
    res.body = "late";
  });
  const int fd = ambtest::connect_tcp(port_);
  ASSERT_GE(fd, 0);
  ambtest::send_all(fd, "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(ambtest::WaitUntil([&] { return waiting.load(); }, 30s));
  SleepMs(300);
  EXPECT_FALSE(gone);
  ::close(fd);
  EXPECT_TRUE(ambtest::WaitUntil([&] { return gone.load(); }, 30s));
  THttpRequest built;
  EXPECT_FALSE(built.ClientGone());  // no check set: never gone
}

// Stopping the server shuts the reading side of its connections; a waiting handler must not take
// that for its client leaving (a long poll would answer as if nobody were left to read it).
TEST_F(HttpServerTest, AStoppingServerIsNoClientGone) {
  std::atomic<bool> waiting{false}, release{false}, sawGone{false};
  Start([&](THttpRequest& req, THttpResponse& res) {
    waiting = true;
    while (!release) {
      if (req.ClientGone()) sawGone = true;
      SleepMs(5);
    }
    res.body = "done";
  });
  const int fd = ambtest::connect_tcp(port_);
  ASSERT_GE(fd, 0);
  ambtest::send_all(fd, "GET /a HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(ambtest::WaitUntil([&] { return waiting.load(); }, 30s));
  server_->StopAccepting();
  SleepMs(300);
  release = true;
  const std::string raw = ambtest::recv_until_close(fd, 30s);
  ::close(fd);
  EXPECT_NE(raw.find("\r\n\r\ndone"), std::string::npos) << raw;
  EXPECT_FALSE(sawGone);
}

// The server runs the reply's hook once the reply has gone out, before it serves the connection's
// next request, and tells it when the reply could not be written because the client has gone.
TEST_F(HttpServerTest, TheReplyHookRunsOnceTheReplyIsWritten) {
  std::mutex lock;
  std::vector<std::string> events;
  const auto note = [&](const std::string& event) {
    std::lock_guard<std::mutex> guard(lock);
    events.push_back(event);
  };
  Start([&](THttpRequest& req, THttpResponse& res) {
    note("handle " + req.target);
    res.body = std::string(req.target == "/big" ? 32 << 20 : 2, 'x');
    res.afterSent = [&, target = req.target](bool written) { note((written ? "sent " : "failed ") + target); };
  });
  const std::string raw = ambtest::raw_exchange(
      port_, "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(raw.find("xxHTTP/1.1 200"), std::string::npos) << raw;
  ASSERT_TRUE(ambtest::WaitUntil([&] {
    std::lock_guard<std::mutex> guard(lock);
    return events.size() == 4;
  }, 30s));
  EXPECT_EQ(events, (std::vector<std::string>{"handle /a", "sent /a", "handle /b", "sent /b"}));
  // A client that asks for a big reply and resets its connection without reading it.
  const int fd = ambtest::connect_tcp(port_);
  ASSERT_GE(fd, 0);
  ambtest::send_all(fd, "GET /big HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(ambtest::WaitUntil([&] {
    std::lock_guard<std::mutex> guard(lock);
    return events.size() == 5;
  }, 30s));
  struct linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  ASSERT_TRUE(ambtest::WaitUntil([&] {
    std::lock_guard<std::mutex> guard(lock);
    return events.size() == 6;
  }, 30s));
  EXPECT_EQ(events.back(), "failed /big");
}

// Whether the server has closed the socket: end of stream or a reset, not merely nothing to read.
bool ClosedByServer(int fd) {
  char buf[256];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;  // a reply before the close
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

// A few hundred connections each sending one head byte at a time neither hold a thread each nor
// keep a normal client waiting: the newest connection takes the place of the one that has waited
// longest for its head, and no head may take longer than the head time however it trickles.
TEST_F(HttpServerTest, TricklingClientsNeitherPinThreadsNorKeepOthersWaiting) {
  THttpServerOptions options;
  options.maxConnections = 16;
  // Long enough that a normal client which had to wait for a trickling head to run out of time
  // would be told apart from one served at once even on a loaded machine under the sanitizers.
  options.headTimeoutMs = 5000;
  options.listenQueue = 512;  // the connections below arrive faster than threads start
  Start([](THttpRequest&, THttpResponse& res) { res.body = "ok"; }, options);
  EXPECT_EQ(server_->MaxConnections(), 16);

  std::vector<int> trickling;
  int maxActive = 0;
  for (int i = 0; i < 200; ++i) {
    const int fd = ambtest::connect_tcp(port_);
    ASSERT_GE(fd, 0);
    maxActive = std::max(maxActive, server_->ActiveConnections());
    ::send(fd, "G", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    trickling.push_back(fd);
  }
  const std::string head = "ET / HTTP/1.1\r\nX-Slow: ";
  uint64_t normalMs = 0;
  std::string normalBody;
  const uint64_t start = TickMs();
  for (size_t step = 0; TickMs() - start < 3000; ++step) {
    const char byte = step < head.size() ? head[step] : 'a';
    for (int fd : trickling) ::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    maxActive = std::max(maxActive, server_->ActiveConnections());
    if (step == 5) {
      const uint64_t before = TickMs();
      normalBody = ambtest::http_request(port_, "GET", "/").body;
      normalMs = TickMs() - before;
    }
    SleepMs(100);
  }
  EXPECT_EQ(normalBody, "ok");
  EXPECT_LT(normalMs, 3000u);  // served by an eviction, not after a head's time ran out
  EXPECT_LE(maxActive, 16 + 8);  // the cap, and evicted threads on their way out
  // Every trickling connection is evicted or runs out of head time; the wait for the last of them
  // ends as soon as they are all closed.
  std::vector<bool> closed(trickling.size(), false);
  size_t open = trickling.size();
  while (open > 0 && TickMs() - start < 5000 + 30000) {
    for (size_t i = 0; i < trickling.size(); ++i) {
      if (!closed[i] && ClosedByServer(trickling[i])) {
        closed[i] = true;
        --open;
      }
    }
    if (open > 0) SleepMs(100);
  }
  for (int fd : trickling) ::close(fd);
  EXPECT_EQ(open, 0u);
}

// When every connection runs a handler there is nobody to evict: the extra one gets 503.
TEST_F(HttpServerTest, BusyServerAnswersTheConnectionBeyondTheCapWith503) {
  THttpServerOptions options;
  options.maxConnections = 3;
  std::atomic<bool> release{false};
  std::atomic<int> inside{0};
  Start([&](THttpRequest&, THttpResponse& res) {
    ++inside;
    while (!release) SleepMs(5);
    res.body = "done";
  }, options);
  std::vector<std::thread> busy;
  std::vector<std::string> bodies(3);
  for (int i = 0; i < 3; ++i) busy.emplace_back([&, i] { bodies[i] = ambtest::http_request(port_, "GET", "/").body; });
  for (int i = 0; i < 400 && inside < 3; ++i) SleepMs(5);
  ASSERT_EQ(inside, 3);
  auto extra = ambtest::parse_http_reply(ambtest::raw_exchange(port_, "GET / HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(extra.status, 503);
  EXPECT_EQ(extra.headers["connection"], "close");
  release = true;
  for (auto& t : busy) t.join();
  for (const auto& b : bodies) EXPECT_EQ(b, "done");
  EXPECT_EQ(ambtest::http_request(port_, "GET", "/").body, "done");
}

// Out of descriptors: a connection that cannot have a descriptor of its own is taken on the one
// held in reserve and answered 503 at once, and the log says so. It used to wait in the listen
// queue until a descriptor came free (an idle connection's time-out: a minute).
TEST_F(HttpServerTest, OutOfDescriptorsWaitingConnectionsAreAnswered503AndLogged) {
  std::mutex logLock;
  std::vector<std::string> logged;
  THttpServerOptions options;
  options.logError = [&](const std::string& message) {
    std::lock_guard<std::mutex> guard(logLock);
    logged.push_back(message);
  };
  std::atomic<bool> release{false};
  std::atomic<int> inside{0};
  Start(
      [&](THttpRequest&, THttpResponse& res) {
        ++inside;
        while (!release) SleepMs(5);
        res.body = "done";
      },
      options);
  // One whole request first, while descriptors are plenty: the sanitizers check a type the first
  // time they meet it through a pipe of their own, which a process without descriptors cannot
  // open, so a connection's first start must not fall into the scarce part below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  {
    const int warm = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(warm, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ambtest::send_all(warm, "GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(ambtest::WaitUntil([&] { return inside == 1; }, 10s));
    release = true;
    EXPECT_EQ(ambtest::parse_http_reply(ambtest::recv_until_close(warm, 10s)).body, "done");
    ::close(warm);
    // Its connection has closed its end too before the free descriptors are counted.
    ASSERT_TRUE(ambtest::WaitUntil([&] { return server_->ActiveConnections() == 0; }, 10s));
    release = false;
    inside = 0;
  }
  // The clients' sockets first; then one descriptor is left, for the server's first connection.
  std::vector<int> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit scarce = saved;
  scarce.rlim_cur = static_cast<rlim_t>(lowestFree) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &scarce), 0);
  for (int fd : clients) {
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ambtest::send_all(fd, "GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
    if (fd == clients.front()) {
      ASSERT_TRUE(ambtest::WaitUntil([&] { return inside == 1; }, 10s));
    }
  }
  std::vector<int> statuses;
  for (size_t i = 1; i < clients.size(); ++i) {
    statuses.push_back(ambtest::parse_http_reply(ambtest::recv_until_close(clients[i], 5s)).status);
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(statuses, (std::vector<int>{503, 503, 503}));
  release = true;
  EXPECT_EQ(ambtest::parse_http_reply(ambtest::recv_until_close(clients.front(), 10s)).body, "done");
  for (int fd : clients) ::close(fd);
  // Counted in the log within a second of the last.
  int refused = 0;
  ASSERT_TRUE(ambtest::WaitUntil(
      [&] {
        std::lock_guard<std::mutex> guard(logLock);
        refused = 0;
        for (const std::string& line : logged) {
          if (line.find("out of descriptors") != std::string::npos) refused += std::atoi(line.c_str() + 8);
        }
        return refused == 3;
      },
      5s))
      << refused;
  std::lock_guard<std::mutex> guard(logLock);
  EXPECT_EQ(logged.front(), "refused 1 connection with 503: out of descriptors (the process's limit)");
}

// A body must keep up a minimum rate; an idle keep-alive wait does not count as head time.
TEST_F(HttpServerTest, SlowBodyIsCutOffButAnIdleKeepAliveConnectionStays) {
  THttpServerOptions options;
  options.headTimeoutMs = 300;
  options.minBodyBytesPerSecond = 1000;
  Start(EchoHandler, options);

  const int slow = ambtest::connect_tcp(port_);
  ASSERT_GE(slow, 0);
  ambtest::send_all(slow, "POST / HTTP/1.1\r\nContent-Length: 1000\r\n\r\n");  // 300 ms + 1 s allowed
  const uint64_t start = TickMs();
  bool closed = false;
  while (!closed && TickMs() - start < 3000) {
    ::send(slow, "b", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    SleepMs(100);
    closed = ClosedByServer(slow);
  }
  EXPECT_TRUE(closed);
  EXPECT_GE(TickMs() - start, 1200u);
  ::close(slow);

  const int idle = ambtest::connect_tcp(port_);
  ASSERT_GE(idle, 0);
  ambtest::send_all(idle, "GET /one HTTP/1.1\r\n\r\n");
  SleepMs(600);  // longer than the head time
  ambtest::send_all(idle, "GET /two HTTP/1.1\r\nConnection: close\r\n\r\n");
  const std::string raw = ambtest::recv_until_close(idle, 5s);
  EXPECT_NE(raw.find("GET|/one||"), std::string::npos) << raw;
  EXPECT_NE(raw.find("GET|/two||"), std::string::npos) << raw;
  ::close(idle);
}

TEST(HttpServer, BindFailureNamesTheAddress) {
  THttpServer first({"127.0.0.1", 0, 32, 60000, 65536}, [](THttpRequest&, THttpResponse&) {});
  first.Listen();
  THttpServer second({"127.0.0.1", first.Port(), 32, 60000, 65536}, [](THttpRequest&, THttpResponse&) {});
  try {
    second.Listen();
    FAIL() << "second bind succeeded";
  } catch (const EHttpServer& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot listen on 127.0.0.1:" + std::to_string(first.Port()) + ": Address already in use");
  }
}

TEST_F(HttpServerTest, ChildProcessesInheritNeitherListenerNorConnections) {
  std::string childFds;
  Start([&](THttpRequest&, THttpResponse& res) {
    // Spawned while a connection is open and the listener is live.
    TChildProcess child;
    TChildSpec spec;
    spec.program = "/bin/ls";
    spec.args = {"/proc/self/fd"};
    spec.stdinMode = csNull;
    spec.stderrMode = csNull;
    child.Start(spec);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(child.StdoutFd(), buf, sizeof buf)) > 0) childFds.append(buf, static_cast<size_t>(n));
    child.Wait(-1);
    res.body = "done";
  });
  EXPECT_EQ(ambtest::http_request(port_, "GET", "/").body, "done");
  // ls itself opens one descriptor (3) for the listing; nothing else is open.
  EXPECT_EQ(childFds, "0\n1\n2\n3\n");
}

}  // namespace
