// How close to its time limit a job ends when many stop at once: 200 "sleep 30" jobs through
// shell_exec with a 2 s limit, all started together, each reporting its duration; the counters are
// the median and the largest time past the limit. Cases: a quiet machine, and one with two busy
// loops per core beside the jobs. Goal: every job within 0.5 s of its limit.
//
//   cmake --build build/release --target helvane helvane_time_limit_bench
//   HELVANE_BASELINE_BIN=/path/to/older/helvane build/release/bench/helvane_time_limit_bench
//
// With HELVANE_BASELINE_BIN every case is also measured on that binary, in the same run.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "bench/helvane_bench_support.h"
#include "runtime/JsonText.h"

extern char** environ;

namespace {

constexpr int kJobs = 200;
constexpr int64_t kLimitMs = 2000;

// Busy loops beside the server, each ending by itself after five minutes at most. timeout leads
// a process group of its own with its loop: the group is what is killed.
class TBusyLoops {
 public:
  explicit TBusyLoops(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      pid_t pid = -1;
      char timeout[] = "/usr/bin/timeout";
      char secs[] = "300";
      char sh[] = "sh";
      char c[] = "-c";
      char loop[] = "while :; do :; done";
      char* argv[] = {timeout, secs, sh, c, loop, nullptr};
      posix_spawnattr_t attributes;
      posix_spawnattr_init(&attributes);
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attributes, 0);
      if (posix_spawn(&pid, timeout, nullptr, &attributes, argv, environ) == 0) pids_.push_back(pid);
      posix_spawnattr_destroy(&attributes);
    }
  }
  ~TBusyLoops() {
    for (const pid_t pid : pids_) kill(-pid, SIGKILL);
    for (const pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

// Arguments: 1 for busy loops beside the jobs, 1 for the baseline binary.
void BM_TimeLimitsOfManyJobs(benchmark::State& state) {
  const bool busy = state.range(0) != 0;
  const bool baseline = state.range(1) != 0;
  const std::string binary = helvane_bench::HelvaneBinary(baseline);
  if (binary.empty()) {
    state.SkipWithError("no HELVANE_BASELINE_BIN given");
    return;
  }
  for (auto _ : state) {
    TBusyLoops loops(busy ? 2 * std::max(1u, std::thread::hardware_concurrency()) : 0);
    helvane_bench::TServer server(binary);
    if (!server.ok()) {
      state.SkipWithError("helvane did not start");
      return;
    }
    std::vector<int64_t> over(kJobs, -1);
    std::vector<std::thread> callers;
    for (int i = 0; i < kJobs; ++i) {
      callers.emplace_back([&, i] {
        std::string body;
        if (!server.Call("shell_exec",
                         R"({"command":"sleep 30","timeout_ms":)" + std::to_string(kLimitMs) + R"(,"wait_ms":60000})",
                         R"("status" : "timeout")", &body)) {
          return;
        }
        const std::optional<TJson> reply = ParseJsonText(body);
        if (reply) over[i] = (*reply)["result"]["structuredContent"]["duration_ms"].get<int64_t>() - kLimitMs;
      });
    }
    for (std::thread& c : callers) c.join();
    if (std::count(over.begin(), over.end(), -1) > 0) {
      state.SkipWithError("a job did not end on its time limit");
      return;
    }
    std::sort(over.begin(), over.end());
    state.counters["median_over_ms"] = static_cast<double>(over[kJobs / 2]);
    state.counters["max_over_ms"] = static_cast<double>(over.back());
  }
  state.SetLabel(baseline ? "baseline" : "current");
}
BENCHMARK(BM_TimeLimitsOfManyJobs)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"busy", "baseline"})
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
