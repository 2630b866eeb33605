// How long curl takes to upload a large search request to the real daemon, side by side with an
// earlier build. curl asks "Expect: 100-continue" before every upload of 1 MiB or more and waits
// up to a second for the answer before it sends the body anyway; the same upload without that
// header is the reference. Figures: the median and the slowest of the runs, in milliseconds.
// Goal: with the header, within 200 ms of the median without it.
//
//   cmake --build build/release --target brastel brastel_upload_bench
//   BRASTEL_BASELINE_BIN=/path/to/older/brastel build/release/bench/brastel_upload_bench [MB [runs]]
//
// Default: a 2.1 MB body, 7 runs.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/brastel_bench_support.h"
#include "brastel/tests/daemon_process.h"
#include "brastel/tests/fake_services.h"
#include "testsupport/process.h"
#include "testsupport/tempdir.h"

namespace {

// curl's own total time of one upload, in milliseconds; negative when it failed.
double upload_ms(int port, const std::string& file, bool ask_first) {
  ambtest::SpawnOptions options;
  options.args = {"-sS", "-o", "/dev/null", "-w", "%{http_code} %{time_total}", "-H", "Content-Type: application/json",
                  "--data-binary", "@" + file};
  if (!ask_first) options.args.insert(options.args.end(), {"-H", "Expect:"});
  options.args.push_back("http://127.0.0.1:" + std::to_string(port) + "/v1/search");
  const ambtest::RunResult result = ambtest::run("/usr/bin/curl", options);
  int status = 0;
  double seconds = 0;
  if (result.exit_code != 0 || std::sscanf(result.out.c_str(), "%d %lf", &status, &seconds) != 2 || status != 200) {
    std::fprintf(stderr, "upload failed: %s %s\n", result.out.c_str(), result.err.c_str());
    return -1;
  }
  return seconds * 1000;
}

}  // namespace

int main(int argc, char** argv) {
  const double megabytes = argc > 1 ? std::atof(argv[1]) : 2.1;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
  ambtest::TempDir files;
  std::string body = "{\"query\":\"rivers\"}";
  body += std::string(static_cast<std::size_t>(megabytes * 1e6) - body.size(), ' ');
  const std::string file = files.write("query.json", body);

  std::printf("%-9s %-16s %10s %10s\n", "binary", "upload", "median ms", "max ms");
  for (const auto& [name, binary] : brastel_bench::daemon_binaries()) {
    brastel_test::FakeServices fake;
    ambtest::TempDir dir;
    brastel_test::Daemon daemon(dir, "llama_url=" + fake.url() + "\nembedding_model=m", {}, binary);
    daemon.post("/v1/documents", "{\"id\":\"kept\",\"text\":\"A kept document about rivers.\"}");
    for (const bool ask_first : {true, false}) {
      std::vector<double> times;
      for (int i = 0; i < runs; ++i) times.push_back(upload_ms(daemon.port(), file, ask_first));
      std::sort(times.begin(), times.end());
      std::printf("%-9s %-16s %10.0f %10.0f\n", name.c_str(), ask_first ? "Expect (curl)" : "no Expect",
                  times[times.size() / 2], times.back());
      std::fflush(stdout);
    }
  }
  return 0;
}
