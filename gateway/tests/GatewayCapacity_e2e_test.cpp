// The real ostrakel binary at the edges of its resources: the descriptor limit, a burst of
// connections, and the memory that floods of small messages take and give back.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "gateway/GatewayLimits.h"
#include "gateway/tests/GatewayHarness.h"
#include "gateway/tests/GatewayTestSupport.h"

namespace ostrakel {
namespace {

using namespace ostrakel::test;
using Clock = std::chrono::steady_clock;

std::vector<std::string> FakeArgs(std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--exec", FAKE_CHILD_BIN, "--logLevel", "info"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Whether the raw text holds a whole reply: its head and a body of its Content-Length.
bool WholeReply(const std::string& raw) {
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  const std::string head = raw.substr(0, end);
  size_t length = 0;
  const size_t at = head.find("Content-Length: ");
  if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
  return raw.size() >= end + 4 + length;
}

// Reads one reply from each connection (kept open), all at once, until the deadline; a
// connection without a whole reply by then keeps what it had (maybe nothing).
std::vector<std::string> ReadReplies(const std::vector<int>& fds, Clock::time_point deadline) {
  std::vector<std::string> raw(fds.size());
  std::vector<bool> done(fds.size(), false);
  size_t left = fds.size();
  while (left > 0 && Clock::now() < deadline) {
    std::vector<pollfd> pfds;
    std::vector<size_t> which;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!done[i]) {
        pfds.push_back({fds[i], POLLIN, 0});
        which.push_back(i);
      }
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (::poll(pfds.data(), pfds.size(), static_cast<int>(std::max<int64_t>(wait, 1))) <= 0) continue;
    for (size_t k = 0; k < pfds.size(); ++k) {
      if (pfds[k].revents == 0) continue;
      const size_t i = which[k];
      char buf[4096];
      const ssize_t n = ::recv(fds[i], buf, sizeof buf, 0);
      if (n > 0) raw[i].append(buf, static_cast<size_t>(n));
      if (n <= 0 || WholeReply(raw[i])) {
        done[i] = true;
        --left;
      }
    }
  }
  return raw;
}

int StatusOf(const std::string& raw) { return raw.size() > 12 ? std::atoi(raw.c_str() + 9) : 0; }

// At the usual limit of 1,024 descriptors: 128 sessions, each with a long poll waiting, and 128
// keep-alive clients that make a plain call. Where the limit can be raised every session is made
// and every client answered; where it cannot, the sessions beyond what fits are refused at once
// (503) and still every client is answered. Before, the last few clients waited for a minute
// (until an idle connection timed out), and nothing was logged.
TEST(GatewayCapacityTest, EveryClientIsAnsweredAtTheUsualDescriptorLimit) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  // The test's own sockets: a poll and a client per session, and the requests that make them.
  if (own.rlim_cur < 600) GTEST_SKIP() << "the test needs 600 descriptors of its own";
  struct Case {
    std::string name;
    std::string limit;
    int sessions;  // made of the 128 asked for
  };
  const int fitted = FitToDescriptorLimit({}, 1024, 256).Sessions;
  ASSERT_LT(fitted, 128);
  std::vector<Case> cases = {{"not raisable", "1024:1024", fitted}};
  if (own.rlim_max == RLIM_INFINITY || own.rlim_max >= 4096) {
    cases.insert(cases.begin(), {"raisable", "1024:4096", 128});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TGatewayHarness gw(FakeArgs({"--ssePollTimeout", "120000", "--logLevel", "debug"}), nullptr, c.limit);
    ASSERT_TRUE(gw.Ready()) << gw.Out();
    std::vector<std::string> sessions;
    int refused = 0;
    for (int i = 0; i < 128; ++i) {
      auto init = gw.Post(Request("1", "initialize", R"({"protocolVersion":"2025-11-25"})"));
      if (init.status == 200) {
        sessions.push_back(init.headers["mcp-session-id"]);
      } else {
        EXPECT_EQ(init.status, 503) << init.raw;
        ++refused;
      }
    }
    EXPECT_EQ(static_cast<int>(sessions.size()), c.sessions);
    EXPECT_EQ(refused, 128 - c.sessions);
    if (c.sessions < 128) {
      EXPECT_TRUE(gw.WaitOut("Descriptor limit 1024: at most " + std::to_string(c.sessions) + " sessions"));
    }
    std::vector<int> polls, clients;
    for (const std::string& session : sessions) {
      const int fd = ambtest::connect_tcp(gw.Port());
      ASSERT_GE(fd, 0);
      ambtest::send_all(fd, "GET /mcp HTTP/1.1\r\nMCP-Session-Id: " + session + "\r\n\r\n");
      polls.push_back(fd);
    }
    ASSERT_TRUE(WaitUntil([&] { return CountOf(gw.Out(), "long poll waiting") >= sessions.size(); },
                          std::chrono::seconds(60)))
        << CountOf(gw.Out(), "long poll waiting");
    for (int i = 0; i < 128; ++i) {
      const int fd = ambtest::connect_tcp(gw.Port());
      ASSERT_GE(fd, 0);
      const std::string body = Request(std::to_string(i + 10), "echo", R"({"text":"plain"})");
      ambtest::send_all(fd, "POST /mcp HTTP/1.1\r\nContent-Type: application/json\r\nMCP-Session-Id: " +
                                sessions[static_cast<size_t>(i) % sessions.size()] +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
      clients.push_back(fd);
    }
    const auto start = Clock::now();
    const std::vector<std::string> replies = ReadReplies(clients, start + std::chrono::seconds(20));
    std::map<int, int> statuses;
    for (const std::string& raw : replies) ++statuses[StatusOf(raw)];
    EXPECT_EQ(statuses[200], 128) << "no answer: " << statuses[0] << ", 503: " << statuses[503];
    for (int fd : polls) ::close(fd);
    for (int fd : clients) ::close(fd);
  }
}

// A burst of clients connecting while the gateway takes none of them (it is stopped here, as a
// busy accepting thread would be for a moment): each finds room in the listen queue, where with
// a queue of 64 the rest waited for a retransmitted connect, a second or more.
TEST(GatewayCapacityTest, ABurstOfConnectionsFitsTheListenQueue) {
  int systemMax = 0;
  std::ifstream("/proc/sys/net/core/somaxconn") >> systemMax;
  if (systemMax <= 64) GTEST_SKIP() << "the system's listen queue is at most 64";
  const int burst = std::min(systemMax, 200);
  TGatewayHarness gw(FakeArgs());
  ASSERT_TRUE(gw.Ready()) << gw.Out();
  ::kill(gw.Process().pid(), SIGSTOP);
  std::vector<int> fds;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(gw.Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < burst; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fds.push_back(fd);
  }
  // Well within the first retransmission of a dropped connect (one second).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int connected = 0;
  for (int fd : fds) {
    pollfd pfd{fd, POLLOUT, 0};
    int error = -1;
    socklen_t len = sizeof error;
    if (::poll(&pfd, 1, 0) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) ++connected;
  }
  ::kill(gw.Process().pid(), SIGCONT);
  EXPECT_EQ(connected, burst);
  for (int fd : fds) ::close(fd);
  // And the gateway serves them once it runs again.
  EXPECT_EQ(gw.Send("GET", "", {}, "/nowhere").status, 404);
}

// One request on a kept-alive connection; the body of its reply ("" when none came in time).
std::string Exchange(int fd, const std::string& request) {
  ambtest::send_all(fd, request);
  const std::string raw = ReadReplies({fd}, Clock::now() + std::chrono::seconds(30)).front();
  const size_t end = raw.find("\r\n\r\n");
  return end == std::string::npos ? "" : raw.substr(end + 4);
}

// Reads the session's long polls on the connection, as a client does, telling the gateway where
// it is, until the message numbered `last` has come; returns the newest number seen.
int ReadUntil(int fd, const std::string& session, int seen, int last) {
  for (int poll = 0; poll < 100 && seen < last; ++poll) {
    const std::string body = Exchange(fd, "GET /mcp HTTP/1.1\r\nMCP-Session-Id: " + session +
                                              "\r\nLast-Event-ID: " + std::to_string(seen) + "\r\n\r\n");
    for (size_t p = body.find("id: "); p != std::string::npos; p = body.find("id: ", p + 1)) {
      seen = std::max(seen, std::atoi(body.c_str() + p + 4));
    }
  }
  return seen;
}

std::string PostText(const std::string& session, const std::string& body) {
  return "POST /mcp HTTP/1.1\r\nContent-Type: application/json\r\nMCP-Session-Id: " + session +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One session is flooded with 700,000 small messages, all read. The replay budget holds only what
// a replay can still reach (the last 512 of a session), so another session's delivered messages
// stay for its replay, the flood does not grow the gateway, and its end gives back what it took.
// Before, the budget kept the flood's texts up to 64 MiB of text (twice that in memory), pushed
// the other session's messages out, and after the DELETE tens of megabytes stayed.
TEST(GatewayCapacityTest, AFloodOfSmallMessagesKeepsOthersReplayAndMemory) {
  TGatewayHarness gw(FakeArgs({"--ssePollTimeout", "2000"}));
  ASSERT_TRUE(gw.Ready()) << gw.Out();
  const pid_t pid = gw.Process().pid();
  const int client = ambtest::connect_tcp(gw.Port());
  ASSERT_GE(client, 0);
  const std::string quiet = gw.OpenSession();
  ASSERT_NE(Exchange(client, PostText(quiet, Request("1", "notify", R"({"count":5})"))), "");
  ASSERT_EQ(ReadUntil(client, quiet, 0, 5), 5);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const size_t atStart = ambtest::resident_memory_bytes(pid);
  ASSERT_GT(atStart, 0u);

  const std::string flood = gw.OpenSession();
  constexpr int kRound = 500, kRounds = 1400;  // messages of about 100 bytes
  int seen = 0;
  for (int round = 1; round <= kRounds; ++round) {
    ASSERT_NE(Exchange(client, PostText(flood, Request(std::to_string(round), "notify", R"({"count":500,"pad":32})"))),
              "");
    seen = ReadUntil(client, flood, seen, round * kRound);
    ASSERT_EQ(seen, round * kRound);
  }
  const size_t afterFlood = ambtest::resident_memory_bytes(pid);
  // The quiet session's replay is whole.
  auto replay = gw.Send("GET", "", {{"MCP-Session-Id", quiet}, {"Last-Event-ID", "0"}});
  EXPECT_EQ(CountOf(replay.body, "event: message"), 5u) << replay.body.substr(0, 300);
  // The flood's replay reaches back within the newest 512.
  auto recent = gw.Send("GET", "", {{"MCP-Session-Id", flood}, {"Last-Event-ID", std::to_string(seen - 100)}});
  EXPECT_EQ(CountOf(recent.body, "event: message"), 100u);

  ASSERT_EQ(gw.Send("DELETE", "", {{"MCP-Session-Id", flood}}).status, 200);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const size_t afterDelete = ambtest::resident_memory_bytes(pid);
  ::close(client);
  const std::string figures = "RSS at start " + std::to_string(atStart >> 10) + " KiB, after the flood " +
                              std::to_string(afterFlood >> 10) + " KiB, after its DELETE " +
                              std::to_string(afterDelete >> 10) + " KiB";
  std::cout << figures << "\n";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(afterFlood, atStart + (size_t{24} << 20)) << figures;
  EXPECT_LT(afterDelete, atStart + (size_t{8} << 20)) << figures;
#endif
}

}  // namespace
}  // namespace ostrakel
