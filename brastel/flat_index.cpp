#include "brastel/flat_index.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "brastel/index_builder.h"

namespace brastel {

namespace {

constexpr size_t kLanes = IndexContent::kLanes;
static_assert(kLanes == 8, "score_block is written for 8 lanes");

typedef float Lanes __attribute__((vector_size(32)));

// Scores the 8 entries of one interleaved block. Each lane multiplies and adds separately in
// component order starting from 0, so its sum is bit-identical to a plain per-entry float loop
// (the library is built without contraction into fused multiply-add).
inline __attribute__((always_inline)) void score_block_body(const float* block, const float* query,
                                                            size_t dimension, float* out) {
  Lanes sum = {0, 0, 0, 0, 0, 0, 0, 0};
  for (size_t c = 0; c < dimension; ++c) {
    Lanes component;
    std::memcpy(&component, block + c * kLanes, sizeof component);
    const Lanes product = component * query[c];
    sum = sum + product;
  }
  std::memcpy(out, &sum, sizeof sum);
}

void score_block_generic(const float* block, const float* query, size_t dimension, float* out) {
  score_block_body(block, query, dimension, out);
}

__attribute__((target("avx2"))) void score_block_avx2(const float* block, const float* query, size_t dimension,
                                                      float* out) {
  score_block_body(block, query, dimension, out);
}

using ScoreBlock = void (*)(const float*, const float*, size_t, float*);

// Chosen once at run time (not through an ifunc, which sanitizer builds cannot start with).
ScoreBlock pick_score_block() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? score_block_avx2 : score_block_generic;
}

struct Node {
  float score;
  uint64_t index;
};

// Makes the smallest score the heap's front.
bool heap_order(const Node& a, const Node& b) { return a.score > b.score; }

}  // namespace

void FlatIndex::replace(std::vector<IndexEntry> entries) {
  IndexContent content = build_index_content(entries);
  entries.clear();
  install(std::move(content));
}

uint64_t FlatIndex::count_outside(const std::string& document_id) const {
  // Document ids are interned, so the document is at most one slot of the table.
  const auto found = std::find(content_.document_ids.begin(), content_.document_ids.end(), document_id);
  const auto slot = static_cast<uint32_t>(found - content_.document_ids.begin());
  uint64_t outside = 0;
  for (size_t entry = 0; entry < content_.count; ++entry) outside += content_.document_of[entry] != slot ? 1 : 0;
  return outside;
}

IndexContent FlatIndex::install(IndexContent content) noexcept {
  std::swap(content_, content);
  return content;
}

std::vector<SearchHit> FlatIndex::search(const std::vector<float>& query, uint64_t k,
                                         const SearchFilter& filter) const {
  const IndexContent& c = content_;
  if (k == 0 || c.count == 0) return {};
  if (query.size() != c.dimension) {
    throw std::runtime_error("Query embedding dimension does not match index");
  }
  std::vector<float> q = query;
  normalize_vector(q);

  // Resolve the filter once per document; entries then need one byte lookup.
  const bool filtering = !filter.owner.empty() || !filter.document_ids.empty();
  std::vector<uint8_t> allowed;
  if (filtering) {
    allowed.assign(c.document_ids.size(), 0);
    bool any = false;
    for (size_t d = 0; d < c.document_ids.size(); ++d) {
      const bool owner_ok = filter.owner.empty() || c.owners[c.owner_of[d]] == filter.owner;
      const bool id_ok = filter.document_ids.empty() || filter.document_ids.count(c.document_ids[d]) > 0;
      allowed[d] = owner_ok && id_ok;
      any = any || allowed[d];
    }
    if (!any) return {};
  }

  static const ScoreBlock score_block = pick_score_block();
  std::vector<Node> heap;
  heap.reserve(static_cast<size_t>(std::min<uint64_t>(k, c.count)));
  const size_t blocks = c.blocks();
  float scores[kLanes];
  for (size_t b = 0; b < blocks; ++b) {
    const size_t first = b * kLanes;
    const size_t lanes = std::min(kLanes, c.count - first);
    unsigned mask = (1u << lanes) - 1;
    if (filtering) {
      mask = 0;
      for (size_t l = 0; l < lanes; ++l) {
        if (allowed[c.document_of[first + l]]) mask |= 1u << l;
      }
      if (mask == 0) continue;
    }
    score_block(c.arena.data() + b * c.dimension * kLanes, q.data(), c.dimension, scores);
    for (size_t l = 0; l < lanes; ++l) {
      if (!(mask & (1u << l))) continue;
      const float score = scores[l];
      if (heap.size() < k) {
        heap.push_back(Node{score, first + l});
        std::push_heap(heap.begin(), heap.end(), heap_order);
      } else if (score > heap.front().score) {
        std::pop_heap(heap.begin(), heap.end(), heap_order);
        heap.back() = Node{score, first + l};
        std::push_heap(heap.begin(), heap.end(), heap_order);
      }
    }
  }

  std::vector<SearchHit> hits;
  hits.reserve(heap.size());
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), heap_order);
    const Node node = heap.back();
    heap.pop_back();
    hits.push_back(SearchHit{c.chunk_ids[node.index], c.document_ids[c.document_of[node.index]],
                             c.ordinals[node.index], node.score});
  }
  std::sort(hits.begin(), hits.end(),
            [](const SearchHit& a, const SearchHit& b) { return a.score > b.score; });
  return hits;
}

}  // namespace brastel
