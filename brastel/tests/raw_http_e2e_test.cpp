// Raw bytes against the running daemon: framing errors, size limits, routing.
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brastel/tests/daemon_process.h"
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

// /proc/<pid>/stat: user plus system CPU time in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t pos = stat.rfind(')') + 2;
  std::vector<std::string> fields;
  while (pos < stat.size()) {
    const std::size_t end = stat.find(' ', pos);
    fields.push_back(stat.substr(pos, end - pos));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  // fields[0] is field 3 (state); utime and stime are fields 14 and 15.
  return std::stol(fields[11]) + std::stol(fields[12]);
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
  const long before = cpu_ticks(daemon.pid());
  std::this_thread::sleep_for(500ms);
  const long used = cpu_ticks(daemon.pid()) - before;
  // A loop retrying accept without pause would burn the whole half second (about 50 ticks).
  EXPECT_LT(used, 15) << "ticks used while out of descriptors";
  EXPECT_TRUE(daemon.running());

  for (int fd : clients) ::close(fd);
  EXPECT_TRUE(ambtest::WaitUntil(
      [&] { return ambtest::http_request(port, "GET", "/health", "", {}, 2s).status == 200; }, 20s, 20ms));
}

}  // namespace
