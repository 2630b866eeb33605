#include "testsupport/net.h"
#include "testsupport/process.h"
#include "testsupport/wait.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace {

TEST(ParseHttpReply, ReadsStatusHeadersAndBody) {
  auto r = ambtest::parse_http_reply("HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nX-A:  b \r\n\r\nnope");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.reason, "Not Found");
  EXPECT_EQ(r.headers["content-type"], "text/plain");
  EXPECT_EQ(r.headers["x-a"], "b");
  EXPECT_EQ(r.body, "nope");
}

TEST(ParseHttpReply, JoinsChunkedBody) {
  auto r = ambtest::parse_http_reply(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\na\r\n0123456789\r\n0\r\n\r\n");
  EXPECT_EQ(r.body, "abc0123456789");
}

TEST(ListenLoopback, AcceptsOnTheReportedPort) {
  int port = 0;
  const int fd = ambtest::listen_loopback(port);
  ASSERT_GT(port, 0);
  EXPECT_EQ(ambtest::accept_within(fd, std::chrono::milliseconds(10)), -1);  // nobody has connected yet
  const int client = ambtest::connect_tcp(port);
  ASSERT_GE(client, 0);
  const int served = ambtest::accept_within(fd, std::chrono::seconds(10));
  ASSERT_GE(served, 0);
  ambtest::send_all(client, "ping");
  char buffer[4];
  EXPECT_EQ(::recv(served, buffer, sizeof buffer, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(buffer, 4), "ping");
  ::close(served);
  ::close(client);
  ::close(fd);
}

// Holding a given port: a second listener on it is refused, and the port is free again once closed.
TEST(ListenLoopback, HoldsAGivenPort) {
  const int port = ambtest::free_port();
  const int fd = ambtest::listen_loopback_on(port);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ambtest::listen_loopback_on(port), -1);
  const int client = ambtest::connect_tcp(port);
  EXPECT_GE(client, 0);
  ::close(client);
  ::close(fd);
  const int again = ambtest::listen_loopback_on(port);
  EXPECT_GE(again, 0);
  ::close(again);
}

TEST(Run, CollectsOutputAndExitCode) {
  ambtest::SpawnOptions o;
  o.args = {"-c", "echo out; echo err >&2; exit 3"};
  auto r = ambtest::run("/bin/sh", o);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
}

// A running process is not gone; one that has ended is, while still a zombie and once reaped.
TEST(ProcessGone, CountsAZombieAsEnded) {
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(go[1]);
    char c;
    (void)!::read(go[0], &c, 1);
    ::_exit(0);
  }
  ::close(go[0]);
  EXPECT_FALSE(ambtest::process_gone(child));
  ::close(go[1]);  // the child ends, and stays a zombie until it is waited for
  EXPECT_TRUE(ambtest::WaitUntil([&] { return ambtest::process_gone(child); }, std::chrono::seconds(10)));
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);  // not reaped yet
  EXPECT_TRUE(ambtest::process_gone(child));
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_TRUE(ambtest::process_gone(child));
}

}  // namespace
