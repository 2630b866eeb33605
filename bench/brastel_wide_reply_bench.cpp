// Embedding replies of large models to many ingests at once, against the real daemon, side by
// side with an earlier build. 32 ingests of 32 chunks each (one batch of 32 per ingest) are
// answered by the fake embedding server with vectors of the given dimension, with a
// Content-Length or in chunked coding; every reply is held by the daemon in full before any of
// them ends, as when replies arrive together. Figures: how many ingests were stored (201) and how
// many were refused because replies already held their budget (503), and the daemon's peak
// resident size. Goal: at 4096 dimensions (some 2.8 MB a reply, 90 MB for all 32, against a
// budget of 128 MiB) no 503, with either framing.
//
//   cmake --build build/release --target brastel brastel_wide_reply_bench
//   BRASTEL_BASELINE_BIN=/path/to/older/brastel build/release/bench/brastel_wide_reply_bench [dimensions...]
//
// Default dimensions: 384 1024 4096.
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "bench/brastel_bench_support.h"
#include "brastel/tests/daemon_process.h"
#include "brastel/tests/e2e_helpers.h"
#include "brastel/tests/fake_services.h"
#include "testsupport/process.h"
#include "testsupport/tempdir.h"

namespace {

constexpr int kIngests = 32;
constexpr double kMiB = 1 << 20;

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> dimensions;
  for (int i = 1; i < argc; ++i) dimensions.push_back(static_cast<std::size_t>(std::atol(argv[i])));
  if (dimensions.empty()) dimensions = {384, 1024, 4096};

  std::printf("%-9s %10s %-15s %5s %5s %6s %9s\n", "binary", "dimension", "framing", "201", "503", "other",
              "peak MiB");
  for (const std::size_t dimension : dimensions) {
    for (const bool chunked : {false, true}) {
      for (const auto& [name, binary] : brastel_bench::daemon_binaries()) {
        brastel_test::FakeServices fake;
        fake.set_extra_dimensions(dimension - brastel_test::FakeServices::kDimensions);
        fake.set_chunked(chunked, 16384);
        ambtest::TempDir dir;
        brastel_test::Daemon daemon(dir, "llama_url=" + fake.url() + "\nembedding_model=m", {}, binary);
        fake.meet_before_last_byte(kIngests);
        std::vector<std::future<int>> ingests;
        for (int n = 0; n < kIngests; ++n) {
          ingests.push_back(std::async(std::launch::async, [&daemon, n] {
            const std::string text = brastel_test::document_of_32_chunks(n);
            return daemon.post("/v1/documents", brastel_test::doc("doc" + std::to_string(n), text)).status;
          }));
        }
        int stored = 0, busy = 0, other = 0;
        for (auto& ingest : ingests) {
          const int status = ingest.get();
          (status == 201 ? stored : status == 503 ? busy : other)++;
        }
        std::printf("%-9s %10zu %-15s %5d %5d %6d %9.1f\n", name.c_str(), dimension,
                    chunked ? "chunked" : "Content-Length", stored, busy, other,
                    static_cast<double>(ambtest::peak_memory_bytes(daemon.process().pid())) / kMiB);
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
