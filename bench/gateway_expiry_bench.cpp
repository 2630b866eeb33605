// Idle expiry of sessions whose child ignores SIGTERM (each takes the whole grace time before it is
// killed): the time from their retirement until every child is gone and reaped, through the
// session manager, beside the same children closed one after the other (how expiry used to close
// them). Needs gateway_fake_child built in the same tree:
//   cmake --build build/release --target gateway_fake_child gateway_expiry_bench
//   build/release/bench/gateway_expiry_bench
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gateway/GatewaySession.h"
#include "gateway/McpStdioProcess.h"
#include "testsupport/process.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string ChildBin() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().string() +
         "/gateway/gateway_fake_child";
}

ostrakel::TGatewayConfig Config() {
  ostrakel::TGatewayConfig config;
  config.Executable = ChildBin();
  config.Args = {"--ignore-term", "--ignore-eof"};
  config.SessionTimeout = 1;
  return config;
}

// Answered once the child has set SIGTERM aside.
void Ready(ostrakel::TGatewaySession& session) {
  std::string response, error;
  session.SendRequest(R"({"jsonrpc":"2.0","id":1,"method":"echo"})", "1", 10000, response, error);
}

void WaitForNoChildren() {
  while (!ambtest::children_of(::getpid()).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Through the manager: the sessions expire and its cleanup thread retires and stops them.
void BM_ExpiryThroughTheManager(benchmark::State& state) {
  const ostrakel::TGatewayConfig config = Config();
  ostrakel::TGatewayLogger logger(ostrakel::gllNone, "");
  for (auto _ : state) {
    ostrakel::TGatewaySessionManager manager(config, logger);
    for (int64_t i = 0; i < state.range(0); ++i) {
      ostrakel::TGatewaySessionPtr session = manager.CreateSession();
      Ready(*session);
      manager.ReleaseSession(session);
    }
    while (manager.SessionCount() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto retired = Clock::now();
    WaitForNoChildren();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - retired).count());
  }
}
BENCHMARK(BM_ExpiryThroughTheManager)->Arg(8)->Arg(40)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The baseline: the same children closed one after the other on one thread.
void BM_ExpiryOneAfterTheOther(benchmark::State& state) {
  const ostrakel::TGatewayConfig config = Config();
  ostrakel::TGatewayLogger logger(ostrakel::gllNone, "");
  for (auto _ : state) {
    std::vector<std::unique_ptr<ostrakel::TGatewaySession>> sessions;
    for (int64_t i = 0; i < state.range(0); ++i) {
      sessions.push_back(std::make_unique<ostrakel::TGatewaySession>(config, logger, "s" + std::to_string(i)));
      sessions.back()->Start();
      Ready(*sessions.back());
    }
    const auto retired = Clock::now();
    for (auto& session : sessions) session->Child().Close();
    sessions.clear();
    WaitForNoChildren();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - retired).count());
  }
}
BENCHMARK(BM_ExpiryOneAfterTheOther)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
