// The resident size of the real daemon after its asynchronous ingest queue filled and drained,
// side by side with an earlier build. While the embedding server holds the worker's first job,
// 8 clients queue documents of 200 KB (under the size the C library hands to the system on its
// own) toward max_queued_bytes; then every job fails at the embedding server, so the queue drains
// at once. Figures: the resident size before, with the queue full, and 2 s after it drained, in
// MiB. Goal: back within 8 MiB of the size before.
//
//   cmake --build build/release --target brastel brastel_drained_queue_bench
//   BRASTEL_BASELINE_BIN=/path/to/older/brastel build/release/bench/brastel_drained_queue_bench [documents]
//
// Default: 296 documents (about 60 MB).
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
constexpr int kClients = 8;

}  // namespace

int main(int argc, char** argv) {
  const int documents = argc > 1 ? std::atoi(argv[1]) : 296;
  std::string text;
  while (text.size() < 200000) text += "Rivers carry water from the hills to the sea. ";

  std::printf("%-9s %9s %11s %10s %14s\n", "binary", "accepted", "before MiB", "full MiB", "drained MiB");
  for (const auto& [name, binary] : brastel_bench::daemon_binaries()) {
    brastel_test::FakeServices fake;
    ambtest::TempDir dir;
    brastel_test::Daemon daemon(dir, "llama_url=" + fake.url() + "\nembedding_model=m\nmax_queued_bytes=67108864", {},
                                binary);
    daemon.post("/v1/documents", brastel_test::doc("kept", "A kept document about rivers."));
    const pid_t pid = daemon.process().pid();
    const std::size_t before = ambtest::resident_memory_bytes(pid);
    fake.close_gate("GATED");
    daemon.post("/v1/documents", brastel_test::doc("running", "GATED text of the running job.", true));
    fake.wait_held(1, std::chrono::seconds(20));
    std::vector<std::future<int>> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.push_back(std::async(std::launch::async, [&, c] {
        int accepted = 0;
        for (int i = c; i < documents; i += kClients) {
          const auto reply = daemon.post(
              "/v1/documents", brastel_test::doc("q" + std::to_string(i), text, true));
          if (reply.status == 202) ++accepted;
        }
        return accepted;
      }));
    }
    int accepted = 0;
    for (auto& client : clients) accepted += client.get();
    const std::size_t full = ambtest::resident_memory_bytes(pid);
    fake.set_embedding_status(503);
    fake.open_gate();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto status = brastel_test::body_of(daemon.get("/v1/status").body);
      if (status.at("queued_jobs").as_number() == 0 && status.at("active_jobs").as_number() == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::size_t drained = ambtest::resident_memory_bytes(pid);
    std::printf("%-9s %9d %11.1f %10.1f %14.1f\n", name.c_str(), accepted, static_cast<double>(before) / kMiB,
                static_cast<double>(full) / kMiB, static_cast<double>(drained) / kMiB);
    std::fflush(stdout);
  }
  return 0;
}
