// Throughput of the VT parser and screen model on recorded real terminal output, beside a plain
// memcpy of the same bytes. The output is recorded once at start-up through the Linux PTY backend:
// a coloured recursive listing, and a full-screen pager paging through a file.
//
// A whole session absorbing a flood of output (seq 1 2000000) beside the same flood run under
// script(1), a write answered by an observation of its echo, and the CPU that 16 idle sessions
// cost while nothing happens.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "helvane/terminal/TerminalLinuxPtyBackend.h"
#include "helvane/terminal/TerminalScreen.h"
#include "helvane/terminal/TerminalSession.h"
#include "helvane/terminal/TerminalTranscript.h"
#include "helvane/terminal/TerminalVTParser.h"

extern char** environ;

namespace {

using namespace helvane;
using Clock = std::chrono::steady_clock;

constexpr size_t kRecordingBytes = 4 << 20;

// Runs a program on a 120x40 PTY, optionally typing keys, and keeps its output up to the limit.
std::string Record(const std::string& exe, const std::vector<std::string>& args, const std::string& key,
                   int presses) {
  TTerminalLinuxPtyBackend backend(200);
  backend.Start(exe, args, "/", 120, 40);
  std::string all, chunk;
  int sent = 0;
  auto lastOutput = Clock::now();
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (all.size() < kRecordingBytes && Clock::now() < deadline) {
    if (backend.ReadAvailable(chunk, 8192) > 0) {
      all += chunk;
      lastOutput = Clock::now();
      continue;
    }
    if (!backend.PollRunning()) break;
    auto quiet = Clock::now() - lastOutput;
    if (sent < presses && quiet > std::chrono::milliseconds(3) && !all.empty()) {
      backend.WriteData(key);
      ++sent;
    } else if (sent >= presses && quiet > std::chrono::milliseconds(200)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  backend.Close();
  return all;
}

const std::string& Listing() {
  static const std::string bytes = Record("ls", {"-laR", "--color=always", "/usr"}, "", 0);
  return bytes;
}

const std::string& FullScreen() {
  static const std::string bytes = [] {
    std::string path = "/tmp/helvane_terminal_bench_pager.txt";
    std::ofstream out(path);
    for (int i = 0; i < 200000; ++i) {
      out << "\x1b[3" << (i % 7 + 1) << "mline " << i << "\x1b[0m with some text to fill the row "
          << std::string(i % 60, '.') << "\n";
    }
    out.close();
    return Record("less", {"-R", path}, " ", 3000);
  }();
  return bytes;
}

void Parse(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    TTerminalScreen screen(120, 40, 2000);
    TTerminalVTParser parser(&screen);
    for (size_t at = 0; at < bytes.size(); at += 8192) parser.Feed(std::string_view(bytes).substr(at, 8192));
    benchmark::DoNotOptimize(screen.Version());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

void Copy(benchmark::State& state, const std::string& bytes) {
  std::string target(bytes.size(), '\0');
  for (auto _ : state) {
    std::memcpy(target.data(), bytes.data(), bytes.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

void BM_MemcpyListing(benchmark::State& state) { Copy(state, Listing()); }
void BM_ParseListing(benchmark::State& state) { Parse(state, Listing()); }
void BM_MemcpyFullScreen(benchmark::State& state) { Copy(state, FullScreen()); }
void BM_ParseFullScreen(benchmark::State& state) { Parse(state, FullScreen()); }

constexpr int kFloodLines = 2000000;

// Bytes seq prints for 1..kFloodLines (the terminal adds a CR per line on top).
int64_t FloodBytes() {
  int64_t bytes = 0;
  for (int64_t i = 1; i <= kFloodLines; ++i) bytes += static_cast<int64_t>(std::to_string(i).size()) + 1;
  return bytes;
}

std::unique_ptr<TTerminalSession> OpenSession(const std::string& id, const std::string& exe,
                                              const std::vector<std::string>& args) {
  auto backend = std::make_unique<TTerminalLinuxPtyBackend>(200);
  backend->Start(exe, args, "/", 120, 40);
  auto transcript = std::make_unique<TTerminalTranscript>(nullptr, id, "bench", false, false, false, false, "raw");
  return std::make_unique<TTerminalSession>(id, std::move(backend), std::move(transcript), 120, 40, 4194304, 2000);
}

// The flood absorbed by a session: from the start of the program until the reader has finished.
void BM_FloodSession(benchmark::State& state) {
  for (auto _ : state) {
    auto session = OpenSession("flood", "seq", {"1", std::to_string(kFloodLines)});
    // Checked rarely, so the check does not compete with the reader for the session lock.
    while (!session->CanPrune()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    benchmark::DoNotOptimize(session->Snapshot().OutputEndSeq);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * FloodBytes());
}

// The same flood through script(1), which copies the terminal's output to its own (here /dev/null).
void BM_FloodScript(benchmark::State& state) {
  std::string command = "seq 1 " + std::to_string(kFloodLines);
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> store = {"script", "-qc", command, "/dev/null"};
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "script", &actions, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("script could not be started");
      break;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * FloodBytes());
}

double CpuSeconds(int who) {
  struct rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU the server spends on 16 sessions whose programs wait for input, per second of wall time.
void BM_IdleSessions16(benchmark::State& state) {
  std::vector<std::unique_ptr<TTerminalSession>> sessions;
  for (int i = 0; i < 16; ++i) sessions.push_back(OpenSession("idle" + std::to_string(i), "cat", {}));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  double cpu = 0, wall = 0;
  long switches = 0;
  for (auto _ : state) {
    struct rusage before{};
    getrusage(RUSAGE_SELF, &before);
    double cpuBefore = CpuSeconds(RUSAGE_SELF);
    auto started = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    wall += std::chrono::duration<double>(Clock::now() - started).count();
    cpu += CpuSeconds(RUSAGE_SELF) - cpuBefore;
    struct rusage after{};
    getrusage(RUSAGE_SELF, &after);
    switches += after.ru_nvcsw - before.ru_nvcsw;
  }
  state.counters["cpu_ms_per_s"] = cpu * 1000 / wall;
  state.counters["wakeups_per_s"] = static_cast<double>(switches) / wall;
  sessions.clear();
}

// One terminal_write followed by a terminal_observe that waits for the echo (quiet_ms 0).
void BM_WriteObserveRoundTrip(benchmark::State& state) {
  auto session = OpenSession("echo", "cat", {});
  session->Observe(200, 0, 6144);
  for (auto _ : state) {
    session->Write("x\r", false);
    TTerminalObserveResult r = session->Observe(5000, 0, 6144);
    if (!r.Changed) state.SkipWithError("no echo seen");
  }
}

BENCHMARK(BM_MemcpyListing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseListing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyFullScreen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseFullScreen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloodScript)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FloodSession)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_WriteObserveRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);
BENCHMARK(BM_IdleSessions16)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
