// The real helvane binary under many clients at once and after large requests: a burst of callers
// is let in without handshakes dropped and retried, and connections left open after large requests
// hold no memory of them.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helvane/tests/HelvaneServer.h"
#include "helvane/tests/process_probes.h"
#include "runtime/JsonText.h"
#include "testsupport/net.h"
#include "testsupport/process.h"

namespace {

using namespace std::chrono_literals;

// Moves this test into a network namespace of its own, with its loopback up, so that the counters
// of the system's TCP stack count this test's connections alone. Returns why not, "" on success.
std::string PrivateNetwork() {
  if (unshare(CLONE_NEWNET) != 0) return std::string("no private network namespace: ") + strerror(errno);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return strerror(errno);
  ifreq request{};
  strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  return up ? "" : std::string("cannot bring the loopback up: ") + strerror(errno);
}

// A counter of the TCP extension statistics ("ListenOverflows") of this network namespace.
long TcpExtCounter(const std::string& name) {
  std::istringstream lines(proctest::ReadProcFile("/proc/net/netstat"));
  std::string names, values;
  while (std::getline(lines, names) && std::getline(lines, values)) {
    if (names.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string key, value;
    while (n >> key && v >> value) {
      if (key == name) return std::stol(value);
    }
  }
  return -1;
}

// The length of the listening queue of the one socket listening on the port, as the system reports
// it; -1 when not found.
long ListenQueueOf(int port) {
  ambtest::SpawnOptions options;
  options.args = {"-ltnH", "sport = :" + std::to_string(port)};
  const ambtest::RunResult listed = ambtest::run("/usr/bin/ss", options);
  std::istringstream fields(listed.out);
  std::string state, received, queue;
  if (!(fields >> state >> received >> queue) || state != "LISTEN") return -1;
  return std::stol(queue);
}

TEST(HttpLoad, ABurstOfCallersIsLetInAtOnce) {
  struct rlimit own;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 2048) GTEST_SKIP() << "the hard limit is too low here";
  if (const std::string why = PrivateNetwork(); !why.empty()) GTEST_SKIP() << why;
  THelvaneServer server(TJson{{"processes", {{"enabled", true}, {"mirror_output_to_console", false}}}});
  ASSERT_TRUE(server.started()) << server.process().stderr_text();

  // The system's maximum, as far as this namespace allows it.
  const long allowed = std::stol(proctest::ReadProcFile("/proc/sys/net/core/somaxconn"));
  EXPECT_EQ(ListenQueueOf(server.port()), std::min<long>(allowed, SOMAXCONN));

  constexpr int kCallers = 300;
  const long overflowsBefore = TcpExtCounter("ListenOverflows");
  ASSERT_GE(overflowsBefore, 0);
  std::mutex mutex;
  std::condition_variable go;
  bool started = false;
  std::atomic<int> failed{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      {
        std::unique_lock<std::mutex> lock(mutex);
        go.wait(lock, [&] { return started; });
      }
      TJson r = server.CallTool("shell_exec", {{"command", "sleep 1"}, {"wait_ms", 60000}});
      if (!r.is_object() || r["isError"] != false) failed.fetch_add(1);
    });
  }
  const auto begin = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(mutex);
    started = true;
  }
  go.notify_all();
  for (std::thread& c : callers) c.join();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);

  EXPECT_EQ(failed.load(), 0);
  // A connection the queue had no room for has its handshake dropped and retried a second, then
  // three, then seven seconds later.
  EXPECT_EQ(TcpExtCounter("ListenOverflows") - overflowsBefore, 0);
  EXPECT_LT(took, 30s) << "the burst took " << took.count() << " ms";
}

// Reads one reply off a keep-alive connection: its head and a body of Content-Length bytes.
ambtest::HttpReply ReadReply(int fd) {
  std::string raw;
  char chunk[65536];
  size_t bodyStart = std::string::npos;
  size_t length = 0;
  for (;;) {
    if (bodyStart == std::string::npos) {
      const size_t end = raw.find("\r\n\r\n");
      if (end != std::string::npos) {
        bodyStart = end + 4;
        const ambtest::HttpReply head = ambtest::parse_http_reply(raw.substr(0, bodyStart));
        const auto it = head.headers.find("content-length");
        length = it == head.headers.end() ? 0 : std::stoul(it->second);
      }
    }
    if (bodyStart != std::string::npos && raw.size() >= bodyStart + length) break;
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return {};
    raw.append(chunk, static_cast<size_t>(n));
  }
  return ambtest::parse_http_reply(raw);
}

TEST(HttpLoad, IdleConnectionsKeepNoMemoryOfLargeRequests) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitized server keeps freed memory in quarantine and shadow memory";
#endif
  THelvaneServer server(TJson{{"server", {{"maximum_request_bytes", 32 << 20}}}});
  ASSERT_TRUE(server.started()) << server.process().stderr_text();
  const pid_t pid = server.process().pid();

  auto request = [](size_t padding) {
    const std::string body = R"({"jsonrpc":"2.0","id":7,"method":"ping","params":{"padding":")" +
                             std::string(padding, 'p') + R"("}})";
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer test-token\r\n"
           "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // Three keep-alive connections, each answered once with a small request first.
  std::vector<int> connections;
  for (int i = 0; i < 3; ++i) {
    const int fd = ambtest::connect_tcp(server.port());
    ASSERT_GE(fd, 0);
    connections.push_back(fd);
    ambtest::send_all(fd, request(10));
    ASSERT_EQ(ReadReply(fd).status, 200);
  }
  const size_t before = ambtest::resident_memory_bytes(pid);

  for (int fd : connections) {
    ambtest::send_all(fd, request(24 << 20));
    const ambtest::HttpReply reply = ReadReply(fd);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({ "jsonrpc" : "2.0", "id" : 7, "result" : {} })");
  }
  // The connections stay open and idle; what their requests took goes back to the system.
  size_t now = 0;
  const size_t bound = before + (24u << 20);
  EXPECT_TRUE(proctest::WaitUntil(
      [&] {
        now = ambtest::resident_memory_bytes(pid);
        return now <= bound;
      },
      5s))
      << "resident " << (now >> 20) << " MiB with three idle connections, " << (before >> 20) << " MiB before";
  // They are still served.
  for (int fd : connections) {
    ambtest::send_all(fd, request(10));
    EXPECT_EQ(ReadReply(fd).status, 200);
    close(fd);
  }
}

}  // namespace
