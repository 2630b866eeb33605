// Records shared by every retrieval list: hits, filters and index entries.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace brastel {

// One retrieval candidate. `score` is higher-is-better for every producer.
struct SearchHit {
  int64_t chunk_id = 0;
  std::string document_id;
  int32_t ordinal = 0;
  float score = 0.0f;
};

// Restricts a search; an empty owner or an empty id set restricts nothing.
struct SearchFilter {
  std::string owner;
  std::unordered_set<std::string> document_ids;
};

// One stored vector as loaded for the index.
struct IndexEntry {
  int64_t chunk_id = 0;
  std::string document_id;
  std::string owner;
  int32_t ordinal = 0;
  std::vector<float> embedding;
};

}  // namespace brastel
