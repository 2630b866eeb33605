// Raw bytes against the running daemon: framing errors, size limits, routing.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brastel/tests/daemon_process.h"
#include "brastel/tests/e2e_helpers.h"
#include "brastel/tests/fake_services.h"
#include "testsupport/net.h"
#include "testsupport/process.h"
#include "testsupport/tempdir.h"
#include "testsupport/wait.h"

using namespace std::chrono_literals;

namespace {

std::string reply_bytes(int status, const std::string& reason, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST(BrastelRawHttp, FramingLimitsAndRoutes) {
  ambtest::TempDir dir;
  brastel_test::Daemon daemon(dir, "llama_url=http://127.0.0.1:9\nmax_request_bytes=100");
  const int port = daemon.port();
  const std::pair<std::string, std::string> cases[] = {
      {"GET /health\r\n\r\n",
       reply_bytes(400, "Bad Request", "{\"error\":\"bad_request\",\"detail\":\"Malformed request line\"}")},
      {"\r\n\r\n", reply_bytes(400, "Bad Request", "{\"error\":\"bad_request\",\"detail\":\"Missing request line\"}")},
      {"GET / SPDY/3\r\n\r\n",
       reply_bytes(400, "Bad Request", "{\"error\":\"bad_request\",\"detail\":\"Unsupported protocol\"}")},
      // One byte over the header limit, all of it read before the reply (see the server's unit test).
      {"GET /x" + std::string(65537 - 6, 'x'),
       reply_bytes(400, "Bad Request", "{\"error\":\"bad_request\",\"detail\":\"HTTP headers too large\"}")},
      // Only the headers: the 413 comes without the body being read.
      {"POST /v1/documents HTTP/1.1\r\nContent-Length: 101\r\n\r\n",
       reply_bytes(413, "Payload Too Large", "{\"error\":\"payload_too_large\"}")},
      {"GET /health?probe=1 HTTP/1.0\r\n\r\n",
       reply_bytes(200, "OK", "{\"ok\":true,\"service\":\"brastel\",\"version\":\"0.3.1\"}")},
      {"GET /nowhere HTTP/1.1\r\n\r\n",
       reply_bytes(404, "Not Found", "{\"detail\":\"Unknown endpoint\",\"error\":\"not_found\"}")},
      {"POST /health HTTP/1.1\r\n\r\n",
       reply_bytes(404, "Not Found", "{\"detail\":\"Unknown endpoint\",\"error\":\"not_found\"}")},
      {"GET /v1/jobs/job%5Fx HTTP/1.1\r\n\r\n",
       reply_bytes(404, "Not Found", "{\"detail\":\"Job not found\",\"error\":\"not_found\"}")},
      // The body is exactly Content-Length bytes: the rest would make the JSON invalid.
      {"POST /v1/search HTTP/1.1\r\nContent-Length: 11\r\n\r\n{\"query\":5}trailing",
       reply_bytes(422, "Unprocessable Entity", "{\"detail\":\"query is required\",\"error\":\"request_error\"}")},
      {"POST /v1/search HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + std::string(100, ' '),
       reply_bytes(400, "Bad Request",
                   "{\"detail\":\"JSON parse error at byte 100: Unexpected end of input\",\"error\":\"request_error\"}")},
      // The length is read one way only: headers that disagree, or a length beside a transfer
      // coding, are refused; a chunked body is not taken for JSON; repeating the same length is fine.
      {"GET /health HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 5\r\n\r\nhello",
       reply_bytes(400, "Bad Request", "{\"error\":\"bad_request\",\"detail\":\"Conflicting Content-Length headers\"}")},
      {"POST /v1/search HTTP/1.1\r\nContent-Length: 18\r\nTransfer-Encoding: chunked\r\n\r\n"
       "d\r\n{\"query\":\"x\"}\r\n0\r\n\r\n",
       reply_bytes(400, "Bad Request",
                   "{\"error\":\"bad_request\",\"detail\":\"Content-Length together with Transfer-Encoding\"}")},
      {"POST /v1/search HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nd\r\n{\"query\":\"x\"}\r\n0\r\n\r\n",
       reply_bytes(411, "Length Required",
                   "{\"error\":\"length_required\",\"detail\":\"Send the request body with Content-Length; "
                   "transfer-coded bodies are not read\"}")},
      {"GET /health HTTP/1.1\r\nContent-Length: 0\r\ncontent-length:  0\r\n\r\n",
       reply_bytes(200, "OK", "{\"ok\":true,\"service\":\"brastel\",\"version\":\"0.3.1\"}")},
  };
  for (const auto& [request, expected] : cases) {
    EXPECT_EQ(ambtest::raw_exchange(port, request), expected) << request.substr(0, 60);
  }
}

TEST(BrastelRawHttp, OddFramingIsRefusedAtOnce) {
  ambtest::TempDir dir;
  brastel_test::Daemon daemon(dir, "llama_url=http://127.0.0.1:9\nmax_request_bytes=100");
  const int port = daemon.port();
  const std::string bare_lf = reply_bytes(
      400, "Bad Request", "{\"error\":\"bad_request\",\"detail\":\"Request head lines must end with CRLF\"}");
  const std::string bad_length =
      reply_bytes(400, "Bad Request", "{\"error\":\"bad_request\",\"detail\":\"Invalid Content-Length\"}");
  const std::string body(17, ' ');
  const std::pair<std::string, std::string> cases[] = {
      // A head in bare-LF form, or with one line so ended, is answered without waiting for more.
      {"GET /health HTTP/1.1\nHost: here\n\n", bare_lf},
      {"GET /health HTTP/1.1\r\nHost: here\n\r\n", bare_lf},
      {"GET /health HTTP/1.1\r\nHost: here\r\n\n", bare_lf},
      {"GET /health\n\n", bare_lf},
      // A length is digits and nothing else.
      {"GET /health HTTP/1.1\r\nContent-Length: 17abc\r\n\r\n" + body, bad_length},
      {"GET /health HTTP/1.1\r\nContent-Length: +17\r\n\r\n" + body, bad_length},
      {"GET /health HTTP/1.1\r\nContent-Length: 17, 17\r\n\r\n" + body, bad_length},
      {"GET /health HTTP/1.1\r\nContent-Length: 1 7\r\n\r\n" + body, bad_length},
      {"GET /health HTTP/1.1\r\nContent-Length: -1\r\n\r\n", bad_length},
      {"GET /health HTTP/1.1\r\nContent-Length:\r\n\r\n", bad_length},
      {"GET /health HTTP/1.1\r\nContent-Length: 0x11\r\n\r\n" + body, bad_length},
      // Digits with blanks around them, and the same length twice, stand.
      {"GET /health HTTP/1.1\r\nContent-Length:  017 \r\nContent-Length: 017\r\n\r\n" + body,
       reply_bytes(200, "OK", "{\"ok\":true,\"service\":\"brastel\",\"version\":\"0.3.1\"}")},
  };
  for (const auto& [request, expected] : cases) {
    EXPECT_EQ(ambtest::raw_exchange(port, request), expected) << request.substr(0, 60);
  }
}

// What arrives on the socket until a blank line ends an answer's head, the peer closes, or 20 s pass.
std::string read_head(int fd) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (out.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char c;  // byte by byte, so that nothing after the head is taken
    if (::recv(fd, &c, 1, 0) <= 0) break;
    out += c;
  }
  return out;
}

TEST(BrastelRawHttp, AClientThatAsksBeforeSendingItsBodyIsAnsweredAtOnce) {
  brastel_test::FakeServices fake;
  ambtest::TempDir dir;
  brastel_test::Daemon daemon(dir, "llama_url=" + fake.url() + "\nembedding_model=m\nmax_request_bytes=3000000");
  const int port = daemon.port();
  const std::string body = brastel_test::doc("up", "Rivers carry sediment to the sea.");
  const std::string head = "POST /v1/documents HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nExpect: 100-Continue\r\n\r\n";
  {
    // The head is acceptable: the client is told to go on, and the request is served as usual.
    const int fd = ambtest::connect_tcp(port);
    ambtest::send_all(fd, head);
    EXPECT_EQ(read_head(fd), "HTTP/1.1 100 Continue\r\n\r\n");
    ambtest::send_all(fd, body);
    const ambtest::HttpReply reply = ambtest::parse_http_reply(ambtest::recv_until_close(fd, 30s));
    ::close(fd);
    EXPECT_EQ(reply.status, 201) << reply.body;
  }
  // A head that is not acceptable gets its final answer, and no invitation to send the body.
  EXPECT_EQ(ambtest::raw_exchange(port, "POST /v1/documents HTTP/1.1\r\nContent-Length: 3000001\r\n"
                                        "Expect: 100-continue\r\n\r\n"),
            reply_bytes(413, "Payload Too Large", "{\"error\":\"payload_too_large\"}"));
  // HTTP/1.0 has no interim answers; a body sent with the head needs none either.
  for (const std::string version : {"HTTP/1.0", "HTTP/1.1"}) {
    const std::string raw = ambtest::raw_exchange(
        port, "POST /v1/documents " + version + "\r\nContent-Length: " + std::to_string(body.size()) +
                  (version == "HTTP/1.0" ? "\r\nExpect: 100-continue" : "") + "\r\n\r\n" + body);
    EXPECT_EQ(raw.substr(0, 13), "HTTP/1.1 201 ") << raw;
  }

  // curl asks before every upload of 1 MiB or more and waits for the answer; it gets it at once.
  std::string query = "{\"query\":\"rivers\"}";
  query += std::string((std::size_t{1} << 20) + 1000 - query.size(), ' ');
  const std::string file = dir.write("query.json", query);
  ambtest::SpawnOptions options;
  options.args = {"-sS", "-v", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Content-Type: application/json",
                  "--data-binary", "@" + file, "http://127.0.0.1:" + std::to_string(port) + "/v1/search"};
  const ambtest::RunResult curl = ambtest::run("/usr/bin/curl", options);
  EXPECT_EQ(curl.exit_code, 0) << curl.err;
  EXPECT_EQ(curl.out, "200") << curl.err;
  EXPECT_NE(curl.err.find("Expect: 100-continue"), std::string::npos) << curl.err;
  EXPECT_NE(curl.err.find("< HTTP/1.1 100 Continue"), std::string::npos) << curl.err;
}

TEST(BrastelRawHttp, OutOfDescriptorsNeitherSpinsNorEndsTheDaemon) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' own checks need descriptors (they probe memory through a pipe) and misreport.
  GTEST_SKIP() << "not meaningful under sanitizers";
#endif
  ambtest::TempDir dir;
  const int port = ambtest::free_port();
  const std::string conf = dir.write("brastel.conf", "listen=127.0.0.1\nport=" + std::to_string(port) +
                                                         "\ndb_path=" + dir.file("db.sqlite3") +
                                                         "\nllama_url=http://127.0.0.1:9\n");
  ambtest::SpawnOptions options;
  options.args = {"-c", std::string("ulimit -n 40 && exec ") + BRASTEL_BIN + " --config " + conf};
  ambtest::Process daemon("/bin/sh", options);
  ASSERT_TRUE(ambtest::wait_for_port(port, 20s)) << daemon.stderr_text();

  // Idle connections use up the daemon's descriptors; the rest wait in the listen queue.
  std::vector<int> clients;
  for (int i = 0; i < 60; ++i) {
    const int fd = ambtest::connect_tcp(port);
    if (fd >= 0) clients.push_back(fd);
  }
  std::this_thread::sleep_for(100ms);
  const double before = ambtest::cpu_time_ms(daemon.pid());
  std::this_thread::sleep_for(500ms);
  const double used = ambtest::cpu_time_ms(daemon.pid()) - before;
  // A loop retrying accept without pause would burn the whole half second.
  EXPECT_LT(used, 150) << "CPU ms used while out of descriptors";
  EXPECT_TRUE(daemon.running());

  for (int fd : clients) ::close(fd);
  EXPECT_TRUE(ambtest::WaitUntil(
      [&] { return ambtest::http_request(port, "GET", "/health", "", {}, 2s).status == 200; }, 20s, 20ms));
}

}  // namespace
