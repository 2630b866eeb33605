// On a loopback address the daemon serves its own account only: a client of another account on
// the same machine is refused before its request reaches the application.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "brastel/tests/daemon_process.h"
#include "brastel/tests/e2e_helpers.h"
#include "brastel/tests/fake_services.h"
#include "testsupport/account.h"
#include "testsupport/net.h"
#include "testsupport/tempdir.h"
#include "testsupport/wait.h"

using namespace std::chrono_literals;

namespace brastel_test {
namespace {

// The status of the reply to a request sent from a child running as `account` (the raw bytes of
// `raw` when it is set, else the request made of method, target and body): 200, 400, 403 (only
// with the refusal's body), 0 when no reply came, -1 for anything else.
int status_as(const ambtest::Account& account, int port, const std::string& method, const std::string& target,
              const std::string& body = "", const std::string& raw = "") {
  // An exit code holds a byte, so the child reports a small number for each status.
  const int code = ambtest::run_as(account, [&] {
    const ambtest::HttpReply reply = raw.empty() ? ambtest::http_request(port, method, target, body, {}, 20s)
                                                 : ambtest::parse_http_reply(ambtest::raw_exchange(port, raw));
    if (reply.status == 0) return 1;
    if (reply.status == 200) return 2;
    if (reply.status == 400) return 3;
    if (reply.status == 403 && reply.body.find("\"forbidden\"") != std::string::npos) return 4;
    return 9;
  });
  switch (code) {
    case 1: return 0;
    case 2: return 200;
    case 3: return 400;
    case 4: return 403;
    default: return -1;
  }
}

std::optional<ambtest::Account> other_account() {
  const std::optional<ambtest::Account> account = ambtest::unprivileged_account();
  if (!account || account->uid == ::geteuid()) return std::nullopt;
  return account;
}

TEST(BrastelOtherAccounts, AreRefusedOnALoopbackAddress) {
  const std::optional<ambtest::Account> other = other_account();
  if (!other) GTEST_SKIP() << "needs to run as root with an unprivileged account to drop to";
  FakeServices fake;
  ambtest::TempDir dir;
  Daemon daemon(dir, "llama_url=" + fake.url());
  ASSERT_EQ(daemon.post("/v1/documents", doc("private", "The owner's private notes about rivers.")).status, 201);

  EXPECT_EQ(status_as(*other, daemon.port(), "POST", "/v1/search", R"({"query":"rivers"})"), 403);
  EXPECT_EQ(status_as(*other, daemon.port(), "DELETE", "/v1/documents/private"), 403);
  EXPECT_EQ(status_as(*other, daemon.port(), "GET", "/health"), 403);
  // A malformed request is refused the same way: nothing about it is told.
  EXPECT_EQ(status_as(*other, daemon.port(), "", "", "", "GET /health\r\n\r\n"), 403);
  EXPECT_EQ(ambtest::parse_http_reply(ambtest::raw_exchange(daemon.port(), "GET /health\r\n\r\n")).status, 400);

  // The owner is still served, and the document is still there.
  const auto found = daemon.post("/v1/search", R"({"query":"rivers"})");
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(body_of(found.body).at("count").as_number(), 1);
  EXPECT_EQ(body_of(daemon.get("/v1/status").body).at("documents").as_number(), 1);
  EXPECT_TRUE(daemon.process().wait_for_stderr(
      "brastel: refused the connection from 127.0.0.1:", 10s));
  EXPECT_TRUE(daemon.process().wait_for_stderr(" of uid " + std::to_string(other->uid) + ": ", 10s));
}

TEST(BrastelOtherAccounts, AFloodOfRefusedConnectionsAddsABoundedAmountToTheLog) {
  const std::optional<ambtest::Account> other = other_account();
  if (!other) GTEST_SKIP() << "needs to run as root with an unprivileged account to drop to";
  FakeServices fake;
  ambtest::TempDir dir;
  Daemon daemon(dir, "llama_url=" + fake.url());
  const std::size_t before = daemon.process().stderr_text().size();

  // Connections opened and closed at once (often gone before the daemon asks whose they were),
  // then requests that wait for their refusal, so that every line has been written by the end.
  const int port = daemon.port();
  ASSERT_EQ(ambtest::run_as(*other, [port] {
              for (int i = 0; i < 3000; ++i) {
                const int fd = ambtest::connect_tcp(port);
                if (fd < 0) return 1;
                ::close(fd);
              }
              return 0;
            }),
            0);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(ambtest::run_as(*other, [port] {
                for (int n = 0; n < 40; ++n) {
                  const auto reply = ambtest::http_request(port, "GET", "/health", "", {}, 20s);
                  if (reply.status != 403) return 1;
                }
                return 0;
              }),
              0);
  }
  // Settled: the log stops growing.
  std::size_t size = 0;
  EXPECT_TRUE(ambtest::WaitUntil(
      [&] {
        const std::size_t previous = size;
        std::this_thread::sleep_for(300ms);
        size = daemon.process().stderr_text().size();
        return size == previous;
      },
      20s));
  const std::string log = daemon.process().stderr_text().substr(before);
  // Three full lines of each account (the other one and, for connections gone too soon, an
  // unknown one), about 190 bytes each; one line each refused used to add 3,200 lines.
  EXPECT_LT(log.size(), 2000u) << log;
  EXPECT_NE(log.find(" of uid " + std::to_string(other->uid) + ": "), std::string::npos) << log;
  EXPECT_EQ(daemon.get("/health").status, 200);
}

TEST(BrastelOtherAccounts, AreServedWhenAllowed) {
  const std::optional<ambtest::Account> other = other_account();
  if (!other) GTEST_SKIP() << "needs to run as root with an unprivileged account to drop to";
  FakeServices fake;
  ambtest::TempDir dir;
  Daemon daemon(dir, "llama_url=" + fake.url() + "\nallow_other_accounts=true");
  ASSERT_EQ(daemon.post("/v1/documents", doc("shared", "Notes about rivers for everyone.")).status, 201);
  EXPECT_EQ(status_as(*other, daemon.port(), "POST", "/v1/search", R"({"query":"rivers"})"), 200);
  EXPECT_EQ(status_as(*other, daemon.port(), "GET", "/health"), 200);
}

}  // namespace
}  // namespace brastel_test
