// Ingest throughput and search latency of the daemon at 100,000 chunks of 768 floats.
//
// Ingest: documents of many short paragraphs (one chunk each) go through the application's router
// with an instant in-process embedder, so the figures are the daemon's own work: chunking, the
// embedding client's JSON, the store transaction and the index update after every document.
// Search: dense and hybrid queries over real HTTP against the daemon's own server.
//
// Usage: brastel_ingest_bench [chunks] [dimension] [documents]
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/brastel_bench_support.h"
#include "brastel/app.h"
#include "brastel/http/server.h"
#include "brastel/json/json.h"
#include "testsupport/net.h"
#include "testsupport/tempdir.h"

namespace {

using brastel_bench::Clock;
using brastel_bench::ms_since;
using brastel_bench::synthetic_word;

// One request over a fresh connection; returns the reply's bytes.
std::string http_post(int port, const std::string& target, const std::string& body) {
  // No keep-alive is used. The reply is read until the peer closes or recv fails, so the measured
  // time includes the whole response.
  const int fd = ambtest::connect_tcp(port);
  if (fd < 0) throw std::runtime_error("connect failed");
  const std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buffer[16384];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

// Takes its own copy and sorts it. With 60 queries the median is element 30 and the p95 is element
// 57.
void report_latencies(const char* label, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double m : ms) sum += m;
  std::printf("  %-8s mean %7.2f ms   median %7.2f ms   p95 %7.2f ms   (%zu queries)\n", label, sum / ms.size(),
              ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t chunks = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const std::size_t dimension = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 768;
  const std::size_t documents = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 20;
  // Integer division drops any remainder: 100,000 chunks in 20 documents gives 5,000 each. That is
  // why the printed totals use per_document * documents.
  const std::size_t per_document = chunks / documents;

  // Removed with everything in it when the run ends.
  const ambtest::TempDir folder;

  brastel::Config config;
  config.db_path = folder.file("bench.sqlite3");
  config.llama_url = "http://127.0.0.1:9";
  // The generated paragraphs run a little over 140 bytes, which falls between these chunk limits,
  // so each paragraph becomes one chunk.
  config.chunk_chars = 128;
  config.chunk_max_chars = 200;
  config.chunk_overlap = 20;
  config.port = ambtest::free_port();
  config.max_top_k = 64;
  // The embedder is declared before the App, so it outlives the transport the App holds.
  brastel_bench::InstantEmbedder embedder(dimension, 256);

  std::printf("brastel ingest and search: %zu chunks of %zu floats in %zu documents\n", per_document * documents,
              dimension, documents);
  {
    brastel::App app(config, embedder.transport(), {});
    std::mt19937 rng(1);
    double total_ms = 0;
    double last_ms = 0;
    for (std::size_t d = 0; d < documents; ++d) {
      brastel::json::Value body;
      body["id"] = "doc" + std::to_string(d);
      // Documents alternate between two owners.
      body["owner"] = d % 2 == 0 ? "even" : "odd";
      body["text"] = brastel_bench::make_document(rng, per_document);
      brastel::http::Request request;
      request.method = "POST";
      request.target = "/v1/documents";
      request.body = brastel::json::dump(body);
      // Only the router call is timed, not building the document or its JSON.
      const auto start = Clock::now();
      const brastel::http::Response response = app.handle(request);
      last_ms = ms_since(start);
      total_ms += last_ms;
      // Any status other than 201 ends the run, so a failed ingest cannot pass as fast.
      if (response.status != 201) {
        std::fprintf(stderr, "ingest failed: %s\n", response.body.c_str());
        return 1;
      }
    }
    std::printf("ingest:\n  %.0f chunks/s overall (%.1f s in total)\n", per_document * documents / (total_ms / 1000),
                total_ms / 1000);
    std::printf("  last document (%zu chunks into a full index): %.0f ms\n", per_document, last_ms);
    const auto rebuild_start = Clock::now();
    // A rebuild over the full store, timed apart from the per-document index updates.
    app.rebuild_index();
    std::printf("  index rebuild at %zu chunks: %.0f ms\n", per_document * documents, ms_since(rebuild_start));

    brastel::http::Server server("127.0.0.1", config.port,
                                 [&app](const brastel::http::Request& r) { return app.handle(r); },
                                 config.max_request_bytes);
    std::thread serving([&server] { server.run(); });
    while (!server.running) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::printf("search over HTTP (top 8):\n");
    std::mt19937 query_rng(99);
    // The same range as the document words, so query words occur in the stored text.
    std::uniform_int_distribution<std::uint32_t> pick(0, 4999);
    for (const char* mode : {"dense", "hybrid"}) {
      std::vector<double> latencies;
      for (int q = 0; q < 60; ++q) {
        const std::string query = synthetic_word(pick(query_rng)) + " " + synthetic_word(pick(query_rng));
        // Synthetic words contain only lowercase letters and an "x", so no JSON escaping is
        // needed.
        const std::string body = "{\"query\":\"" + query + "\",\"retrieval_mode\":\"" + mode + "\"}";
        const auto start = Clock::now();
        const std::string reply = http_post(config.port, "/v1/search", body);
        latencies.push_back(ms_since(start));
        // Only the status line is checked.
        if (reply.compare(0, 15, "HTTP/1.1 200 OK") != 0) {
          std::fprintf(stderr, "search failed: %s\n", reply.c_str());
          return 1;
        }
      }
      report_latencies(mode, latencies);
    }
    // The flag is cleared before the listening socket is shut down, and the thread is joined
    // before the server and app leave scope.
    server.running = false;
    ::shutdown(server.listen_fd, SHUT_RDWR);
    serving.join();
  }
  return 0;
}
