// The official MCP client (node) against the reference "everything" server, through ostrakel and
// directly over stdio in the same run: a call whose tool first asks the client (sampling,
// elicitation), progress notifications that must all reach the client before the call's result,
// and how often an idle session polls. gateway_sdk_latency_bench.mjs does the measuring; this
// runs it and reports its figures as counters. Needs ostrakel built in the same tree and the MCP
// test peers installed (scripts/setup):
//   cmake --build build/release --target ostrakel benchmarks
//   build/release/bench/gateway_sdk_latency_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "runtime/JsonText.h"
#include "testsupport/process.h"

namespace {

void Report(benchmark::State& state, const std::string& prefix, const TJson& figures) {
  for (const char* name : {"sampling_median_ms", "elicitation_median_ms", "progress_received_min",
                           "progress_received_max", "progress_sent", "idle_polls_per_poll_time"}) {
    auto value = figures.find(name);
    if (value != figures.end() && value->is_number()) state.counters[prefix + name] = value->get<double>();
  }
}

void BM_SdkClientThroughGatewayAndDirect(benchmark::State& state) {
  if (!std::filesystem::exists(std::string(AMB_MCP_PEERS_DIR) + "/@modelcontextprotocol/sdk")) {
    state.SkipWithError("the MCP test peers are not installed (scripts/setup)");
    return;
  }
  for (auto _ : state) {
    ambtest::SpawnOptions options;
    options.args = {"node", std::string(AMB_BENCH_DIR) + "/gateway_sdk_latency_bench.mjs"};
    options.env_set = {{"OSTRAKEL_BIN", std::string(AMB_BINARY_DIR) + "/gateway/ostrakel"},
                       {"AMB_MCP_PEERS_DIR", AMB_MCP_PEERS_DIR}};
    auto result = ambtest::run("/usr/bin/env", options, std::chrono::minutes(10));
    if (result.exit_code != 0) {
      state.SkipWithError(("the client script failed: " + result.err).c_str());
      return;
    }
    std::optional<TJson> figures;
    try {
      figures = ParseJsonText(result.out);
    } catch (const std::exception&) {
    }
    if (!figures || !figures->is_object()) {
      state.SkipWithError(("unreadable figures: " + result.out).c_str());
      return;
    }
    Report(state, "gateway_", (*figures)["gateway"]);
    Report(state, "direct_", (*figures)["direct"]);
  }
}
BENCHMARK(BM_SdkClientThroughGatewayAndDirect)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
