// What large requests cost the HTTP server that helvane and ostrakel share, side by side with an
// earlier build in the same run: one keep-alive connection sends one large request after another,
//   - to helvane: fs_write of 1 MiB and of 4 MiB of text to the same file;
//   - to ostrakel: an "echo" of 1 MiB through a session, which the fake child sends back whole.
// Figures per case: requests per second, the server's CPU time per request (user + system, from
// /proc/PID/stat), its resident size right after the run and 2 s later with the connection still
// open and idle. Goal: CPU per request of the build before the allocator's thresholds were fixed
// (about 9-10 ms for 1 MiB fs_write, 42-44 ms for 4 MiB), resident size after the idle wait within
// a few MB of where it started.
//
//   cmake --build build/release --target helvane ostrakel gateway_fake_child helvane_large_request_bench
//   HELVANE_BASELINE_BIN=/old/helvane OSTRAKEL_BASELINE_BIN=/old/ostrakel build/release/bench/helvane_large_request_bench
//
// Without a baseline binary its cases are skipped. HELVANE_LARGE_REQUESTS sets how many requests
// of 1 MiB each case sends (default 200; a quarter as many of 4 MiB).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/helvane_bench_support.h"
#include "testsupport/net.h"
#include "testsupport/process.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kMiB = 1 << 20;

int RequestsOf(size_t mib) {
  const char* s = std::getenv("HELVANE_LARGE_REQUESTS");
  const int n = s != nullptr && std::atoi(s) > 0 ? std::atoi(s) : 200;
  return std::max(1, n / static_cast<int>(mib));
}

// One keep-alive HTTP/1.1 connection that sends a request and reads its whole reply.
class TKeepAlive {
 public:
  explicit TKeepAlive(int port) : fd_(ambtest::connect_tcp(port)) {
    if (fd_ < 0) throw std::runtime_error("cannot connect");
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~TKeepAlive() { ::close(fd_); }
  TKeepAlive(const TKeepAlive&) = delete;
  TKeepAlive& operator=(const TKeepAlive&) = delete;

  // The reply's status; its body in `body`.
  int Exchange(const std::string& request, std::string& body) {
    ambtest::send_all(fd_, request);
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) Fill();
    const std::string head = buffer_.substr(0, end);
    size_t at = head.find("Content-Length: ");
    if (at == std::string::npos) at = head.find("content-length: ");
    const size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    while (buffer_.size() < end + 4 + length) Fill();
    body = buffer_.substr(end + 4, length);
    buffer_.erase(0, end + 4 + length);
    return head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
  }

 private:
  void Fill() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) throw std::runtime_error("the server closed the connection");
    buffer_.append(chunk, static_cast<size_t>(n));
  }
  int fd_;
  std::string buffer_;
};

std::string Post(const std::string& body, const std::string& extraHeaders) {
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + extraHeaders +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Sends the request `count` times after a few to warm up, checking each reply, and reports the
// figures; false (with the reason set on the state) when a reply is not the expected one.
bool Measure(benchmark::State& state, pid_t pid, TKeepAlive& connection, const std::string& request, int count,
             const std::string& expect) {
  std::string body;
  for (int i = 0; i < 3; ++i) {
    if (connection.Exchange(request, body) != 200 || body.find(expect) == std::string::npos) {
      state.SkipWithError(("unexpected reply: " + body.substr(0, 200)).c_str());
      return false;
    }
  }
  const double cpu0 = ambtest::cpu_time_ms(pid);
  const auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (connection.Exchange(request, body) != 200 || body.find(expect) == std::string::npos) {
      state.SkipWithError(("unexpected reply: " + body.substr(0, 200)).c_str());
      return false;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu1 = ambtest::cpu_time_ms(pid);
  const double busy = static_cast<double>(ambtest::resident_memory_bytes(pid)) / kMiB;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  state.counters["req_per_s"] = count / seconds;
  state.counters["cpu_ms_per_req"] = (cpu1 - cpu0) / count;
  state.counters["rss_busy_mib"] = busy;
  state.counters["rss_idle_mib"] = static_cast<double>(ambtest::resident_memory_bytes(pid)) / kMiB;
  state.SetIterationTime(seconds);
  return true;
}

// Arguments: MiB of content per fs_write, 1 for the baseline binary.
void BM_HelvaneFsWrite(benchmark::State& state) {
  const size_t mib = static_cast<size_t>(state.range(0));
  const bool baseline = state.range(1) != 0;
  const std::string binary = 
      helvane_bench::BuiltOrBaseline("HELVANE_BASELINE_BIN", helvane_bench::HelvaneBinary(), baseline);
  state.SetLabel(baseline ? "baseline" : "current");
  if (binary.empty()) {
    state.SkipWithError("no HELVANE_BASELINE_BIN given");
    return;
  }
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"fs_write",)"
                           R"("arguments":{"path":"large.txt","content":")" +
                           std::string(mib << 20, 'a') + R"("}}})";
  const std::string request = Post(body, "Authorization: Bearer bench\r\n");
  for (auto _ : state) {
    helvane_bench::TServer server(binary, "", R"("maximum_request_bytes": 67108864)");
    if (!server.ok()) {
      state.SkipWithError("helvane did not start");
      return;
    }
    state.counters["rss_start_mib"] = static_cast<double>(ambtest::resident_memory_bytes(server.pid())) / kMiB;
    TKeepAlive connection(server.port());
    if (!Measure(state, server.pid(), connection, request, RequestsOf(mib), R"("isError" : false)")) return;
  }
}
BENCHMARK(BM_HelvaneFsWrite)
    ->ArgsProduct({{1, 4}, {0, 1}})
    ->ArgNames({"mib", "baseline"})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// Arguments: 1 for the baseline binary.
void BM_GatewayEcho(benchmark::State& state) {
  const bool baseline = state.range(0) != 0;
  const std::string binary = helvane_bench::BuiltOrBaseline(
      "OSTRAKEL_BASELINE_BIN", std::string(AMB_BINARY_DIR) + "/gateway/ostrakel", baseline);
  state.SetLabel(baseline ? "baseline" : "current");
  if (binary.empty()) {
    state.SkipWithError("no OSTRAKEL_BASELINE_BIN given");
    return;
  }
  const std::string echo = R"({"jsonrpc":"2.0","id":2,"method":"echo","params":{"text":")" +
                           std::string(1 << 20, 'e') + R"("}})";
  for (auto _ : state) {
    const int port = ambtest::free_port();
    ambtest::SpawnOptions options;
    options.args = {"--exec", std::string(AMB_BINARY_DIR) + "/gateway/gateway_fake_child", "--port",
                    std::to_string(port), "--logLevel", "none"};
    ambtest::Process gateway(binary, options);
    if (!ambtest::wait_for_port(port, std::chrono::seconds(10))) {
      state.SkipWithError("ostrakel did not start");
      return;
    }
    state.counters["rss_start_mib"] = static_cast<double>(ambtest::resident_memory_bytes(gateway.pid())) / kMiB;
    const ambtest::HttpReply init = ambtest::http_request(
        port, "POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})",
        {{"Content-Type", "application/json"}});
    const auto session = init.headers.find("mcp-session-id");
    if (session == init.headers.end()) {
      state.SkipWithError("no session");
      return;
    }
    TKeepAlive connection(port);
    const bool ok = Measure(state, gateway.pid(), connection,
                            Post(echo, "MCP-Session-Id: " + session->second + "\r\n"), RequestsOf(1), "eeee");
    gateway.signal(SIGTERM);
    gateway.wait(std::chrono::seconds(10));
    if (!ok) return;
  }
}
BENCHMARK(BM_GatewayEcho)->Arg(0)->Arg(1)->ArgName("baseline")->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
