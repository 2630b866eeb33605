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
  int64_t chunk_id;
  uint64_t index;
};

// Higher score first; equal scores by ascending chunk id. With the entries in chunk id order this
// keeps, among entries tied at the k-th score, the ones met first, and it makes the result the
// same whatever slot each entry occupies.
bool better(const Node& a, const Node& b) {
  return a.score > b.score || (a.score == b.score && a.chunk_id < b.chunk_id);
}

}  // namespace

void FlatIndex::replace(std::vector<IndexEntry> entries) {
  IndexContent content = build_index_content(entries);
  entries.clear();
  install(std::move(content));
}

uint64_t FlatIndex::count_outside(const std::string& document_id) const {
  const std::vector<uint32_t>* slots = content_.slots_of(document_id);
  uint64_t inside = 0;
  if (slots != nullptr) {
    for (const uint32_t slot : *slots) inside += content_.document_refs[slot];
  }
  return content_.live() - inside;
}

void FlatIndex::update_document(const std::string& document_id, std::vector<IndexEntry> entries) {
  // Everything that can fail is checked before the content is touched.
  size_t dimension = 0;
  for (IndexEntry& entry : entries) {
    if (entry.embedding.empty()) throw std::runtime_error("Empty embedding in index");
    if (dimension != 0 && entry.embedding.size() != dimension) {
      throw std::runtime_error("Mixed embedding dimensions in index");
    }
    dimension = entry.embedding.size();
    normalize_vector(entry.embedding);
  }
  const uint64_t others = count_outside(document_id);
  if (!entries.empty() && others > 0 && dimension != content_.dimension) {
    throw std::runtime_error("Mixed embedding dimensions in index");
  }

  if (others == 0) {
    content_.clear();
  } else if (const std::vector<uint32_t>* found = content_.slots_of(document_id)) {
    const std::vector<uint32_t> slots = *found;  // remove() edits the table
    for (size_t slot = content_.count; slot-- > 0;) {
      if (slot >= content_.count) continue;  // given back with a removal above it
      const uint32_t document = content_.document_of[slot];
      if (document != IndexContent::kFreeSlot && std::find(slots.begin(), slots.end(), document) != slots.end()) {
        content_.remove(slot);
      }
    }
  }
  if (content_.live() == 0 && !entries.empty()) content_.dimension = dimension;
  for (const IndexEntry& entry : entries) {
    content_.add(entry.chunk_id, entry.document_id, entry.owner, entry.ordinal, entry.embedding.data());
  }
  if (content_.live() == 0) content_.clear();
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
  const bool masking = filtering || !c.free_slots.empty();
  std::vector<uint8_t> allowed;
  if (filtering) {
    allowed.assign(c.document_ids.size(), 0);
    bool any = false;
    for (size_t d = 0; d < c.document_ids.size(); ++d) {
      if (c.document_refs[d] == 0) continue;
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
    if (masking) {
      mask = 0;
      for (size_t l = 0; l < lanes; ++l) {
        const uint32_t document = c.document_of[first + l];
        if (document != IndexContent::kFreeSlot && (!filtering || allowed[document])) mask |= 1u << l;
      }
      if (mask == 0) continue;
    }
    score_block(c.block_data(b), q.data(), c.dimension, scores);
    for (size_t l = 0; l < lanes; ++l) {
      if (!(mask & (1u << l))) continue;
      const Node node{scores[l], c.chunk_ids[first + l], first + l};
      // The heap's front is its worst node.
      if (heap.size() < k) {
        heap.push_back(node);
        std::push_heap(heap.begin(), heap.end(), better);
      } else if (better(node, heap.front())) {
        std::pop_heap(heap.begin(), heap.end(), better);
        heap.back() = node;
        std::push_heap(heap.begin(), heap.end(), better);
      }
    }
  }

  std::sort_heap(heap.begin(), heap.end(), better);
  std::vector<SearchHit> hits;
  hits.reserve(heap.size());
  for (const Node& node : heap) {
    hits.push_back(SearchHit{node.chunk_id, c.document_ids[c.document_of[node.index]], c.ordinals[node.index],
                             node.score});
  }
  return hits;
}

}  // namespace brastel
