// What waiting long polls cost the gateway: the CPU time the real ostrakel uses over a window in
// which nothing happens, with 100 sessions that each hold a GET waiting for messages, beside the
// same sessions without a GET. Read from /proc/PID/stat (user + system ticks, as top shows it) and,
// finer, from its threads' schedstat. Goal: 100 waiting polls at most 0.5% of a core.
//
//   cmake --build build/release --target ostrakel gateway_fake_child gateway_idle_poll_cpu_bench
//   OSTRAKEL_BASELINE_BIN=/path/to/older/ostrakel build/release/bench/gateway_idle_poll_cpu_bench
//
// With OSTRAKEL_BASELINE_BIN every case is also measured on that binary, in the same run.
// OSTRAKEL_IDLE_SECONDS sets the window (default 10 s; /proc/PID/stat counts in 10 ms ticks).
#include <signal.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/net.h"
#include "testsupport/process.h"

namespace {

std::string Binary(bool baseline) {
  if (baseline) {
    const char* other = std::getenv("OSTRAKEL_BASELINE_BIN");
    return other != nullptr ? other : "";
  }
  return std::string(AMB_BINARY_DIR) + "/gateway/ostrakel";
}

int WindowSeconds() {
  const char* s = std::getenv("OSTRAKEL_IDLE_SECONDS");
  const int n = s != nullptr ? std::atoi(s) : 0;
  return n > 0 ? n : 10;
}

// The gateway on a free port with the fake child, polls that wait ten minutes and quiet logs.
class TGateway {
 public:
  explicit TGateway(const std::string& binary) {
    port_ = ambtest::free_port();
    ambtest::SpawnOptions options;
    options.args = {"--exec", std::string(AMB_BINARY_DIR) + "/gateway/gateway_fake_child",
                    "--port", std::to_string(port_), "--ssePollTimeout", "600000", "--logLevel", "none"};
    process_ = std::make_unique<ambtest::Process>(binary, options);
    ok_ = ambtest::wait_for_port(port_, std::chrono::seconds(30));
  }
  ~TGateway() {
    for (int fd : polls_) ::close(fd);
    process_->signal(SIGTERM);
    process_->wait(std::chrono::seconds(30));
  }
  bool ok() const { return ok_; }
  pid_t pid() const { return process_->pid(); }

  // An initialized session's id; empty when it could not be opened.
  std::string OpenSession() {
    const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"}};
    auto init = ambtest::http_request(
        port_, "POST", "/mcp", R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})",
        json);
    const std::string id = init.headers["mcp-session-id"];
    if (init.status != 200 || id.empty()) return "";
    auto headers = json;
    headers.emplace_back("MCP-Session-Id", id);
    if (ambtest::http_request(port_, "POST", "/mcp", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", headers)
            .status != 202)
      return "";
    return id;
  }
  // A GET of the session that waits for messages on a connection kept open.
  bool StartPoll(const std::string& session) {
    const int fd = ambtest::connect_tcp(port_);
    if (fd < 0) return false;
    ambtest::send_all(fd, "GET /mcp HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\nMCP-Session-Id: " + session +
                              "\r\n\r\n");
    polls_.push_back(fd);
    return true;
  }

 private:
  int port_ = 0;
  bool ok_ = false;
  std::unique_ptr<ambtest::Process> process_;
  std::vector<int> polls_;
};

// Arguments: sessions, 1 when each holds a waiting GET, 1 for the baseline binary.
void BM_WaitingPollsCpu(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  const bool polls = state.range(1) != 0;
  const bool baseline = state.range(2) != 0;
  const std::string binary = Binary(baseline);
  if (binary.empty()) {
    state.SkipWithError("no OSTRAKEL_BASELINE_BIN given");
    return;
  }
  for (auto _ : state) {
    TGateway gateway(binary);
    if (!gateway.ok()) {
      state.SkipWithError("ostrakel did not start");
      return;
    }
    for (int i = 0; i < sessions; ++i) {
      const std::string session = gateway.OpenSession();
      if (session.empty() || (polls && !gateway.StartPoll(session))) {
        state.SkipWithError("a session could not be opened");
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // let the starts and polls settle
    const int seconds = WindowSeconds();
    const ambtest::CpuShare share = ambtest::cpu_share_over(gateway.pid(), seconds);
    state.counters["cpu_pct_stat"] = share.stat_pct;
    state.counters["cpu_pct_sched"] = share.sched_pct;
    state.counters["sessions"] = sessions;
    state.counters["polls"] = polls ? sessions : 0;
    state.SetIterationTime(seconds);
  }
  state.SetLabel(baseline ? "baseline" : "current");
}
BENCHMARK(BM_WaitingPollsCpu)
    ->ArgsProduct({{100}, {0, 1}, {0, 1}})
    ->ArgNames({"sessions", "polls", "baseline"})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
