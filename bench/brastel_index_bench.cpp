// Dense search speed at 100,000 unit vectors of 768 floats, top-10 per query: our flat index, a plain
// scalar loop, FAISS IndexFlatIP (when built with it), and a plain streaming read of the same bytes,
// the memory-bandwidth floor. Prints the ratios after the table.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "brastel/flat_index.h"
#include "brastel/index_builder.h"
#include "brastel/vector_index.h"

#ifdef BRASTEL_BENCH_FAISS
#include <faiss/IndexFlat.h>
using FaissIdx = faiss::Index::idx_t;
#endif

namespace {

// Sizes shared by every benchmark here: 100,000 rows of 768 floats is 76,800,000 floats, about 307
// MB.
constexpr size_t kCount = 100000;
constexpr size_t kDim = 768;
constexpr size_t kK = 10;
constexpr size_t kQueries = 16;

// One copy of the data for all benchmarks. The scalar loop and the streaming read use the raw
// rows; the flat index and FAISS hold the same vectors in their own form.
struct Data {
  std::vector<float> rows;  // row-major, normalised
  std::vector<std::vector<float>> queries;
  brastel::FlatIndex index;
#ifdef BRASTEL_BENCH_FAISS
  faiss::IndexFlatIP faiss_index{static_cast<FaissIdx>(kDim)};
#endif

  // Every query is also normalised, so the dot product of a query with a row is their cosine.
  Data() {
    std::mt19937 rng(42);
    std::normal_distribution<float> dist;
    rows.resize(kCount * kDim);
    brastel::IndexBuilder builder(kCount);
    for (size_t i = 0; i < kCount; ++i) {
      float* row = rows.data() + i * kDim;
      for (size_t c = 0; c < kDim; ++c) row[c] = dist(rng);
      brastel::normalize_vector(row, kDim);
      // Row i gets id i + 1 and document "doc" + i / 10, with chunk number i % 10, so every ten
      // consecutive rows form one document.
      builder.add(static_cast<int64_t>(i + 1), "doc" + std::to_string(i / 10), "", static_cast<int32_t>(i % 10), row,
                  kDim);
    }
    index.install(builder.finish());
    for (size_t q = 0; q < kQueries; ++q) {
      std::vector<float> query(kDim);
      for (auto& x : query) x = dist(rng);
      brastel::normalize_vector(query);
      queries.push_back(std::move(query));
    }
#ifdef BRASTEL_BENCH_FAISS
    faiss_index.add(static_cast<FaissIdx>(kCount), rows.data());
#endif
  }
};

// A function-local static, so the data is built only on the first call.
Data& data() {
  static Data d;
  return d;
}

void BM_FlatIndex(benchmark::State& state) {
  Data& d = data();
  // Each iteration takes the next of the 16 queries in turn.
  size_t q = 0;
  for (auto _ : state) {
    auto hits = d.index.search(d.queries[q++ % kQueries], kK, {});
    benchmark::DoNotOptimize(hits.data());
  }
}

void BM_ScalarLoop(benchmark::State& state) {
  Data& d = data();
  size_t q = 0;
  std::vector<std::pair<float, size_t>> heap;
  for (auto _ : state) {
    const float* query = d.queries[q++ % kQueries].data();
    heap.clear();
    // With this comparison the heap keeps its smallest score at the front. A new score enters only
    // when it beats that score, so after all rows the heap holds the ten highest scores, in no
    // sorted order.
    auto cmp = [](const auto& a, const auto& b) { return a.first > b.first; };
    for (size_t i = 0; i < kCount; ++i) {
      const float* row = d.rows.data() + i * kDim;
      float sum = 0.0f;
      for (size_t c = 0; c < kDim; ++c) sum += query[c] * row[c];
      if (heap.size() < kK) {
        heap.emplace_back(sum, i);
        std::push_heap(heap.begin(), heap.end(), cmp);
      } else if (sum > heap.front().first) {
        std::pop_heap(heap.begin(), heap.end(), cmp);
        heap.back() = {sum, i};
        std::push_heap(heap.begin(), heap.end(), cmp);
      }
    }
    benchmark::DoNotOptimize(heap.data());
  }
}

#ifdef BRASTEL_BENCH_FAISS
void BM_Faiss(benchmark::State& state) {
  Data& d = data();
  size_t q = 0;
  float distances[kK];
  FaissIdx labels[kK];
  for (auto _ : state) {
    d.faiss_index.search(1, d.queries[q++ % kQueries].data(), kK, distances, labels);
    benchmark::DoNotOptimize(labels);
  }
}
#endif

// Eight floats, 32 bytes, handled as one vector value.
typedef float Lanes __attribute__((vector_size(32)));

// Built twice, once for AVX2 and once generic, with the version picked at run time.
__attribute__((target_clones("avx2", "default")))
float stream_sum(const float* p, size_t n) {
  Lanes a = {}, b = {}, c = {}, e = {};
  size_t i = 0;
  // Four independent accumulators of 8 lanes take 32 floats per step. The memcpy calls read
  // without needing 32-byte alignment. With 76,800,000 floats the count divides evenly, so the
  // tail loop below adds nothing here.
  for (; i + 32 <= n; i += 32) {
    Lanes x, y, z, w;
    std::memcpy(&x, p + i, 32);
    std::memcpy(&y, p + i + 8, 32);
    std::memcpy(&z, p + i + 16, 32);
    std::memcpy(&w, p + i + 24, 32);
    a += x;
    b += y;
    c += z;
    e += w;
  }
  Lanes s = a + b + c + e;
  float total = 0;
  for (int l = 0; l < 8; ++l) total += s[l];
  for (; i < n; ++i) total += p[i];
  return total;
}

void BM_StreamingRead(benchmark::State& state) {
  Data& d = data();
  for (auto _ : state) benchmark::DoNotOptimize(stream_sum(d.rows.data(), d.rows.size()));
  // Reports bandwidth as bytes read: four bytes per float in every iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.rows.size() * 4));
}

BENCHMARK(BM_FlatIndex)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ScalarLoop)->Unit(benchmark::kMillisecond)->MinTime(1.0);
#ifdef BRASTEL_BENCH_FAISS
BENCHMARK(BM_Faiss)->Unit(benchmark::kMillisecond)->MinTime(1.0);
#endif
BENCHMARK(BM_StreamingRead)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Keeps the console table and remembers each benchmark's time per iteration.
class Collector : public benchmark::ConsoleReporter {
 public:
  // GetAdjustedRealTime is in the unit set on the benchmark, milliseconds here, so the map holds
  // ms per query.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) ms[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ms;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  data();  // build once, outside the timings
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  auto& t = collector.ms;
  // A missing name yields 0. That is how an absent FAISS benchmark ends up on the "not built"
  // line.
  auto get = [&](const char* name) { return t.count(name) ? t[name] : 0.0; };
  // MinTime adds the "/min_time:1.000" suffix to each registered name, so these keys must match it
  // exactly.
  const double ours = get("BM_FlatIndex/min_time:1.000");
  const double scalar = get("BM_ScalarLoop/min_time:1.000");
  const double faiss = get("BM_Faiss/min_time:1.000");
  const double floor = get("BM_StreamingRead/min_time:1.000");
  std::printf("\n%zu vectors x %zu floats, top-%zu, ms per query:\n", kCount, kDim, kK);
  std::printf("  flat index      %8.3f\n  scalar loop     %8.3f\n", ours, scalar);
  if (faiss > 0) std::printf("  FAISS FlatIP    %8.3f\n", faiss);
  else std::printf("  FAISS FlatIP    (not built: libfaiss-dev missing)\n");
  std::printf("  streaming read  %8.3f\n", floor);
  if (ours > 0) {
    std::printf("ratios: scalar/ours %.2fx", scalar / ours);
    if (faiss > 0) std::printf(", FAISS/ours %.2fx", faiss / ours);
    // How close the flat index comes to the pure read of the same bytes.
    if (floor > 0) std::printf(", ours/floor %.2fx (goal <= 1.30)", ours / floor);
    std::printf("\n");
  }
  benchmark::Shutdown();
  return 0;
}
