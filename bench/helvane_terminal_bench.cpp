// Throughput of the VT parser and screen model on recorded real terminal output, beside a plain
// memcpy of the same bytes. The output is recorded once at start-up through the Linux PTY backend:
// a coloured recursive listing, and a full-screen pager paging through a file.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "helvane/terminal/TerminalLinuxPtyBackend.h"
#include "helvane/terminal/TerminalScreen.h"
#include "helvane/terminal/TerminalVTParser.h"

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

BENCHMARK(BM_MemcpyListing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseListing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyFullScreen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseFullScreen)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
