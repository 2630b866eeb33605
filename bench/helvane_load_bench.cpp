// The real helvane binary under many callers at once, each figure beside its baseline in the same
// run:
//   - a total time limit of 2 s with 200 jobs running (goal: each ends within 0.5 s of its limit)
//     beside the same limit with 10 jobs; the counters are how long after their limit the jobs
//     ended (median and worst, from the jobs' own duration);
//   - a burst of 500 callers of shell_exec "sleep 1" at once (goal: all answered within a few
//     seconds, not the tens of seconds of handshakes dropped and retried) beside one such call.
//
//   cmake --build build/release --target helvane helvane_load_bench
//   build/release/bench/helvane_load_bench
//
// HELVANE_BENCH_BIN names another helvane binary to measure (an older build, for a comparison).
// The server raises its descriptor limit to the hard one; 500 jobs need a hard limit of 4096.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/helvane_bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string HelvaneBinary() {
  const char* other = std::getenv("HELVANE_BENCH_BIN");
  if (other != nullptr && *other != '\0') return other;
  return std::string(AMB_BINARY_DIR) + "/helvane/helvane";
}

// Runs `count` calls of the tool at once, each on its own connection; returns how long each took
// in milliseconds (-1 for a call that failed or answered otherwise).
std::vector<double> CallAtOnce(helvane_bench::TServer& server, int count, const std::string& tool,
                               const std::string& arguments, const std::string& expect) {
  std::vector<double> took(static_cast<size_t>(count), -1);
  std::vector<std::thread> callers;
  for (int i = 0; i < count; ++i) {
    callers.emplace_back([&, i] {
      const auto t0 = Clock::now();
      if (server.Call(tool, arguments, expect)) {
        took[static_cast<size_t>(i)] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      }
    });
  }
  for (std::thread& c : callers) c.join();
  return took;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// How long after its 2 s limit a job of "sleep 30" ended, as its caller saw it: the call waits for
// the job, so its time is the job's start, its limit and its end.
void BM_TimeLimitWithManyJobsBesideFew(benchmark::State& state) {
  helvane_bench::TServer server(HelvaneBinary());
  if (!server.ok()) {
    state.SkipWithError("helvane did not start");
    return;
  }
  const std::string args = R"({"command":"sleep 30","timeout_ms":2000,"wait_ms":60000})";
  for (auto _ : state) {
    const std::vector<double> few = CallAtOnce(server, 10, "shell_exec", args, R"("status" : "timeout")");
    const std::vector<double> many = CallAtOnce(server, 200, "shell_exec", args, R"("status" : "timeout")");
    if (std::count(few.begin(), few.end(), -1.0) + std::count(many.begin(), many.end(), -1.0) > 0) {
      state.SkipWithError("a job did not end by its limit");
      return;
    }
    state.counters["few_after_limit_median_ms"] = Median(few) - 2000;
    state.counters["few_after_limit_max_ms"] = *std::max_element(few.begin(), few.end()) - 2000;
    state.counters["many_after_limit_median_ms"] = Median(many) - 2000;
    state.counters["many_after_limit_max_ms"] = *std::max_element(many.begin(), many.end()) - 2000;
  }
}
BENCHMARK(BM_TimeLimitWithManyJobsBesideFew)->Iterations(1)->Unit(benchmark::kSecond);

void BM_BurstOfCallersBesideOne(benchmark::State& state) {
  helvane_bench::TServer server(HelvaneBinary());
  if (!server.ok()) {
    state.SkipWithError("helvane did not start");
    return;
  }
  const std::string args = R"({"command":"sleep 1","wait_ms":60000})";
  for (auto _ : state) {
    const std::vector<double> one = CallAtOnce(server, 1, "shell_exec", args, R"("status" : "completed")");
    const auto t0 = Clock::now();
    const std::vector<double> burst = CallAtOnce(server, 500, "shell_exec", args, R"("status" : "completed")");
    const double all = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (one[0] < 0 || std::count(burst.begin(), burst.end(), -1.0) > 0) {
      state.SkipWithError("a call failed");
      return;
    }
    state.counters["one_call_ms"] = one[0];
    state.counters["burst_median_ms"] = Median(burst);
    state.counters["burst_max_ms"] = *std::max_element(burst.begin(), burst.end());
    state.counters["burst_all_ms"] = all;
  }
}
BENCHMARK(BM_BurstOfCallersBesideOne)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
