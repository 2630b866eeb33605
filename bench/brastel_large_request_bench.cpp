// What the real daemon's large requests cost under two settings of the C library's allocator, side
// by side in one run: "as built" runs the daemon as it is; "fixed 256K" runs it with GLIBC_TUNABLES
// fixing the allocator's mmap threshold at 256 KiB, which also keeps the allocator from adapting
// it (what a mallopt of that threshold does). Three kinds of request, each of S MB:
//   upload  a search request padded with blanks: read and parsed whole, then answered at once;
//   ingest  a document of S MB of text: chunked, embedded by the fake server, stored;
//   reply   a search whose answer holds long chunks, S MB of them.
// Every row runs its requests from `clients` clients at once on a daemon started for its kind.
// Figures per request: the daemon's CPU time (user plus system, all threads, in 10 ms steps summed
// over the row) and the wall time a client waited; and the daemon's resident size before the
// kind's first row and 1 s after each row.
//
//   cmake --build build/release --target brastel brastel_large_request_bench
//   BRASTEL_BASELINE_BIN=/path/to/brastel build/release/bench/brastel_large_request_bench [kind...] [MB...]
//
// Default: every kind, sizes 1 10 50 MB, each with 1 and then 4 clients. With BRASTEL_BASELINE_BIN
// every row also runs on that binary. A daemon that fixes the threshold itself at start runs the
// same in both settings; to measure it against the allocator's own adaptive thresholds, name a
// build without its mallopt call as the baseline.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>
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
constexpr std::size_t kMB = 1000000;
// Chunks of the reply rows: some 200 KB each, 256 of them stored.
constexpr std::size_t kReplyChunkBytes = 200000;
constexpr std::size_t kReplyChunks = 256;

struct Mode {
  const char* name;
  const char* tunables;  // nullptr: the environment as it is, without GLIBC_TUNABLES
};
const Mode kModes[] = {{"as built", nullptr}, {"fixed 256K", "glibc.malloc.mmap_threshold=262144"}};

enum class Kind { upload, ingest, reply };
const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::upload: return "upload";
    case Kind::ingest: return "ingest";
    case Kind::reply: return "reply";
  }
  return "";
}

// Text of about `bytes` bytes in paragraphs of synthetic words.
std::string text_of(std::size_t bytes, unsigned seed) {
  std::mt19937 rng(seed);
  return brastel_bench::make_document(rng, bytes / 146 + 1);
}

// How many requests a row makes: enough for a CPU figure well above the clock's 10 ms steps (an
// ingest costs some 0.5 s of CPU per MB), and at least one per client.
int requests_for(Kind kind, std::size_t mb, int clients) {
  const std::size_t budget = kind == Kind::ingest ? 10 : 200;
  return std::max(clients, static_cast<int>(budget / mb));
}

// One request of the row's kind; returns its status.
int request(brastel_test::Daemon& daemon, Kind kind, std::size_t mb, const std::string& upload_body,
            const std::string& document, int n) {
  switch (kind) {
    case Kind::upload: return daemon.post("/v1/search", upload_body).status;
    case Kind::ingest:
      return daemon.post("/v1/documents", brastel_test::doc("big" + std::to_string(n), document)).status;
    case Kind::reply: {
      const std::size_t top_k = mb * kMB / kReplyChunkBytes;
      return daemon.post("/v1/search", "{\"query\":\"stored\",\"top_k\":" + std::to_string(top_k) + "}").status;
    }
  }
  return 0;
}

void run_kind(const std::string& binary_name, const std::string& binary, const Mode& mode, Kind kind,
              const std::vector<std::size_t>& sizes) {
  if (mode.tunables != nullptr) {
    ::setenv("GLIBC_TUNABLES", mode.tunables, 1);
  } else {
    ::unsetenv("GLIBC_TUNABLES");
  }
  brastel_test::FakeServices fake;
  ambtest::TempDir dir;
  std::string settings = "llama_url=" + fake.url() + "\nembedding_model=m";
  if (kind == Kind::reply) {
    settings += "\nchunk_chars=" + std::to_string(kReplyChunkBytes) +
                "\nchunk_max_chars=" + std::to_string(kReplyChunkBytes * 5 / 4) + "\nmax_top_k=" +
                std::to_string(kReplyChunks);
  }
  brastel_test::Daemon daemon(dir, settings, {}, binary);
  ::unsetenv("GLIBC_TUNABLES");
  const pid_t pid = daemon.process().pid();
  if (kind == Kind::reply) {
    const int stored = daemon.post("/v1/documents",
                                   brastel_test::doc("stored", text_of(kReplyChunkBytes * kReplyChunks, 1))).status;
    if (stored != 201) std::fprintf(stderr, "storing the reply chunks failed: %d\n", stored);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double before_mib = static_cast<double>(ambtest::resident_memory_bytes(pid)) / kMiB;
  for (const int clients : {1, 4}) {
    for (const std::size_t mb : sizes) {
      const int per_client = requests_for(kind, mb, clients) / clients;
      std::string upload_body;
      std::string document;
      if (kind == Kind::upload) {
        upload_body = "{\"query\":\"rivers\"}";
        upload_body.resize(mb * kMB, ' ');
      }
      if (kind == Kind::ingest) document = text_of(mb * kMB, 2);
      const double cpu_before = ambtest::cpu_time_ms(pid);
      std::vector<std::future<std::pair<double, int>>> runs;
      for (int c = 0; c < clients; ++c) {
        runs.push_back(std::async(std::launch::async, [&, c] {
          double wall_ms = 0;
          int failed = 0;
          for (int i = 0; i < per_client; ++i) {
            const auto start = brastel_bench::Clock::now();
            const int status = request(daemon, kind, mb, upload_body, document, c);
            wall_ms += brastel_bench::ms_since(start);
            if (status != 200 && status != 201) ++failed;
          }
          return std::pair<double, int>(wall_ms, failed);
        }));
      }
      double wall_ms = 0;
      int failed = 0;
      for (auto& run : runs) {
        const auto [wall, fails] = run.get();
        wall_ms += wall;
        failed += fails;
      }
      const int requests = per_client * clients;
      const double cpu_ms = ambtest::cpu_time_ms(pid) - cpu_before;
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const double after_mib = static_cast<double>(ambtest::resident_memory_bytes(pid)) / kMiB;
      std::printf("%-9s %-10s %-6s %4zu %7d %8d %11.1f %11.1f %10.1f %9.1f%s\n", binary_name.c_str(), mode.name,
                  kind_name(kind), mb, clients, requests, cpu_ms / requests, wall_ms / requests, before_mib,
                  after_mib, failed != 0 ? ("  (" + std::to_string(failed) + " failed)").c_str() : "");
      std::fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  std::vector<Kind> kinds;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "upload" || arg == "reply" || arg == "ingest") {
      kinds.push_back(arg == "upload" ? Kind::upload : arg == "reply" ? Kind::reply : Kind::ingest);
    } else {
      sizes.push_back(static_cast<std::size_t>(std::atol(argv[i])));
    }
  }
  if (sizes.empty()) sizes = {1, 10, 50};
  if (kinds.empty()) kinds = {Kind::upload, Kind::reply, Kind::ingest};
  std::printf("%-9s %-10s %-6s %4s %7s %8s %11s %11s %10s %9s\n", "binary", "allocator", "kind", "MB", "clients",
              "requests", "CPU ms/req", "wall ms/req", "RSS before", "RSS after");
  for (const Kind kind : kinds) {
    for (const auto& [name, binary] : brastel_bench::daemon_binaries()) {
      for (const Mode& mode : kModes) run_kind(name, binary, mode, kind, sizes);
    }
  }
  return 0;
}
