// A trivial shell_exec ("echo hi") through the real helvane binary over HTTP, beside what it cannot
// avoid costing: starting /bin/sh -c (posix_spawn and wait) and one tool-call round trip (a
// process_status of an unknown job, answered at once). All three are measured in one run, each
// iteration taking one of each, and the ratio of the shell_exec to the sum of the other two is
// reported as a counter.
//
//   cmake --build build/release --target helvane helvane_process_bench
//   build/release/bench/helvane_process_bench [--benchmark_repetitions=3]
//
// HELVANE_BENCH_BIN names another helvane binary to measure (an older build, for a comparison).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

#include "bench/helvane_bench_support.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double SpawnShellMs() {
  const auto t0 = Clock::now();
  pid_t pid = -1;
  char sh[] = "/bin/sh";
  char c[] = "-c";
  char cmd[] = "echo hi >/dev/null";
  char* argv[] = {sh, c, cmd, nullptr};
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void BM_TrivialShellExecBesideBaseline(benchmark::State& state) {
  helvane_bench::TServer server(helvane_bench::HelvaneBinary());
  if (!server.ok()) {
    state.SkipWithError("helvane did not start");
    return;
  }
  double execMs = 0, spawnMs = 0, roundTripMs = 0;
  int n = 0;
  for (auto _ : state) {
    spawnMs += SpawnShellMs();

    auto t0 = Clock::now();
    if (!server.Call("process_status", R"({"job_id":"none"})", "Unknown process job_id")) {
      state.SkipWithError("process_status failed");
      return;
    }
    roundTripMs += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

    t0 = Clock::now();
    if (!server.Call("shell_exec", R"({"command":"echo hi"})", R"("stdout" : "hi\n")")) {
      state.SkipWithError("shell_exec failed");
      return;
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    execMs += ms;
    state.SetIterationTime(ms / 1000.0);
    ++n;
  }
  if (n == 0) return;
  state.counters["shell_exec_ms"] = execMs / n;
  state.counters["spawn_sh_ms"] = spawnMs / n;
  state.counters["round_trip_ms"] = roundTripMs / n;
  state.counters["ratio"] = (execMs / n) / ((spawnMs + roundTripMs) / n);
}
// Job ids come from request ids, and the table holds 512 jobs: well below that many iterations.
BENCHMARK(BM_TrivialShellExecBesideBaseline)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
