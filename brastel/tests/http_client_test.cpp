/*
 * Tests the HTTP client used to reach llama-server: URL and number parsing, reply framing and
 * chunked decoding, then `post_json` against live loopback peers. Pure parsers are fed
 * table-driven cases and their exact error messages are compared through `error_of`. The network
 * tests start a scripted server, or one of the two peer classes here, and check the request bytes
 * sent, the deadlines in `ClientLimits` and the reply size cap. The last tests show how
 * `ReplyBudget` leases share one byte limit across replies that are being read or are held.
 */
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brastel/http/client.h"
#include "brastel/http/text.h"
#include "brastel/http/url.h"
#include "brastel/tests/error_of.h"
#include "brastel/tests/scripted_http_server.h"
#include "testsupport/net.h"

namespace http = brastel::http;

namespace {

using brastel_test::error_of;

// The port defaults to 80, and only a leading number is read from it: "8080abc" gives 8080 and "
// +81" gives 81. IPv6 hosts are accepted with or without brackets. Query and fragment stay in the
// base path unchanged.
TEST(HttpUrl, ParsesHostPortAndBasePath) {
  struct Case {
    std::string text, host;
    int port;
    std::string base;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", "127.0.0.1", 8080, ""},
      {"http://host:8080/api/", "host", 8080, "/api/"},
      {"http://[::1]:9000/x", "::1", 9000, "/x"},
      {"http://[::1]", "::1", 80, ""},
      {"http://::1", "::1", 80, ""},
      {"http://host:8080abc", "host", 8080, ""},
      {"http://host", "host", 80, ""},
      {"http://h/a?b#c", "h", 80, "/a?b#c"},
      {"http://h: +81/", "h", 81, "/"},
  };
  for (const Case& c : cases) {
    const http::Url url = http::parse_http_url(c.text);
    EXPECT_EQ(url.host, c.host) << c.text;
    EXPECT_EQ(url.port, c.port) << c.text;
    EXPECT_EQ(url.base_path, c.base) << c.text;
  }
}

// The scheme test is case-sensitive, and an empty string fails it first. Ports must lie in
// 1..65535, so 0, 65536 and -80 share the host/port message. A port with no digits fails inside
// the number parser and surfaces that parser's message instead.
TEST(HttpUrl, RejectsWithExactMessages) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://h", "Only http:// llama URLs are supported in brastel v0"},
      {"HTTP://h", "Only http:// llama URLs are supported in brastel v0"},
      {"", "Only http:// llama URLs are supported in brastel v0"},
      {"http://", "Invalid HTTP URL"},
      {"http:///x", "Invalid HTTP URL"},
      {"http://[::1]9000", "Invalid IPv6 URL port"},
      {"http://[::1", "Invalid IPv6 URL"},
      {"http://:8080", "Invalid HTTP URL host/port"},
      {"http://host:0", "Invalid HTTP URL host/port"},
      {"http://host:65536", "Invalid HTTP URL host/port"},
      {"http://host:-80", "Invalid HTTP URL host/port"},
      {"http://[]:80", "Invalid HTTP URL host/port"},
      {"http://host:abc", "Invalid number: no digits"},
      {"http://host:4294967376", "Number out of range"},  // would wrap to 80 in 32 bits
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(error_of([&] { http::parse_http_url(text); }), message) << text;
  }
}

// The prefix rule skips leading whitespace, takes one optional sign, then reads digits up to the
// first non-digit. A minus sign negates in unsigned arithmetic, so "-1" becomes 2^64-1. A sign
// with no digit after it counts as no digits.
TEST(HttpNumbers, PrefixRule) {
  EXPECT_EQ(http::parse_u64_prefix(" \t12abc"), 12u);
  EXPECT_EQ(http::parse_u64_prefix("+5"), 5u);
  EXPECT_EQ(http::parse_u64_prefix("-1"), 18446744073709551615u);
  EXPECT_EQ(http::parse_u64_prefix("18446744073709551615"), 18446744073709551615u);
  EXPECT_EQ(error_of([] { http::parse_u64_prefix("18446744073709551616"); }), "Number out of range");
  EXPECT_EQ(error_of([] { http::parse_u64_prefix("x1"); }), "Invalid number: no digits");
  EXPECT_EQ(error_of([] { http::parse_u64_prefix("-"); }), "Invalid number: no digits");
  EXPECT_EQ(http::parse_i64_prefix("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(http::parse_i64_prefix("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(error_of([] { http::parse_i64_prefix("9223372036854775808"); }), "Number out of range");
  // Only ASCII whitespace is stripped; a byte above 0x7F at either end is kept.
  EXPECT_EQ(http::trim(" \t\v\f\r\nx y\n"), "x y");
  EXPECT_EQ(http::trim("\xA0x\xA0"), "\xA0x\xA0");
}

// Content-Length cuts off extra bytes ("hello..." keeps 5). Without a length, the body runs to the
// end. Chunk extensions such as ";x=1" are ignored. "chunked" found anywhere in Transfer-Encoding,
// in any case, overrides Content-Length. A missing CRLF after the last zero chunk is tolerated.
TEST(HttpClientResponse, FramingAndBodies) {
  struct Case {
    std::string raw;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello...", 200, "hello"},
      {"HTTP/1.1 500 Oops\r\nContent-Type: application/json\r\n\r\n{\"e\":1}", 500, "{\"e\":1}"},
      {"HTTP/1.0 201\r\n\r\n", 201, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n5;x=1\r\nefghi\r\n0\r\n\r\n", 200,
       "abcdefghi"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, CHUNKED\r\nContent-Length: 2\r\n\r\n3\r\nxyz\r\n0\r\n", 200,
       "xyz"},
  };
  for (const Case& c : cases) {
    const http::ClientResponse r = http::parse_client_response(c.raw);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // A bare LF ends a head line. Names are lowercased and values trimmed, and a later duplicate
  // replaces the earlier one ("1" then "2" leaves "2"). A line without a colon is dropped, which
  // leaves one header.
  const http::ClientResponse r =
      http::parse_client_response("HTTP/1.1 200 OK\nX-A:  1 \r\nx-a: 2\r\nnocolon\r\n\r\n");
  EXPECT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers.at("x-a"), "2");
}

// A head with no blank line after it is treated as malformed. The status must be a positive
// number. A body shorter than its declared length is an error, not a short body.
TEST(HttpClientResponse, FramingErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", "Malformed llama-server HTTP response"},
      {"\r\n\r\n", "Missing HTTP status line"},
      {"HTTP/1.1 abc\r\n\r\n", "Malformed HTTP status line"},
      {"HTTP/1.1\r\n\r\n", "Malformed HTTP status line"},
      {"HTTP/1.1 0 Zero\r\n\r\n", "Malformed HTTP status line"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabc", "Truncated HTTP response body"},
      {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\nabc", "Invalid number: no digits"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcdXY0\r\n\r\n", "Malformed chunk terminator"},
  };
  for (const auto& [raw, message] : cases) {
    EXPECT_EQ(error_of([&] { http::parse_client_response(raw); }), message) << raw;
  }
}

// Chunk sizes are hex and must fit in 64 bits. Sixteen F's parse as 2^64-1 and then fail as
// truncated; seventeen overflow and fail as a malformed size. Whitespace before the size,
// extensions and trailer lines after the zero chunk are accepted.
TEST(HttpChunked, DecodingErrorsAndHugeSizes) {
  const std::pair<std::string, std::string> cases[] = {
      {"4\r\nab", "Truncated chunked response"},
      {"4\r\nabcd", "Truncated chunked response"},
      {"zz\r\n", "Malformed chunk size"},
      {"\r\n", "Malformed chunk size"},
      {"4", "Malformed chunked response"},
      {"4\r\nabcd\r\n", "Malformed chunked response"},
      {"FFFFFFFFFFFFFFFF\r\nab\r\n0\r\n", "Truncated chunked response"},
      {"FFFFFFFFFFFFFFFFF\r\nab\r\n", "Malformed chunk size"},
  };
  for (const auto& [raw, message] : cases) {
    EXPECT_EQ(error_of([&] { http::decode_chunked(raw); }), message) << raw;
  }
  EXPECT_EQ(http::decode_chunked(" a;ext\r\n0123456789\r\n0\r\ntrailer: x\r\n"), "0123456789");
}

// The whole request is compared byte for byte. Base "/api/" and path "/v1/embeddings" join with a
// single slash, Content-Length 7 counts {"a":1}, and the extra headers follow the fixed ones in
// the order given.
TEST(HttpPostJson, SendsTheRequestBytesAndReadsTheReply) {
  brastel_test::ScriptedHttpServer server(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
  http::Url url = http::parse_http_url("http://127.0.0.1:" + std::to_string(server.port()) + "/api/");
  const http::ClientResponse r =
      http::post_json(url, "/v1/embeddings", "{\"a\":1}", {{"Authorization", "Bearer k"}, {"X-B", "2"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{}");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0],
            "POST /api/v1/embeddings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                "\r\nContent-Type: application/json\r\nAccept: application/json\r\nContent-Length: 7\r\n"
                "Connection: close\r\nAuthorization: Bearer k\r\nX-B: 2\r\n\r\n{\"a\":1}");
}

// Base "/x" plus "/y" joins to "/x/y", and an empty base with an empty path still sends "/". The
// scripted server sends the same reply to both requests.
TEST(HttpPostJson, TargetAndHostForms) {
  brastel_test::ScriptedHttpServer server("HTTP/1.1 503 Busy\r\nContent-Length: 2\r\n\r\nno");
  const std::string port = std::to_string(server.port());
  // Base path without trailing slash, and an empty base with an empty path.
  http::ClientResponse r = http::post_json(http::parse_http_url("http://127.0.0.1:" + port + "/x"), "/y", "", {});
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "no");
  http::post_json(http::parse_http_url("http://127.0.0.1:" + port), "", "", {});
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].substr(0, requests[0].find("\r\n")), "POST /x/y HTTP/1.1");
  EXPECT_EQ(requests[1].substr(0, requests[1].find("\r\n")), "POST / HTTP/1.1");
}

// Nothing listens on a port from `free_port`, so the connection is refused. The ".invalid" domain
// never resolves. A server that closes without a byte yields an empty reply, which counts as
// malformed.
TEST(HttpPostJson, ConnectionFailures) {
  const int port = ambtest::free_port();
  EXPECT_EQ(error_of([&] { http::post_json(http::parse_http_url("http://127.0.0.1:" + std::to_string(port)), "/", "", {}); }),
            "Could not connect to llama-server");
  EXPECT_EQ(error_of([] { http::post_json(http::parse_http_url("http://no-such-host.invalid"), "/", "", {}); }),
            "Could not resolve llama-server host");
  brastel_test::ScriptedHttpServer silent("");
  EXPECT_EQ(error_of([&] { http::post_json(http::parse_http_url("http://127.0.0.1:" + std::to_string(silent.port())), "/", "", {}); }),
            "Malformed llama-server HTTP response");
}

// A peer that never takes its connection off the listen queue: the handshake completes, the
// request lands in the socket buffers and no byte ever comes back.
class UnansweredPeer {
 public:
  // `port_` is declared before `fd_`, so it is set to 0 before `listen_loopback` receives it;
  // `url()` relies on the value that call leaves there.
  explicit UnansweredPeer(int backlog = 16) : fd_(ambtest::listen_loopback(port_, backlog)) {}
  // The client sockets from `fill_listen_queue` are kept open until here, so their connections
  // stay queued for the whole test.
  ~UnansweredPeer() {
    for (int fd : clients_) ::close(fd);
    ::close(fd_);
  }
  http::Url url() const { return http::parse_http_url("http://127.0.0.1:" + std::to_string(port_)); }
  // Fills the listen queue with connections until the system stops completing new ones, so that
  // the next connect hangs; false when it never stops.
  bool fill_listen_queue() {
    // Each socket is non-blocking, so `connect` returns at once, and a handshake that completes
    // makes the socket writable. A socket still not writable after 500 ms means the queue has
    // stopped taking connections. The loop gives up after 64 tries.
    for (int i = 0; i < 64; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port_));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
      clients_.push_back(fd);
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 500) == 0) return true;
    }
    return false;
  }

 private:
  int port_ = 0;
  int fd_;
  std::vector<int> clients_;
};

// `took` spans the whole call up to its throw, measured on the steady clock, so the tests can
// check that a deadline was waited out rather than hit early.
std::string timed_error(const std::function<void()>& fn, std::chrono::milliseconds& took) {
  const auto start = std::chrono::steady_clock::now();
  std::string message = error_of(fn);
  took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return message;
}

// The first limit bounds connecting, as ConnectDeadline shows; both are 300 ms here.
TEST(HttpPostJson, DeadlinesEndCallsToSilentServers) {
  const http::ClientLimits deadlines{std::chrono::milliseconds(300), std::chrono::milliseconds(300)};
  std::chrono::milliseconds took{};

  // Connected, request sent, no reply.
  UnansweredPeer silent;
  EXPECT_EQ(timed_error([&] { http::post_json(silent.url(), "/v1/embeddings", "{}", {}, deadlines); }, took),
            "llama-server sent no response bytes for 300 ms");
  EXPECT_GE(took, std::chrono::milliseconds(300));

  // A request larger than the socket buffers that nobody reads.
  const std::string big(32 << 20, 'x');
  EXPECT_EQ(timed_error([&] { http::post_json(silent.url(), "/v1/embeddings", big, {}, deadlines); }, took),
            "llama-server accepted no request bytes for 300 ms");
  EXPECT_GE(took, std::chrono::milliseconds(300));

  // Whole seconds are named as such.
  EXPECT_EQ(error_of([&] {
              // A deadline of 1000 ms is printed as "1 s" rather than "1000 ms".
              http::post_json(silent.url(), "/", "{}", {}, {std::chrono::seconds(1), std::chrono::seconds(1)});
            }),
            "llama-server sent no response bytes for 1 s");

  // A reply that keeps coming is read whatever it takes in all.
  brastel_test::ScriptedHttpServer answering("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(http::post_json(http::parse_http_url("http://127.0.0.1:" + std::to_string(answering.port())), "/", "{}",
                            {}, deadlines)
                .body,
            "{}");
}

TEST(HttpPostJson, ConnectDeadline) {
  // A backlog of 0 lets the queue fill after very few connections, so the next connect hangs until
  // the client's connect deadline.
  UnansweredPeer full(0);
  if (!full.fill_listen_queue()) GTEST_SKIP() << "this system completes every connection to a full listen queue";
  std::chrono::milliseconds took{};
  EXPECT_EQ(timed_error([&] {
              http::post_json(full.url(), "/", "{}", {},
                              {std::chrono::milliseconds(300), std::chrono::seconds(60)});
            }, took),
            "Could not connect to llama-server within 300 ms");
  EXPECT_GE(took, std::chrono::milliseconds(300));
}

// A peer that answers with a reply head and then one body byte every 50 ms, never finishing, until
// the client closes or the peer is destroyed.
class TricklingPeer {
 public:
  // The same member order lets `listen_loopback` set `port_`. The accept loop polls in 20 ms steps
  // so that a `stop_` set by the destructor ends it even if no client ever comes.
  TricklingPeer() : fd_(ambtest::listen_loopback(port_)) {
    thread_ = std::thread([this] {
      int client = -1;
      while (!stop_ && client < 0) client = ambtest::accept_within(fd_, std::chrono::milliseconds(20));
      if (client < 0) return;
      ambtest::send_all(client, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
      // The 100000-byte body never completes at one byte per 50 ms. MSG_NOSIGNAL turns a closed
      // client into a failed send, which ends the loop, instead of a SIGPIPE.
      while (!stop_ && ::send(client, " ", 1, MSG_NOSIGNAL) == 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ::close(client);
    });
  }
  // `stop_` is set and the thread joined before `fd_` is closed, so the thread never polls a
  // closed listener.
  ~TricklingPeer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  http::Url url() const { return http::parse_http_url("http://127.0.0.1:" + std::to_string(port_)); }

 private:
  int port_ = 0;
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// With `total` at 400 ms and `silence` at 10 s, finishing under 8 s shows that only the total
// deadline ended the call.
TEST(HttpPostJson, TotalDeadlineEndsAReplyThatNeverFinishes) {
  // The silence deadline alone is never reached: a byte comes every 50 ms.
  http::ClientLimits limits;
  limits.silence = std::chrono::seconds(10);
  limits.total = std::chrono::milliseconds(400);
  TricklingPeer trickling;
  std::chrono::milliseconds took{};
  EXPECT_EQ(timed_error([&] { http::post_json(trickling.url(), "/v1/embeddings", "{}", {}, limits); }, took),
            "llama-server did not finish its response within 400 ms");
  EXPECT_GE(took, std::chrono::milliseconds(400));
  EXPECT_LT(took, std::chrono::seconds(8));

  // Connecting counts too: with nothing accepting, the whole call's deadline ends the wait.
  UnansweredPeer full(0);
  if (full.fill_listen_queue()) {
    // The connect limit is raised to 10 s so that only the 400 ms total can end the wait.
    limits.connect = std::chrono::seconds(10);
    EXPECT_EQ(error_of([&] { http::post_json(full.url(), "/", "{}", {}, limits); }),
              "llama-server did not finish its response within 400 ms");
  }
}

// Worked sizes: head 19 plus 81 bytes is exactly 100 and accepted, while 82 makes 101 and is
// refused. In the declared case the head is 17 + 20 + 2 = 39 bytes, and 39 + 61 = 100. A head of
// 17 + 200 bytes fails the cap before it ever ends.
TEST(HttpPostJson, ReplySizeCap) {
  // Replies counted as read off the wire, head included; the cap is 100 bytes.
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";  // 19 bytes
  struct Case {
    std::string reply;
    std::string error;  // "" when the reply is taken
  };
  const Case cases[] = {
      {head + std::string(81, 'x'), ""},
      {head + std::string(82, 'x'), "llama-server response larger than 100 bytes"},
      {head + std::string(1 << 20, 'x'), "llama-server response larger than 100 bytes"},
      // Refused on its declared length, before the body is read.
      {"HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n{}", "llama-server response larger than 100 bytes"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 61\r\n\r\n" + std::string(61, 'y'), ""},  // 100 bytes
      // A chunked reply's Content-Length is not its size; its bytes are.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 999999\r\n\r\n2\r\n{}\r\n0\r\n\r\n", ""},
      // A head that never ends.
      {"HTTP/1.1 200 OK\r\n" + std::string(200, 'h'), "llama-server response larger than 100 bytes"},
  };
  http::ClientLimits limits;
  limits.max_response_bytes = 100;
  for (const Case& c : cases) {
    brastel_test::ScriptedHttpServer server(c.reply);
    const http::Url url = http::parse_http_url("http://127.0.0.1:" + std::to_string(server.port()));
    if (c.error.empty()) {
      EXPECT_NO_THROW(http::post_json(url, "/", "{}", {}, limits)) << c.reply.substr(0, 60);
    } else {
      EXPECT_EQ(error_of([&] { http::post_json(url, "/", "{}", {}, limits); }), c.error) << c.reply.substr(0, 60);
    }
  }
}

// Trace: the budget is 100 and a takes 60. b asking 41 would make 101, so nothing is taken; 40
// fills it to 100. a shrinking to 10 leaves 50. The move carries b's 40 without changing the
// total, and 10 + 90 fits. Leaving the scope returns 90, and assigning an empty lease returns a's
// 10.
TEST(ReplyBudget, LeasesShareTheLimitAndGiveTheirShareBack) {
  const auto budget = std::make_shared<http::ReplyBudget>(100);
  http::ReplyBudget::Lease a(budget);
  EXPECT_TRUE(a.resize(60));
  {
    http::ReplyBudget::Lease b(budget);
    EXPECT_FALSE(b.resize(41));  // one byte too many: nothing taken
    EXPECT_EQ(budget->used(), 60u);
    EXPECT_TRUE(b.resize(40));
    EXPECT_TRUE(a.resize(10));  // smaller: always
    http::ReplyBudget::Lease moved(std::move(b));
    EXPECT_EQ(budget->used(), 50u);
    EXPECT_TRUE(moved.resize(90));
  }
  EXPECT_EQ(budget->used(), 10u);
  a = http::ReplyBudget::Lease();
  EXPECT_EQ(budget->used(), 0u);
  // Without a budget every size is granted.
  EXPECT_TRUE(http::ReplyBudget::Lease().resize(std::uint64_t{1} << 40));
}

// The body is 1572864 bytes, and its buffer is at most 1572864 + 393216 = 1966080, under the
// 2097152 cap. The budget is 3145728, and `used()` equals the held body's capacity, so the
// response itself carries the lease.
TEST(HttpPostJson, ARepliesBufferStaysWithinItsCapAndItsBudget) {
  // A reply without Content-Length grows its buffer by a quarter at a time and is charged for the
  // buffer it keeps: 1.5 MiB of body takes less than 2 MiB, and two such replies do not fit 3 MiB.
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::string body(kMiB + kMiB / 2, 'x');
  brastel_test::ScriptedHttpServer endless("HTTP/1.1 200 OK\r\n\r\n" + body);
  brastel_test::ScriptedHttpServer declared("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                            "\r\n\r\n" + body);
  const auto url = [](const brastel_test::ScriptedHttpServer& server) {
    return http::parse_http_url("http://127.0.0.1:" + std::to_string(server.port()));
  };
  http::ClientLimits limits;
  limits.max_response_bytes = 2 * kMiB;
  limits.budget = std::make_shared<http::ReplyBudget>(3 * kMiB);

  std::optional<http::ClientResponse> first = http::post_json(url(endless), "/", "{}", {}, limits);
  EXPECT_EQ(first->body, body);
  EXPECT_LE(first->body.capacity(), body.size() + body.size() / 4);  // the body is the buffer itself
  EXPECT_EQ(limits.budget->used(), first->body.capacity());
  // While the first reply is held, the budget has no room for another one like it.
  try {
    http::post_json(url(endless), "/", "{}", {}, limits);
    ADD_FAILURE() << "no budget error";
  } catch (const http::ReplyBudgetExceeded& e) {
    EXPECT_STREQ(e.what(), "llama-server reply not read: replies being read already hold the 3145728 bytes they may "
                           "hold at once; retry later");
  }
  EXPECT_EQ(limits.budget->used(), first->body.capacity());
  // Dropping the held response returns its whole share, bringing usage back to 0.
  first.reset();
  EXPECT_EQ(limits.budget->used(), 0u);

  // A declared length is taken in one step: the buffer is exactly head and body.
  {
    const http::ClientResponse sized = http::post_json(url(declared), "/", "{}", {}, limits);
    EXPECT_EQ(sized.body, body);
    // The head is 17 (status line) + 16 ("Content-Length: ") + 7 digits + 4 (two CRLFs) = 44
    // bytes, which the formula writes as 19 + 16 + 7 + 2. So the capacity is 1572864 + 44 =
    // 1572908.
    EXPECT_EQ(sized.body.capacity(), body.size() + 19 + 16 + std::to_string(body.size()).size() + 2);
  }
  // Once the replies are gone, the budget takes the next one.
  EXPECT_EQ(http::post_json(url(endless), "/", "{}", {}, limits).body, body);
  // The temporary response in the line above has been destroyed, so its lease is already returned.
  EXPECT_EQ(limits.budget->used(), 0u);
}

}  // namespace
