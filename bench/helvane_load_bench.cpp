// The real helvane binary under many callers at once, each figure beside its baseline in the same
// run:
//   - a total time limit of 2 s with 200 jobs running (goal: each ends within 0.5 s of its limit)
//     beside the same limit with 10 jobs; the counters are how long after their limit the jobs
//     ended (median and worst, from the jobs' own "duration_ms");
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

// Runs `count` calls of the tool at once, each on its own connection; returns how long each took
// in milliseconds (-1 for a call that failed or answered otherwise), and each reply's body.
std::vector<double> CallAtOnce(helvane_bench::TServer& server, int count, const std::string& tool,
                               const std::string& arguments, const std::string& expect,
                               std::vector<std::string>* replies = nullptr) {
  std::vector<double> took(static_cast<size_t>(count), -1);
  if (replies != nullptr) replies->assign(static_cast<size_t>(count), "");
  std::vector<std::thread> callers;
  for (int i = 0; i < count; ++i) {
    callers.emplace_back([&, i] {
      const auto t0 = Clock::now();
      std::string* body = replies != nullptr ? &(*replies)[static_cast<size_t>(i)] : nullptr;
      if (server.Call(tool, arguments, expect, body)) {
        took[static_cast<size_t>(i)] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      }
    });
  }
  for (std::thread& c : callers) c.join();
  return took;
}

// How long after its limit each job ended, from the "duration_ms" of its final state (measured
// from the job's start).
std::vector<double> AfterLimit(const std::vector<std::string>& replies, double limitMs) {
  std::vector<double> after;
  for (const std::string& r : replies) {
    const size_t at = r.find(R"("duration_ms" : )");
    if (at != std::string::npos) after.push_back(std::atof(r.c_str() + at + 16) - limitMs);
  }
  return after;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// How long after its 2 s limit a job of "sleep 30" ended, from the job's own duration.
void BM_TimeLimitWithManyJobsBesideFew(benchmark::State& state) {
  helvane_bench::TServer server(helvane_bench::HelvaneBinary());
  if (!server.ok()) {
    state.SkipWithError("helvane did not start");
    return;
  }
  const std::string args = R"({"command":"sleep 30","timeout_ms":2000,"wait_ms":60000})";
  for (auto _ : state) {
    std::vector<std::string> fewReplies, manyReplies;
    CallAtOnce(server, 10, "shell_exec", args, R"("status" : "timeout")", &fewReplies);
    CallAtOnce(server, 200, "shell_exec", args, R"("status" : "timeout")", &manyReplies);
    const std::vector<double> few = AfterLimit(fewReplies, 2000);
    const std::vector<double> many = AfterLimit(manyReplies, 2000);
    if (few.size() != 10 || many.size() != 200) {
      state.SkipWithError("a job did not end by its limit");
      return;
    }
    state.counters["few_after_limit_median_ms"] = Median(few);
    state.counters["few_after_limit_max_ms"] = *std::max_element(few.begin(), few.end());
    state.counters["many_after_limit_median_ms"] = Median(many);
    state.counters["many_after_limit_max_ms"] = *std::max_element(many.begin(), many.end());
  }
}
BENCHMARK(BM_TimeLimitWithManyJobsBesideFew)->Iterations(1)->Unit(benchmark::kSecond);

void BM_BurstOfCallersBesideOne(benchmark::State& state) {
  helvane_bench::TServer server(helvane_bench::HelvaneBinary());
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
