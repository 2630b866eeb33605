// Uploads the daemon refuses before reading their bodies (too large, transfer-coded, of another
// account): the client, still sending its body, learns the status instead of meeting a reset.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "brastel/tests/daemon_process.h"
#include "brastel/tests/fake_services.h"
#include "testsupport/account.h"
#include "testsupport/net.h"
#include "testsupport/process.h"
#include "testsupport/reachable_copies.h"
#include "testsupport/tempdir.h"

using namespace std::chrono_literals;

namespace brastel_test {
namespace {

constexpr int kTries = 20;
constexpr std::size_t kBodyBytes = 3000000;

// Runs kTries uploads of `file` with curl, five at a time, without "Expect: 100-continue" (curl
// sends the body at once), as `account` when set; returns how many ended with the status and
// curl's exit code 22 (a status of 400 or more, with --fail).
int curl_answered(int port, const std::string& file, const std::vector<std::string>& headers, int status,
                  const std::optional<ambtest::Account>& account) {
  std::string script = "for i in $(seq " + std::to_string(kTries) +
                       "); do (code=$(curl -s -o /dev/null --fail -w '%{http_code}' -H 'Expect:'";
  for (const std::string& header : headers) script += " -H '" + header + "'";
  script += " --data-binary @" + file + " http://127.0.0.1:" + std::to_string(port) +
            "/v1/documents); echo \"$code $?\") & [ $((i % 5)) -eq 0 ] && wait; done; wait";
  std::string program = "/bin/sh";
  ambtest::SpawnOptions options;
  options.args = {"-c", script};
  if (account) ambtest::spawn_as(*account, program, options);
  const ambtest::RunResult result = ambtest::run(program, options, 120s);
  const std::string expected = std::to_string(status) + " 22\n";
  int answered = 0;
  for (std::size_t at = result.out.find(expected); at != std::string::npos; at = result.out.find(expected, at + 1)) {
    ++answered;
  }
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return answered;
}

// The same number of uploads by a client that sends the whole request before it reads the answer
// and gives up when a send fails; returns how many read the status.
int whole_sender_answered(int port, const std::string& request, int status,
                          const std::optional<ambtest::Account>& account) {
  const auto uploads = [&] {
    int answered = 0;
    for (int i = 0; i < kTries; ++i) answered += ambtest::status_after_sending_all(port, request) == status;
    return answered;
  };
  return account ? ambtest::run_as(*account, uploads) : uploads();
}

std::optional<ambtest::Account> other_account() {
  const std::optional<ambtest::Account> account = ambtest::unprivileged_account();
  if (!account || account->uid == ::geteuid()) return std::nullopt;
  return account;
}

TEST(BrastelRefusedUploads, AreAnsweredWithTheirStatus) {
  FakeServices fake;
  ambtest::TempDir dir;
  Daemon daemon(dir, "llama_url=" + fake.url() + "\nmax_request_bytes=1000000");
  const int port = daemon.port();
  const std::string body(kBodyBytes, 'b');
  ambtest::ReachableCopies reachable;
  const std::string file = reachable.copy(dir.write("upload.json", body));
  const std::optional<ambtest::Account> other = other_account();

  struct Case {
    const char* name;
    std::vector<std::string> headers;
    bool as_other;
    int status;
  };
  const Case cases[] = {
      {"over max_request_bytes", {}, false, 413},
      {"chunked", {"Transfer-Encoding: chunked"}, false, 411},
      {"of another account", {}, true, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.as_other && !other) {
      ADD_FAILURE() << "needs to run as root with an unprivileged account to drop to";
      continue;
    }
    const std::optional<ambtest::Account> account = c.as_other ? other : std::nullopt;
    EXPECT_EQ(curl_answered(port, file, c.headers, c.status, account), kTries);
    std::string request = "POST /v1/documents HTTP/1.1\r\nHost: x\r\n";
    for (const std::string& header : c.headers) request += header + "\r\n";
    if (c.headers.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    EXPECT_EQ(whole_sender_answered(port, request + "\r\n" + body, c.status, account), kTries);
  }
  EXPECT_EQ(daemon.get("/health").status, 200);
}

// What a refused client sends on after its answer is taken only for a while: one that sends as
// fast as it can is cut after some MiB, one that trickles after some seconds.
TEST(BrastelRefusedUploads, AClientThatSendsOnIsCutWithinBounds) {
  FakeServices fake;
  ambtest::TempDir dir;
  Daemon daemon(dir, "llama_url=" + fake.url() + "\nmax_request_bytes=1000000");
  const std::string head = "POST /v1/documents HTTP/1.1\r\nHost: x\r\nContent-Length: 4000000000\r\n\r\n";
  {
    const int fd = ambtest::connect_tcp(daemon.port());
    ambtest::send_all(fd, head);
    const ambtest::SendRun run = ambtest::send_until_cut(fd, std::size_t{1} << 30, 65536, 0ms);
    EXPECT_EQ(ambtest::parse_http_reply(ambtest::recv_until_close(fd, 10s)).status, 413);
    ::close(fd);
    EXPECT_TRUE(run.cut);
    // More than the socket buffers take by themselves, far less than was declared.
    EXPECT_GT(run.sent, std::size_t{8} << 20);
    EXPECT_LT(run.sent, std::size_t{256} << 20);
  }
  {
    const int fd = ambtest::connect_tcp(daemon.port());
    ambtest::send_all(fd, head);
    EXPECT_EQ(ambtest::parse_http_reply(ambtest::recv_until_close(fd, 10s)).status, 413);
    // A byte every 20 ms for at most 20 s.
    const ambtest::SendRun run = ambtest::send_until_cut(fd, 1000, 1, 20ms);
    ::close(fd);
    EXPECT_TRUE(run.cut);
    EXPECT_GT(run.lasted, 500ms);
  }
  EXPECT_EQ(daemon.get("/health").status, 200);
}

}  // namespace
}  // namespace brastel_test
