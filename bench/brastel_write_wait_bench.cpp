// How long a DELETE of one document waits while ingests of other documents wait on a slow
// embedding server, on the real daemon, side by side with an earlier build. The fake embedding
// server answers each request after a fixed delay (2.5 s by default, as a local model on a busy
// machine); N synchronous ingests start at once, and once all are waiting on the server a DELETE
// of an unrelated document is timed. Goal: the DELETE answers within 0.5 s.
//
//   cmake --build build/release --target brastel brastel_write_wait_bench
//   BRASTEL_BASELINE_BIN=/path/to/older/brastel build/release/bench/brastel_write_wait_bench [ingests] [delay ms]
//
// Defaults: 3 ingests, 2500 ms. With BRASTEL_BASELINE_BIN the case also runs on that binary.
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
#include "testsupport/tempdir.h"

namespace {

struct Figures {
  int delete_status = 0;
  double delete_ms = 0;
  double ingests_ms = 0;  // until the last ingest answered
  int ingests_stored = 0;
};

Figures run(const std::string& binary, int ingests, std::chrono::milliseconds delay) {
  brastel_test::FakeServices fake;
  ambtest::TempDir dir;
  brastel_test::Daemon daemon(dir, "llama_url=" + fake.url() + "\nembedding_model=m", {}, binary);
  daemon.post("/v1/documents", brastel_test::doc("unrelated", "An unrelated document about rivers."));
  fake.set_embedding_delay(delay);
  const auto start = brastel_bench::Clock::now();
  std::vector<std::future<ambtest::HttpReply>> writes;
  for (int i = 0; i < ingests; ++i) {
    writes.push_back(std::async(std::launch::async, [&daemon, i] {
      return daemon.post("/v1/documents", brastel_test::doc("doc" + std::to_string(i), "Clouds drift over hill " +
                                                                                          std::to_string(i) + "."));
    }));
  }
  // An ingest has reached the embedding server (the earlier build lets one in at a time), and the
  // others have had time to.
  while (fake.embedding_requests() < 2 && brastel_bench::ms_since(start) < 5000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Figures figures;
  const auto asked = brastel_bench::Clock::now();
  figures.delete_status = daemon.del("/v1/documents/unrelated").status;
  figures.delete_ms = brastel_bench::ms_since(asked);
  for (auto& write : writes) figures.ingests_stored += write.get().status == 201 ? 1 : 0;
  figures.ingests_ms = brastel_bench::ms_since(start);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const int ingests = argc > 1 ? std::atoi(argv[1]) : 3;
  const std::chrono::milliseconds delay(argc > 2 ? std::atoi(argv[2]) : 2500);
  const auto binaries = brastel_bench::daemon_binaries();
  std::printf("%d ingests at once, embedding server answering after %lld ms\n", ingests,
              static_cast<long long>(delay.count()));
  std::printf("%-9s %14s %10s %16s %8s\n", "binary", "DELETE status", "DELETE ms", "all ingests ms", "stored");
  for (const auto& [name, binary] : binaries) {
    const Figures f = run(binary, ingests, delay);
    std::printf("%-9s %14d %10.0f %16.0f %8d\n", name.c_str(), f.delete_status, f.delete_ms, f.ingests_ms,
                f.ingests_stored);
    std::fflush(stdout);
  }
  return 0;
}
