// What many oversized replies at once cost the real daemon, side by side with an earlier build:
// N searches at once whose embedding replies have no Content-Length and no end (the fake streams
// blanks as fast as they are taken), each ended by its 32 MiB cap or, in builds that have one, by
// the budget of all replies together (503). Figures: the peak resident size during the burst over
// the size before it, and the resident size 5 s after the burst over the size before it. Goal: for
// 16 calls a peak rise under 256 MiB, and within 64 MiB of the size before 5 s later.
//
//   cmake --build build/release --target brastel brastel_reply_memory_bench
//   BRASTEL_BASELINE_BIN=/path/to/older/brastel build/release/bench/brastel_reply_memory_bench [calls...]
//
// Default calls: 16 64. With BRASTEL_BASELINE_BIN every case also runs on that binary.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench/brastel_bench_support.h"
#include "brastel/tests/daemon_process.h"
#include "brastel/tests/e2e_helpers.h"
#include "brastel/tests/fake_services.h"
#include "testsupport/process.h"
#include "testsupport/tempdir.h"

namespace {

constexpr double kMiB = 1 << 20;

struct Figures {
  int capped = 0;  // 502: the reply reached its cap
  int busy = 0;    // 503: the budget had no room
  int other = 0;
  double before_mib = 0;
  double peak_rise_mib = 0;
  double later_rise_mib = 0;
};

Figures burst(const std::string& binary, int calls) {
  brastel_test::FakeServices fake;
  ambtest::TempDir dir;
  brastel_test::Daemon daemon(dir,
                              "llama_url=" + fake.url() +
                                  "\nembedding_model=m\nservice_read_timeout_seconds=30\n"
                                  "service_total_timeout_seconds=120",
                              {}, binary);
  daemon.post("/v1/documents", brastel_test::doc("kept", "A kept document about rivers."));
  const pid_t pid = daemon.process().pid();
  fake.stream("ENDLESS", brastel_test::StreamFault::endless);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Figures figures;
  const std::size_t before = ambtest::resident_memory_bytes(pid);
  // The peak from here on (the daemon is this process's child, of the same account).
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
  std::vector<std::future<ambtest::HttpReply>> searches;
  for (int i = 0; i < calls; ++i) {
    searches.push_back(std::async(std::launch::async, [&daemon, i] {
      return daemon.post("/v1/search", "{\"query\":\"ENDLESS " + std::to_string(i) + "\"}");
    }));
  }
  for (auto& search : searches) {
    const int status = search.get().status;
    (status == 502 ? figures.capped : status == 503 ? figures.busy : figures.other)++;
  }
  const std::size_t peak = ambtest::peak_memory_bytes(pid);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const std::size_t later = ambtest::resident_memory_bytes(pid);
  figures.before_mib = static_cast<double>(before) / kMiB;
  figures.peak_rise_mib = (static_cast<double>(peak) - static_cast<double>(before)) / kMiB;
  figures.later_rise_mib = (static_cast<double>(later) - static_cast<double>(before)) / kMiB;
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {16, 64};
  const auto binaries = brastel_bench::daemon_binaries();

  std::printf("%-9s %6s %6s %6s %6s %11s %14s %16s\n", "binary", "calls", "502", "503", "other", "before MiB",
              "peak rise MiB", "rise 5 s later");
  for (const int calls : counts) {
    for (const auto& [name, binary] : binaries) {
      const Figures f = burst(binary, calls);
      std::printf("%-9s %6d %6d %6d %6d %11.1f %14.1f %16.1f\n", name.c_str(), calls, f.capped, f.busy, f.other,
                  f.before_mib, f.peak_rise_mib, f.later_rise_mib);
      std::fflush(stdout);
    }
  }
  return 0;
}
