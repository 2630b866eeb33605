// What a write costs the index, and what it costs the searches running beside it.
//
// A database of `chunks` stored vectors (documents of 10 chunks) is filled through the store, then:
//  1. a plain read of every index row (the same query the start-up load runs) into buffers that
//     are already in use: the floor any reload is measured against;
//  2. the start-up load of the whole index (the application's constructor);
//  3. ingests of a 10-chunk document and deletes of a stored one through the application's router,
//     each timed whole (chunking, embedding JSON, store transaction and the index change);
//  4. dense search latency (two searching threads) while idle, then while one writer ingests and
//     deletes documents back to back.
// The embedder is in-process and instant, so the figures are the daemon's own work.
//
// Usage: brastel_reload_bench [chunks] [dimension] [writes] [seconds per search phase]
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/brastel_bench_support.h"
#include "brastel/app.h"
#include "brastel/json/json.h"
#include "brastel/store.h"
#include "brastel/vector_index.h"
#include "testsupport/tempdir.h"

namespace {

using brastel_bench::call;
using brastel_bench::Clock;
using brastel_bench::ms_since;
using brastel_bench::synthetic_word;
constexpr std::size_t kChunksPerDocument = 10;

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

void fill(const std::string& path, std::size_t chunks, std::size_t dimension) {
  brastel::Store store(path);
  std::mt19937 rng(42);
  std::normal_distribution<float> dist;
  for (std::size_t first = 0, d = 0; first < chunks; first += kChunksPerDocument, ++d) {
    brastel::DocumentRecord document{"doc" + std::to_string(d), d % 2 ? "odd" : "even", "", "", "", "{}"};
    std::vector<brastel::PersistChunk> list;
    for (std::size_t c = first; c < std::min(chunks, first + kChunksPerDocument); ++c) {
      std::vector<float> v(dimension);
      for (auto& x : v) x = dist(rng);
      brastel::normalize_vector(v);
      list.push_back(brastel::PersistChunk{static_cast<std::int32_t>(c - first), "chunk " + synthetic_word(static_cast<std::uint32_t>(c)) + ".", 0,
                                           "", std::move(v), "embed"});
    }
    store.replace_document(document, list);
  }
}

// Reads every row the index load reads into buffers sized and touched beforehand; returns ms.
double plain_read(const std::string& path, std::size_t chunks, std::size_t dimension) {
  static std::vector<float> vectors;
  static std::vector<std::int64_t> ids;
  static std::vector<std::string> documents;
  vectors.assign((chunks + 64) * dimension, 0.0f);
  ids.assign(chunks + 64, 0);
  documents.resize(chunks + 64);
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  const auto start = Clock::now();
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT c.id, c.document_id, d.owner, c.ordinal, c.embedding, c.dim "
                     "FROM chunks c JOIN documents d ON d.id=c.document_id "
                     "WHERE c.embedding_model=? ORDER BY c.id;",
                     -1, &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, "embed", -1, SQLITE_STATIC);
  std::size_t row = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW && row < ids.size()) {
    ids[row] = sqlite3_column_int64(stmt, 0);
    documents[row].assign(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)),
                          static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1)));
    const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(stmt, 4));
    std::memcpy(vectors.data() + row * dimension, sqlite3_column_blob(stmt, 4), std::min(bytes, dimension * 4));
    ++row;
  }
  sqlite3_finalize(stmt);
  const double ms = ms_since(start);
  sqlite3_close(db);
  return ms;
}

std::string ingest_body(const std::string& id, std::mt19937& rng) {
  brastel::json::Value body;
  body["id"] = id;
  body["owner"] = "even";
  body["text"] = brastel_bench::make_document(rng, kChunksPerDocument);
  return brastel::json::dump(body);
}

struct Latencies {
  std::vector<double> ms;
  std::size_t failures = 0;
};

// Two threads search for `seconds`; when `writes` is set, one more thread ingests and deletes
// back to back meanwhile. Returns all search latencies.
Latencies search_phase(brastel::App& app, double seconds, bool writes, std::size_t* write_count) {
  std::atomic<bool> stop{false};
  std::vector<Latencies> per_thread(2);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < per_thread.size(); ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(100 + t));
      std::uniform_int_distribution<std::uint32_t> pick(0, 4999);
      while (!stop) {
        const std::string body = "{\"query\":\"" + synthetic_word(pick(rng)) + " " + synthetic_word(pick(rng)) + "\",\"top_k\":8}";
        const auto start = Clock::now();
        const brastel::http::Response r = call(app, "POST", "/v1/search", body);
        per_thread[t].ms.push_back(ms_since(start));
        if (r.status != 200) ++per_thread[t].failures;
      }
    });
  }
  std::thread writer;
  if (writes) {
    writer = std::thread([&] {
      std::mt19937 rng(5);
      std::size_t n = 0;
      while (!stop) {
        const std::string id = "bench-write-" + std::to_string(n % 4);
        if (n % 2 == 0) {
          call(app, "POST", "/v1/documents", ingest_body(id, rng));
        } else {
          call(app, "DELETE", "/v1/documents/doc" + std::to_string(n * 7 % 1000));
        }
        ++n;
      }
      *write_count = n;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  if (writer.joinable()) writer.join();
  Latencies all;
  for (const auto& l : per_thread) {
    all.ms.insert(all.ms.end(), l.ms.begin(), l.ms.end());
    all.failures += l.failures;
  }
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t chunks = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const std::size_t dimension = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 768;
  const std::size_t writes = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 10;
  const double seconds = argc > 4 ? std::strtod(argv[4], nullptr) : 15;

  // Removed with everything in it when the run ends.
  const ambtest::TempDir folder;
  const std::string path = folder.file("bench.sqlite3");

  std::printf("brastel index change after a write: %zu chunks of %zu floats\n", chunks, dimension);
  auto start = Clock::now();
  fill(path, chunks, dimension);
  std::printf("  (database filled in %.1f s)\n", ms_since(start) / 1000);

  double read_ms = 1e300;
  for (int i = 0; i < 3; ++i) read_ms = std::min(read_ms, plain_read(path, chunks, dimension));
  std::printf("plain read of all rows into memory in use: %8.1f ms (best of 3)\n", read_ms);

  brastel::Config config;
  config.db_path = path;
  config.llama_url = "http://127.0.0.1:9";
  config.chunk_chars = 128;
  config.chunk_max_chars = 200;
  config.chunk_overlap = 20;
  brastel_bench::InstantEmbedder embedder(dimension, 512);
  start = Clock::now();
  brastel::App app(config, embedder.transport(), {});
  std::printf("start-up load of the whole index:          %8.1f ms\n", ms_since(start));

  std::mt19937 rng(3);
  std::vector<double> ingest_ms, delete_ms;
  for (std::size_t w = 0; w < writes; ++w) {
    start = Clock::now();
    const auto in = call(app, "POST", "/v1/documents", ingest_body("bench-new-" + std::to_string(w), rng));
    ingest_ms.push_back(ms_since(start));
    start = Clock::now();
    const auto out = call(app, "DELETE", "/v1/documents/doc" + std::to_string(w * 13 + 1));
    delete_ms.push_back(ms_since(start));
    if (in.status != 201 || out.status != 200) {
      std::fprintf(stderr, "write failed: %s %s\n", in.body.c_str(), out.body.c_str());
      return 1;
    }
  }
  const double ingest_worst = percentile(ingest_ms, 1.0);
  const double delete_worst = percentile(delete_ms, 1.0);
  std::printf("ingest of a 10-chunk document, whole:       median %8.1f ms   worst %8.1f ms\n",
              percentile(ingest_ms, 0.5), ingest_worst);
  std::printf("delete of a 10-chunk document, whole:       median %8.1f ms   worst %8.1f ms\n",
              percentile(delete_ms, 0.5), delete_worst);
  std::printf("ratio worst write / plain read: %.2f (goal <= 1.5)\n",
              std::max(ingest_worst, delete_worst) / read_ms);

  std::size_t write_count = 0;
  const Latencies idle = search_phase(app, seconds, false, &write_count);
  const Latencies busy = search_phase(app, seconds, true, &write_count);
  const double idle_p99 = percentile(idle.ms, 0.99);
  const double busy_p99 = percentile(busy.ms, 0.99);
  std::printf("dense search, 2 threads, idle:           p50 %7.1f ms  p99 %7.1f ms  max %7.1f ms  (%zu searches, %zu failed)\n",
              percentile(idle.ms, 0.5), idle_p99, percentile(idle.ms, 1.0), idle.ms.size(), idle.failures);
  std::printf("dense search, 2 threads, during writes:  p50 %7.1f ms  p99 %7.1f ms  max %7.1f ms  (%zu searches, %zu failed, %zu writes)\n",
              percentile(busy.ms, 0.5), busy_p99, percentile(busy.ms, 1.0), busy.ms.size(), busy.failures,
              write_count);
  std::printf("ratio p99 during writes / idle p99: %.2f (goal <= 3)\n", busy_p99 / idle_p99);
  return 0;
}
