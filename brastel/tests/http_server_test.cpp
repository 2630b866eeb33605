#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brastel/http/server.h"
#include "testsupport/account.h"
#include "testsupport/net.h"
#include "testsupport/wait.h"

namespace http = brastel::http;
using namespace std::chrono_literals;

namespace {

// Runs a server on a background thread for one test and stops it afterwards.
template <typename ServerType = http::Server>
class RunningServer {
 public:
  // `setup` adjusts the server's limits before it starts.
  explicit RunningServer(http::Server::Handler handler, std::uint64_t max_bytes = 1000,
                         const std::function<void(ServerType&)>& setup = {}, const std::string& host = "127.0.0.1") {
    for (int attempt = 0; attempt < 20; ++attempt) {
      server_ = std::make_unique<ServerType>(host, ambtest::free_port(), handler, max_bytes);
      if (setup) setup(*server_);
      failed_ = false;
      thread_ = std::thread([this] {
        try {
          server_->run();
        } catch (const std::exception&) {
          failed_ = true;
        }
      });
      ambtest::WaitUntil([&] { return server_->running || failed_; }, 20s, 1ms);
      if (!failed_) return;
      thread_.join();
    }
    throw std::runtime_error("no free port");
  }
  ~RunningServer() {
    server_->running = false;
    ::shutdown(server_->listen_fd, SHUT_RDWR);  // wakes the blocked accept
    thread_.join();
  }
  int port() const { return server_->port; }
  ServerType& server() { return *server_; }

 private:
  std::unique_ptr<ServerType> server_;
  std::thread thread_;
  // Set by the server's thread when run() fails; a member, as the thread may outlive the wait.
  std::atomic<bool> failed_{false};
};

// Records what reached the handler.
struct Recorder {
  std::mutex mutex;
  std::vector<http::Request> requests;
  http::Server::Handler handler() {
    return [this](const http::Request& request) {
      std::lock_guard<std::mutex> lock(mutex);
      requests.push_back(request);
      if (request.target == "/throw") throw std::runtime_error("bad \"thing\"\nhere\t\\\x01");
      http::Response response;
      response.status = request.target == "/teapot" ? 418 : 200;
      response.body = "ok:" + request.body;
      if (request.target == "/headers") response.headers = {{"X-B", "2"}, {"Allow", "GET"}};
      return response;
    };
  }
};

std::string bad_request(const std::string& detail) {
  return "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
         std::to_string(35 + detail.size()) + "\r\nConnection: close\r\n\r\n{\"error\":\"bad_request\",\"detail\":\"" +
         detail + "\"}";
}

TEST(HttpServer, MalformedRequestsGetTheBadRequestBody) {
  Recorder recorder;
  RunningServer<> server(recorder.handler());
  const std::pair<std::string, std::string> cases[] = {
      {"GET /health\r\n\r\n", "Malformed request line"},
      {"\r\n\r\n", "Missing request line"},
      {"GET / FTP/1.0\r\n\r\n", "Unsupported protocol"},
      {"GET /\n\nHTTP/1.1\r\n\r\n", "Request head lines must end with CRLF"},
      {"GET / HTTP/1.1\r\nA: b\n\r\n", "Request head lines must end with CRLF"},
      {"POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", "Invalid Content-Length"},
      {"POST / HTTP/1.1\r\nContent-Length: 3abc\r\n\r\nxyz", "Invalid Content-Length"},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", "Number out of range"},
      {"GET /throw HTTP/1.1\r\n\r\n", "bad \\\"thing\\\"\\nhere\\t\\\\\x01"},
  };
  for (const auto& [request, detail] : cases) {
    EXPECT_EQ(ambtest::raw_exchange(server.port(), request), bad_request(detail)) << request;
  }
  // A peer that closes early still gets the reply attempt; the server keeps serving.
  const int fd = ambtest::connect_tcp(server.port());
  ambtest::send_all(fd, "GET / HTTP/1.1\r\n");
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(ambtest::recv_until_close(fd), bad_request("Connection closed while reading headers"));
  ::close(fd);
  const int fd2 = ambtest::connect_tcp(server.port());
  ambtest::send_all(fd2, "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
  ::shutdown(fd2, SHUT_WR);
  EXPECT_EQ(ambtest::recv_until_close(fd2), bad_request("Connection closed while reading body"));
  ::close(fd2);
}

TEST(HttpServer, ParsesRequestLineHeadersAndBody) {
  Recorder recorder;
  RunningServer<> server(recorder.handler());
  const std::string reply = ambtest::raw_exchange(
      server.port(),
      "get /a?b=1 HTTP/9 extra\r\nCONTENT-length:  10 \r\nX-Tag: one\r\nnocolon\r\nx-tag:two\r\n\r\n"
      "0123456789EXTRA");
  EXPECT_EQ(reply,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 13\r\n"
            "Connection: close\r\n\r\nok:0123456789");
  ASSERT_EQ(recorder.requests.size(), 1u);
  const http::Request& r = recorder.requests[0];
  EXPECT_EQ(r.method, "get");
  EXPECT_EQ(r.target, "/a?b=1");
  EXPECT_EQ(r.body, "0123456789");
  EXPECT_EQ(r.headers.at("content-length"), "10");
  EXPECT_EQ(r.headers.at("x-tag"), "two");
  EXPECT_EQ(r.headers.size(), 2u);

  // Bytes past Content-Length are not the body; no Content-Length means no body; a line that ends
  // in a bare LF inside the head is taken as a line; a transfer-coded body is never handed on.
  ambtest::raw_exchange(server.port(), "POST /p HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyzzy");
  EXPECT_EQ(ambtest::parse_http_reply(ambtest::raw_exchange(
                server.port(), "POST /q HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"))
                .status,
            411);
  ambtest::raw_exchange(server.port(), "POST /r HTTP/1.1\nContent-Length: 1\r\n\r\nZ");
  ambtest::raw_exchange(server.port(), "POST /s HTTP/1.1\r\n\r\nhello");
  ASSERT_EQ(recorder.requests.size(), 4u);
  EXPECT_EQ(recorder.requests[1].body, "xyz");
  EXPECT_EQ(recorder.requests[2].body, "Z");
  EXPECT_EQ(recorder.requests[2].headers.at("content-length"), "1");
  EXPECT_EQ(recorder.requests[3].body, "");
}

// A client that asks before sending its body is told to go on once its head is acceptable; one
// whose body may not come is answered at once instead.
TEST(HttpServer, ExpectContinue) {
  Recorder recorder;
  RunningServer<> server(recorder.handler(), 10);
  const int fd = ambtest::connect_tcp(server.port());
  ambtest::send_all(fd, "POST /e HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  std::string interim;
  for (int waited = 0; interim.size() < 25 && waited < 400;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) {
      ++waited;
      continue;
    }
    char c;
    if (::recv(fd, &c, 1, 0) <= 0) break;
    interim += c;
  }
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ambtest::send_all(fd, "hello");
  EXPECT_EQ(ambtest::recv_until_close(fd),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 8\r\n"
            "Connection: close\r\n\r\nok:hello");
  ::close(fd);
  const std::string too_large = ambtest::raw_exchange(
      server.port(), "POST / HTTP/1.1\r\nContent-Length: 11\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(too_large.substr(0, 32), "HTTP/1.1 413 Payload Too Large\r\n") << too_large;
  ASSERT_EQ(recorder.requests.size(), 1u);
  EXPECT_EQ(recorder.requests[0].body, "hello");
}

TEST(HttpServer, ReplyBytes) {
  Recorder recorder;
  RunningServer<> server(recorder.handler());
  EXPECT_EQ(ambtest::raw_exchange(server.port(), "GET /teapot HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 418 HTTP\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 3\r\n"
            "Connection: close\r\n\r\nok:");
  EXPECT_EQ(ambtest::raw_exchange(server.port(), "GET /headers HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 3\r\n"
            "Connection: close\r\nAllow: GET\r\nX-B: 2\r\n\r\nok:");
  const std::pair<int, std::string> reasons[] = {
      {201, "Created"}, {202, "Accepted"}, {204, "No Content"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {409, "Conflict"}, {413, "Payload Too Large"}, {422, "Unprocessable Entity"}, {500, "Internal Server Error"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {299, "HTTP"}};
  for (const auto& [status, phrase] : reasons) {
    http::Response r;
    r.status = status;
    r.content_type = "text/plain";
    r.headers["Content-Type"] = "x";
    EXPECT_EQ(http::serialize_response(r), "HTTP/1.1 " + std::to_string(status) + " " + phrase +
                                               "\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: "
                                               "close\r\nContent-Type: x\r\n\r\n");
  }
}

TEST(HttpServer, HeaderBlockLimit) {
  Recorder recorder;
  RunningServer<> server(recorder.handler());
  // More than 65536 bytes without the blank line: exactly one byte more, so the server has read
  // everything when it answers (closing with unread bytes would reset the connection and could
  // discard the reply before the client reads it).
  const std::string start = "GET / HTTP/1.1\r\nX-Long: ";
  EXPECT_EQ(ambtest::raw_exchange(server.port(), start + std::string(65537 - start.size(), 'a')),
            bad_request("HTTP headers too large"));
  // A block ending below the limit is accepted whatever follows in the same read.
  const std::string head = "GET / HTTP/1.1\r\nX-Long: " + std::string(60000, 'a') + "\r\n\r\n";
  const std::string reply = ambtest::raw_exchange(server.port(), head + std::string(10000, 'b'));
  EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK");
}

TEST(HttpServer, BodyLimit) {
  Recorder recorder;
  RunningServer<> server(recorder.handler(), 10);
  const std::string too_large =
      "HTTP/1.1 413 Payload Too Large\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 29\r\n"
      "Connection: close\r\n\r\n{\"error\":\"payload_too_large\"}";
  // Only the headers are sent: the reply must come without the body being read.
  EXPECT_EQ(ambtest::raw_exchange(server.port(), "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n"), too_large);
  EXPECT_EQ(ambtest::raw_exchange(server.port(), "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n"),
            bad_request("Invalid Content-Length"));
  EXPECT_EQ(ambtest::raw_exchange(server.port(), "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 13\r\n"
            "Connection: close\r\n\r\nok:0123456789");
  EXPECT_EQ(recorder.requests.size(), 1u);
}

TEST(HttpServer, BodyArrivingInPiecesAndConcurrentConnections) {
  Recorder recorder;
  RunningServer<> server(recorder.handler(), 1 << 20);
  // A slow client holds its own thread only; others are answered meanwhile.
  const int slow = ambtest::connect_tcp(server.port());
  ambtest::send_all(slow, "POST /slow HTTP/1.1\r\nContent-Length: 40000\r\n\r\n" + std::string(20000, 's'));
  EXPECT_EQ(ambtest::raw_exchange(server.port(), "GET /x HTTP/1.1\r\n\r\n").substr(0, 15), "HTTP/1.1 200 OK");
  ambtest::send_all(slow, std::string(20000, 't'));
  const std::string reply = ambtest::recv_until_close(slow);
  ::close(slow);
  EXPECT_NE(reply.find("Content-Length: 40003"), std::string::npos);
}

// A client that sends its whole request before reading the answer still gets the answer when the
// server answers before reading all of it: the server takes in and drops what keeps coming instead
// of resetting the connection.
TEST(HttpServer, AnEarlyAnswerReachesAClientThatSendsItsWholeBodyFirst) {
  Recorder recorder;
  RunningServer<> server(recorder.handler(), 1000);
  const std::string body(3000000, 'b');
  const std::pair<std::string, int> cases[] = {
      {"POST / HTTP/1.1\r\nContent-Length: 3000000\r\n\r\n", 413},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 411},
      {"POST / HTTP/1.1\r\nContent-Length: 3000000x\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 3000000\r\nContent-Length: 5\r\n\r\n", 400},
  };
  for (const auto& [head, status] : cases) {
    int answered = 0;
    for (int i = 0; i < 10; ++i) answered += ambtest::status_after_sending_all(server.port(), head + body) == status;
    EXPECT_EQ(answered, 10) << head;
  }
  EXPECT_TRUE(recorder.requests.empty());
}

TEST(HttpServer, WhatFollowsAnEarlyAnswerIsDroppedWithinBounds) {
  Recorder recorder;
  constexpr std::size_t kBound = std::size_t{8} << 20;
  const std::string refused = "POST / HTTP/1.1\r\nContent-Length: 4000000000\r\n\r\n";
  {
    // Up to the byte bound, what comes is taken; past it the connection is cut. Socket buffers
    // alone would hold a few MiB.
    RunningServer<> server(recorder.handler(), 1000, [](http::Server& s) {
      s.linger_bytes = kBound;
      s.linger_timeout = 60s;
    });
    const int fd = ambtest::connect_tcp(server.port());
    ambtest::send_all(fd, refused);
    const ambtest::SendRun run = ambtest::send_until_cut(fd, std::size_t{1} << 30, 65536, 0ms);
    EXPECT_TRUE(run.cut);
    EXPECT_GE(run.sent, kBound);
    EXPECT_LT(run.sent, kBound + (std::size_t{96} << 20));
    EXPECT_EQ(ambtest::parse_http_reply(ambtest::recv_until_close(fd, 5s)).status, 413);
    ::close(fd);
  }
  {
    // A client that keeps trickling is taken for the time bound and cut after it.
    RunningServer<> server(recorder.handler(), 1000, [](http::Server& s) { s.linger_timeout = 1s; });
    const int fd = ambtest::connect_tcp(server.port());
    ambtest::send_all(fd, refused);
    EXPECT_EQ(ambtest::parse_http_reply(ambtest::recv_until_close(fd, 5s)).status, 413);
    const ambtest::SendRun run = ambtest::send_until_cut(fd, 1000, 1, 20ms);
    ::close(fd);
    EXPECT_TRUE(run.cut);
    EXPECT_GT(run.lasted, 300ms);
  }
  {
    // A request read to its end is closed at once: nothing after it is waited for.
    RunningServer<> server(recorder.handler(), 1000, [](http::Server& s) { s.linger_timeout = 60s; });
    const int fd = ambtest::connect_tcp(server.port());
    ambtest::send_all(fd, "POST /whole HTTP/1.1\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(ambtest::parse_http_reply(ambtest::recv_until_close(fd, 5s)).status, 200);
    const ambtest::SendRun run = ambtest::send_until_cut(fd, 100, 1, 20ms);
    ::close(fd);
    EXPECT_TRUE(run.cut);
  }
}

// Sends `request` a byte at a time every 20 ms (starting again when it is used up) until the
// server answers; returns the whole reply, or "" when none came within 200 steps.
std::string trickle_until_answered(int port, const std::string& request) {
  const int fd = ambtest::connect_tcp(port);
  std::string reply;
  for (int step = 0; step < 200 && reply.empty(); ++step) {
    ::send(fd, &request[static_cast<std::size_t>(step) % request.size()], 1, MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) reply = ambtest::recv_until_close(fd, 5s);
  }
  ::close(fd);
  return reply;
}

TEST(HttpServer, HeadAndBodyMustArriveInTime) {
  Recorder recorder;
  RunningServer<> server(recorder.handler(), 1000, [](http::Server& s) {
    s.head_timeout = 300ms;
    s.body_timeout = 300ms;
  });
  struct Case {
    std::string sent;  // then the client goes quiet
    std::string detail;
  };
  const Case stalled[] = {
      {"", "Timed out while reading headers"},
      {"GET /health HTTP/1.1\r\nX-Half: ", "Timed out while reading headers"},
      {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n", "Timed out while reading body"},
      {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n01234", "Timed out while reading body"},
  };
  for (const Case& c : stalled) {
    const int fd = ambtest::connect_tcp(server.port());
    ambtest::send_all(fd, c.sent);
    EXPECT_EQ(ambtest::recv_until_close(fd, 5s), bad_request(c.detail)) << c.sent;
    ::close(fd);
  }
  // A client that keeps sending, a byte at a time, is cut all the same.
  EXPECT_EQ(trickle_until_answered(server.port(), "GET / HTTP/1.1\r\nX-Slow: abcdefghijklmnopqrstuvwxyz"),
            bad_request("Timed out while reading headers"));
  EXPECT_TRUE(recorder.requests.empty());
  // A prompt client is still served.
  EXPECT_EQ(ambtest::raw_exchange(server.port(), "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nok").substr(0, 15),
            "HTTP/1.1 200 OK");
}

// True when the server closes `fd` within a few seconds without sending anything.
bool closed_without_reply(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// True when nothing (neither bytes nor a close) has come from the server on `fd`.
bool still_waiting(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// Limits for the eviction tests: a cap of `cap`, and deadlines long enough that no stalled client
// is cut by them while a test runs (so only eviction can make room).
std::function<void(http::Server&)> capped(std::size_t cap) {
  return [cap](http::Server& s) {
    s.max_connections = cap;
    s.head_timeout = 60s;
    s.body_timeout = 60s;
  };
}

TEST(HttpServer, TricklingClientsAtTheCapMakeRoomForNewClientsOldestFirst) {
  Recorder recorder;
  RunningServer<> server(recorder.handler(), 1000, capped(4));
  std::mutex trickling_mutex;
  std::vector<int> trickling;  // guarded by trickling_mutex
  for (int i = 0; i < 4; ++i) trickling.push_back(ambtest::connect_tcp(server.port()));
  // Each sends a byte of a head it never finishes every 20 ms, for at most 10 s.
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    const std::string head = "GET /slow HTTP/1.1\r\nX-Slow: " + std::string(600, 's');
    for (std::size_t step = 0; step < 500 && !stop; ++step) {
      {
        std::lock_guard<std::mutex> lock(trickling_mutex);
        for (int fd : trickling) ::send(fd, &head[step % head.size()], 1, MSG_NOSIGNAL);
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  // Every new client is answered while the cap is full of tricklers; each time the trickler that
  // has waited longest is closed, and only that one.
  constexpr std::size_t kRounds = 4;
  for (std::size_t served = 0; served < kRounds; ++served) {
    EXPECT_EQ(ambtest::raw_exchange(server.port(), "GET /new HTTP/1.1\r\n\r\n", 5s).substr(0, 15),
              "HTTP/1.1 200 OK")
        << served;
    EXPECT_TRUE(closed_without_reply(trickling[served])) << served;
    for (std::size_t i = served + 1; i < trickling.size(); ++i) EXPECT_TRUE(still_waiting(trickling[i])) << i;
    // Another trickler takes the freed slot, so the cap stays full.
    if (served + 1 < kRounds) {
      const int late = ambtest::connect_tcp(server.port());
      ambtest::send_all(late, "GET /late HTTP/1.1\r\nX-Slow: s");
      std::lock_guard<std::mutex> lock(trickling_mutex);
      trickling.push_back(late);
    }
  }
  stop = true;
  trickler.join();
  for (int fd : trickling) ::close(fd);
  std::lock_guard<std::mutex> lock(recorder.mutex);
  ASSERT_EQ(recorder.requests.size(), 4u);
  for (const auto& request : recorder.requests) EXPECT_EQ(request.target, "/new");
}

TEST(HttpServer, EvictsAHeadStillComingBeforeABody) {
  const std::string part_body = "POST /upload HTTP/1.1\r\nContent-Length: 10\r\n\r\n01234";
  const std::string part_head = "GET /h HTTP/1.1\r\nX-Half: ";
  struct Case {
    std::vector<std::string> sent;  // by the clients holding the cap, in connection order
    std::size_t evicted;
  };
  const Case cases[] = {
      {{"", "", ""}, 0},
      {{part_body, part_head, ""}, 1},
      {{part_body, part_body, part_head}, 2},
      {{part_body, part_body, part_body}, 0},
  };
  for (const Case& c : cases) {
    Recorder recorder;
    RunningServer<> server(recorder.handler(), 1000, capped(c.sent.size()));
    std::vector<int> held;
    for (const std::string& sent : c.sent) {
      held.push_back(ambtest::connect_tcp(server.port()));
      ambtest::send_all(held.back(), sent);
    }
    std::this_thread::sleep_for(200ms);  // the server reads what they sent
    EXPECT_EQ(ambtest::raw_exchange(server.port(), "GET /new HTTP/1.1\r\n\r\n", 5s).substr(0, 15), "HTTP/1.1 200 OK");
    for (std::size_t i = 0; i < held.size(); ++i) {
      EXPECT_EQ(i == c.evicted ? closed_without_reply(held[i]) : still_waiting(held[i]), true)
          << "case evicting " << c.evicted << ", client " << i;
      ::close(held[i]);
    }
  }
}

// Connections that only drop what follows their answer are the first to make room at the cap, so
// clients that keep them open cannot hold the cap for the time the dropping may take.
TEST(HttpServer, ConnectionsDroppingWhatFollowsTheirAnswerMakeRoomFirst) {
  Recorder recorder;
  RunningServer<> server(recorder.handler(), 1000, [](http::Server& s) {
    capped(3)(s);
    s.linger_timeout = 60s;
  });
  const int reading_head = ambtest::connect_tcp(server.port());
  ambtest::send_all(reading_head, "GET /h HTTP/1.1\r\nX-Half: ");
  // Two clients refused before their bodies, which sent them whole and keep their sockets open.
  std::vector<int> refused;
  for (int i = 0; i < 2; ++i) {
    refused.push_back(ambtest::connect_tcp(server.port()));
    ambtest::send_all(refused.back(), "POST / HTTP/1.1\r\nContent-Length: 3000000\r\n\r\n" + std::string(3000000, 'b'));
    pollfd p{refused.back(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    char head[12];
    ASSERT_EQ(::recv(refused.back(), head, sizeof head, MSG_WAITALL), 12);
    EXPECT_EQ(std::string(head, 12), "HTTP/1.1 413");
  }
  std::this_thread::sleep_for(200ms);  // both are past their answers
  // A new client closes the older of them; the other one and the one reading its head are kept.
  EXPECT_EQ(ambtest::raw_exchange(server.port(), "GET /new HTTP/1.1\r\n\r\n", 5s).substr(0, 15), "HTTP/1.1 200 OK");
  // Closed: once a send has met the closed socket, the next one fails.
  EXPECT_TRUE(ambtest::send_until_cut(refused[0], 50, 1, 20ms).cut);
  EXPECT_FALSE(ambtest::send_until_cut(refused[1], 5, 1, 20ms).cut);
  EXPECT_TRUE(still_waiting(reading_head));
  for (int fd : refused) ::close(fd);
  ::close(reading_head);
}

// A handler that blocks requests for /block until opened.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  int entered = 0;  // guarded by mutex
  bool open = false;  // guarded by mutex

  http::Server::Handler handler() {
    return [this](const http::Request& request) {
      if (request.target == "/block") {
        std::unique_lock<std::mutex> lock(mutex);
        ++entered;
        cv.notify_all();
        cv.wait_for(lock, 10s, [this] { return open; });
      }
      http::Response response;
      response.body = request.target;
      return response;
    };
  }
  bool wait_entered(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, 5s, [&] { return entered >= count; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    cv.notify_all();
  }
};

TEST(HttpServer, ConnectionsBeingAnsweredAreNeverEvicted) {
  Gate gate;
  RunningServer<> server(gate.handler(), 1000, capped(2));
  const int answering = ambtest::connect_tcp(server.port());
  ambtest::send_all(answering, "GET /block HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(gate.wait_entered(1));
  const int idle = ambtest::connect_tcp(server.port());
  // The idle connection makes room; the one whose handler runs keeps its slot.
  EXPECT_EQ(ambtest::raw_exchange(server.port(), "GET /new HTTP/1.1\r\n\r\n", 5s).substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_TRUE(closed_without_reply(idle));
  EXPECT_TRUE(still_waiting(answering));
  ::close(idle);

  // With every slot answering, a new client waits in the listen queue.
  const int answering2 = ambtest::connect_tcp(server.port());
  ambtest::send_all(answering2, "GET /block HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(gate.wait_entered(2));
  const int queued = ambtest::connect_tcp(server.port());
  ambtest::send_all(queued, "GET /queued HTTP/1.1\r\n\r\n");
  pollfd p{queued, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 300), 0);
  EXPECT_TRUE(still_waiting(answering));
  EXPECT_TRUE(still_waiting(answering2));

  // Once the handlers return, every client gets its reply and slots come back.
  gate.release();
  for (int fd : {answering, answering2, queued}) {
    const std::string reply = ambtest::recv_until_close(fd, 5s);
    EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK");
    ::close(fd);
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(ambtest::raw_exchange(server.port(), "GET / HTTP/1.1\r\n\r\n").substr(0, 15), "HTTP/1.1 200 OK");
  }
}

// Fails to start a thread for the first connection only.
class FlakyThreadServer : public http::Server {
 public:
  using http::Server::Server;
  std::atomic<int> attempts{0};

 protected:
  void start_thread(std::function<void()> work) override {
    if (attempts++ == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    http::Server::start_thread(std::move(work));
  }
};

TEST(HttpServer, ConnectionWithoutThreadIsDroppedAndServingGoesOn) {
  Recorder recorder;
  RunningServer<FlakyThreadServer> server(recorder.handler());
  EXPECT_EQ(ambtest::raw_exchange(server.port(), "GET / HTTP/1.1\r\n\r\n"), "");
  EXPECT_EQ(ambtest::raw_exchange(server.port(), "GET / HTTP/1.1\r\n\r\n").substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(server.server().attempts, 2);
}

TEST(HttpServer, StartupErrors) {
  Recorder recorder;
  RunningServer<> taken(recorder.handler());
  http::Server same_port("127.0.0.1", taken.port(), recorder.handler(), 10);
  try {
    same_port.run();
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Could not bind HTTP server");
  }
  http::Server bad_host("no-such-host.invalid", 1, recorder.handler(), 10);
  try {
    bad_host.run();
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "getaddrinfo failed for listen address");
  }
  EXPECT_EQ(http::Server::escape_json("a\"b\\c\nd\re\tf\x01\xC3\xA9/"), "a\\\"b\\\\c\\nd\\re\\tf\x01\xC3\xA9/");
}

constexpr std::string_view kHealth = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";

// Sends `request` to 127.0.0.1 or ::1 and returns the reply's status code from its status line,
// 0 when none came within 30 s. Plain system calls only: it runs in a forked child of a threaded
// process.
int status_from(bool ipv6, int port, std::string_view request = kHealth) {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (ipv6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(address);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    length = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(address);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof a;
  }
  const int fd = ::socket(address.ss_family, SOCK_STREAM, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) return 0;
  const timeval wait{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
  char reply[64] = {};
  std::size_t got = 0;
  while (got < 12) {
    const ssize_t n = ::recv(fd, reply + got, sizeof reply - 1 - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got < 12) return 0;
  return (reply[9] - '0') * 100 + (reply[10] - '0') * 10 + (reply[11] - '0');
}

TEST(HttpServer, OtherAccountsAreRefusedOnLoopbackListenersOnly) {
  const std::optional<ambtest::Account> other = ambtest::unprivileged_account();
  if (!other || other->uid == ::geteuid()) GTEST_SKIP() << "needs to run as root with an account to drop to";
  const int probe = ambtest::listen_loopback6_on(ambtest::free_port());
  const bool have_ipv6 = probe >= 0;
  if (probe >= 0) ::close(probe);
  struct Case {
    std::string host;
    bool ipv6;  // how the client connects
    bool allow_other_accounts;
    int other_status;
  };
  const Case cases[] = {
      {"127.0.0.1", false, false, 403},
      {"::1", true, false, 403},
      {"::ffff:127.0.0.1", false, false, 403},  // IPv4 clients of an IPv6 socket
      {"127.0.0.1", false, true, 200},
      {"::1", true, true, 200},
      {"0.0.0.0", false, false, 200},  // not a loopback listener: served as before
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + (c.allow_other_accounts ? " allowing other accounts" : ""));
    if (c.ipv6 && !have_ipv6) continue;
    Recorder recorder;
    RunningServer<> server(
        recorder.handler(), 1000, [&](http::Server& s) { s.allow_other_accounts = c.allow_other_accounts; }, c.host);
    const int port = server.port();
    EXPECT_EQ(ambtest::run_as(*other, [&] { return status_from(c.ipv6, port) == c.other_status ? 0 : 1; }), 0);
    // The server's own account is always served.
    EXPECT_EQ(status_from(c.ipv6, port), 200);
  }
}

TEST(HttpServer, ARefusedClientIsAnsweredWithoutItsBody) {
  const std::optional<ambtest::Account> other = ambtest::unprivileged_account();
  if (!other || other->uid == ::geteuid()) GTEST_SKIP() << "needs to run as root with an account to drop to";
  Recorder recorder;
  // The body would be awaited far longer than the client waits for its reply.
  RunningServer<> server(recorder.handler(), 1 << 30, [](http::Server& s) { s.body_timeout = 10min; });
  const int port = server.port();
  // The head of a large request, and none of its body.
  const std::string head = "POST /v1/documents HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n";
  EXPECT_EQ(ambtest::run_as(*other, [&] { return status_from(false, port, head) == 403 ? 0 : 1; }), 0);
  std::lock_guard<std::mutex> lock(recorder.mutex);
  EXPECT_TRUE(recorder.requests.empty());
}

}  // namespace
