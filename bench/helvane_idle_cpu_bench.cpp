// What an idle helvane costs: the CPU time the real server uses over a window in which nothing
// happens, read from /proc/PID/stat (user + system ticks, as top shows it) and, finer, from its
// threads' /proc/PID/task/TID/schedstat. Cases: no job, 10 and 100 idle jobs ("sleep 600" through
// process_start), each with and without 1000 unrelated sleeping processes on the machine (a
// server that scans the whole process table pays for those). Goal: an idle server at most 0.1% of
// a core, 100 idle jobs at most 2%, with or without the other processes.
//
//   cmake --build build/release --target helvane helvane_idle_cpu_bench
//   HELVANE_BASELINE_BIN=/path/to/older/helvane build/release/bench/helvane_idle_cpu_bench
//
// With HELVANE_BASELINE_BIN every case is also measured on that binary, in the same run.
// HELVANE_IDLE_SECONDS sets the window (default 10 s; /proc/PID/stat counts in 10 ms ticks).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/helvane_bench_support.h"
#include "testsupport/process.h"

extern char** environ;

namespace {

int WindowSeconds() {
  const char* s = std::getenv("HELVANE_IDLE_SECONDS");
  const int n = s != nullptr ? std::atoi(s) : 0;
  return n > 0 ? n : 10;
}

// Sleeping processes unrelated to the server: children of the benchmark.
class TBystanders {
 public:
  explicit TBystanders(int n) {
    for (int i = 0; i < n; ++i) {
      pid_t pid = -1;
      char sleep[] = "/bin/sleep";
      char secs[] = "600";
      char* argv[] = {sleep, secs, nullptr};
      if (posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ) == 0) pids_.push_back(pid);
    }
  }
  ~TBystanders() {
    for (const pid_t pid : pids_) kill(pid, SIGKILL);
    for (const pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

// Arguments: idle jobs, unrelated processes, 1 for the baseline binary.
void BM_IdleServerCpu(benchmark::State& state) {
  const int jobs = static_cast<int>(state.range(0));
  const int bystanders = static_cast<int>(state.range(1));
  const bool baseline = state.range(2) != 0;
  const std::string binary = helvane_bench::HelvaneBinary(baseline);
  if (binary.empty()) {
    state.SkipWithError("no HELVANE_BASELINE_BIN given");
    return;
  }
  for (auto _ : state) {
    TBystanders others(bystanders);
    helvane_bench::TServer server(binary, R"("termination_grace_ms": 100)");
    if (!server.ok()) {
      state.SkipWithError("helvane did not start");
      return;
    }
    for (int i = 0; i < jobs; ++i) {
      if (!server.Call("process_start", R"({"executable":"sleep","arguments":["600"]})", R"("status" : "running")")) {
        state.SkipWithError("process_start failed");
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // let the starts settle
    const int seconds = WindowSeconds();
    const ambtest::CpuShare share = ambtest::cpu_share_over(server.pid(), seconds);
    state.counters["cpu_pct_stat"] = share.stat_pct;
    state.counters["cpu_pct_sched"] = share.sched_pct;
    state.counters["jobs"] = jobs;
    state.counters["others"] = static_cast<double>(others.size());
    state.SetIterationTime(seconds);
  }
  state.SetLabel(baseline ? "baseline" : "current");
}
BENCHMARK(BM_IdleServerCpu)
    ->ArgsProduct({{0, 10, 100}, {0, 1000}, {0, 1}})
    ->ArgNames({"jobs", "others", "baseline"})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
