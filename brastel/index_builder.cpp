#include "brastel/index_builder.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "brastel/vector_index.h"

namespace brastel {

namespace {
constexpr size_t kLanes = IndexContent::kLanes;

size_t blocks_for(size_t count) { return (count + kLanes - 1) / kLanes; }
}  // namespace

IndexBuilder::IndexBuilder(size_t expected_count) : expected_(expected_count) {
  content_.chunk_ids.reserve(expected_count);
  content_.ordinals.reserve(expected_count);
  content_.document_of.reserve(expected_count);
}

uint32_t IndexBuilder::intern_document(std::string_view document_id, std::string_view owner) {
  // Rows arrive in chunk id order, so a document's chunks are nearly always next to each other.
  if (!content_.document_ids.empty() && content_.document_ids.back() == document_id &&
      content_.owners[content_.owner_of.back()] == owner) {
    return static_cast<uint32_t>(content_.document_ids.size() - 1);
  }
  // Keyed by owner and id together: a filter tests each entry's own owner, so entries of one
  // document id that disagree on the owner must not share a slot. The length prefix keeps the
  // key unambiguous whatever bytes the two texts hold.
  std::string key = std::to_string(owner.size()) + ':';
  key.append(owner);
  key.append(document_id);
  auto found = document_slots_.find(key);
  if (found != document_slots_.end()) return found->second;
  uint32_t owner_slot;
  auto owner_found = owner_slots_.find(std::string(owner));
  if (owner_found != owner_slots_.end()) {
    owner_slot = owner_found->second;
  } else {
    owner_slot = static_cast<uint32_t>(content_.owners.size());
    content_.owners.emplace_back(owner);
    owner_slots_.emplace(std::string(owner), owner_slot);
  }
  const auto slot = static_cast<uint32_t>(content_.document_ids.size());
  content_.document_ids.emplace_back(document_id);
  content_.owner_of.push_back(owner_slot);
  document_slots_.emplace(std::move(key), slot);
  return slot;
}

void IndexBuilder::add(int64_t chunk_id, std::string_view document_id, std::string_view owner,
                       int32_t ordinal, const void* embedding, size_t dimension) {
  if (dimension == 0) throw std::runtime_error("Empty embedding in index");
  if (content_.count > 0 && dimension != content_.dimension) {
    throw std::runtime_error("Mixed embedding dimensions in index");
  }
  scratch_.resize(dimension);
  std::memcpy(scratch_.data(), embedding, dimension * sizeof(float));
  normalize_vector(scratch_.data(), dimension);

  if (content_.count == 0) content_.dimension = dimension;
  const size_t index = content_.count;
  const size_t needed = blocks_for(index + 1) * dimension * kLanes;
  if (content_.arena.size() < needed) {
    const size_t grown = std::max({needed, blocks_for(expected_) * dimension * kLanes,
                                   content_.arena.size() * 2});
    content_.arena.resize(grown, 0.0f);
  }
  float* base = content_.arena.data() + (index / kLanes) * dimension * kLanes + index % kLanes;
  for (size_t c = 0; c < dimension; ++c) base[c * kLanes] = scratch_[c];

  content_.chunk_ids.push_back(chunk_id);
  content_.ordinals.push_back(ordinal);
  content_.document_of.push_back(intern_document(document_id, owner));
  content_.count = index + 1;
}

void IndexBuilder::add(const IndexEntry& entry) {
  add(entry.chunk_id, entry.document_id, entry.owner, entry.ordinal, entry.embedding.data(),
      entry.embedding.size());
}

IndexContent IndexBuilder::finish() {
  content_.arena.resize(blocks_for(content_.count) * content_.dimension * kLanes);
  if (content_.count == 0) content_.dimension = 0;
  document_slots_.clear();
  owner_slots_.clear();
  return std::move(content_);
}

IndexContent build_index_content(const std::vector<IndexEntry>& entries) {
  IndexBuilder builder(entries.size());
  for (const auto& entry : entries) builder.add(entry);
  return builder.finish();
}

}  // namespace brastel
