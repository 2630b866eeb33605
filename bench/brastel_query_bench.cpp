// What one search costs as its query grows, with the query bound off (every query searched, as
// before the bound existed) and at its default, side by side in one run.
//
// Thirty short documents are stored; then hybrid queries of distinct made-up words, from an
// ordinary question up to 2 MB, go through the application's router with an instant in-process
// embedder, so the figures are the daemon's own work (above all the full-text search). An ordinary
// query must answer byte for byte the same with and without the bound.
//
// Usage: brastel_query_bench [largest query bytes]
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/brastel_bench_support.h"
#include "brastel/app.h"
#include "brastel/json/json.h"
#include "testsupport/tempdir.h"

namespace {

using brastel_bench::call;
using brastel_bench::Clock;
using brastel_bench::ms_since;
using brastel_bench::synthetic_word;

std::string search_body(const std::string& query) {
  brastel::json::Value body;
  body["query"] = query;
  body["retrieval_mode"] = "hybrid";
  return brastel::json::dump(body);
}

// Distinct words, none of them in the documents, up to `bytes`.
std::string long_query(std::size_t bytes) {
  std::string query;
  for (std::uint32_t n = 0; query.size() < bytes; ++n) query += synthetic_word(n) + "q ";
  query.resize(bytes);
  return query;
}

struct Figures {
  double ordinary_ms = 0;
  std::string ordinary_reply;
  std::vector<std::pair<int, double>> long_queries;  // status and time of each long query
};

Figures measure(brastel::App& app, const std::vector<std::string>& long_queries) {
  Figures figures;
  const std::string ordinary = search_body("dax fex how do the harbour lights work");
  constexpr int kRepeats = 200;
  for (int i = 0; i < kRepeats; ++i) call(app, "POST", "/v1/search", ordinary);  // warm the caches first
  const auto start = Clock::now();
  for (int i = 0; i < kRepeats; ++i) figures.ordinary_reply = call(app, "POST", "/v1/search", ordinary).body;
  figures.ordinary_ms = ms_since(start) / kRepeats;
  for (const std::string& query : long_queries) {
    const std::string body = search_body(query);
    const auto query_start = Clock::now();
    const brastel::http::Response reply = call(app, "POST", "/v1/search", body);
    figures.long_queries.emplace_back(reply.status, ms_since(query_start));
  }
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t largest = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2 << 20;

  // Removed with everything in it when the run ends.
  const ambtest::TempDir folder;

  brastel::Config config;
  config.db_path = folder.file("bench.sqlite3");
  config.llama_url = "http://127.0.0.1:9";
  brastel_bench::InstantEmbedder embedder(64, 64);

  std::vector<std::string> long_queries;
  for (std::size_t bytes : {std::size_t{32} << 10, std::size_t{189000}, std::size_t{1} << 20}) {
    if (bytes < largest) long_queries.push_back(long_query(bytes));
  }
  long_queries.push_back(long_query(largest));

  Figures unbounded;
  Figures bounded;
  {
    brastel::Config off = config;
    off.max_query_bytes = 0;
    brastel::App app(off, embedder.transport(), {});
    std::mt19937 rng(3);
    for (int d = 0; d < 30; ++d) {
      brastel::json::Value body;
      body["id"] = "doc" + std::to_string(d);
      body["text"] = brastel_bench::make_document(rng, 3);
      if (call(app, "POST", "/v1/documents", brastel::json::dump(body)).status != 201) {
        std::fprintf(stderr, "ingest failed\n");
        return 1;
      }
    }
    unbounded = measure(app, long_queries);
  }
  {
    brastel::App app(config, embedder.transport(), {});
    bounded = measure(app, long_queries);
  }

  std::printf("brastel hybrid search over 30 short documents (max_query_bytes %llu)\n",
              static_cast<unsigned long long>(config.max_query_bytes));
  std::printf("  %-22s %18s %18s\n", "query", "no bound", "default bound");
  std::printf("  %-22s %15.3f ms %15.3f ms   (mean of 200; replies %s)\n", "ordinary (9 words)", unbounded.ordinary_ms,
              bounded.ordinary_ms, unbounded.ordinary_reply == bounded.ordinary_reply ? "identical" : "DIFFER");
  for (std::size_t i = 0; i < long_queries.size(); ++i) {
    char label[64];
    std::snprintf(label, sizeof label, "%zu bytes", long_queries[i].size());
    std::printf("  %-22s %11.1f ms %3d %11.1f ms %3d\n", label, unbounded.long_queries[i].second,
                unbounded.long_queries[i].first, bounded.long_queries[i].second, bounded.long_queries[i].first);
  }
  return unbounded.ordinary_reply == bounded.ordinary_reply ? 0 : 1;
}
