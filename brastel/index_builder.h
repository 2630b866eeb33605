// Builds IndexContent one vector at a time, validating and normalising as it goes, so a loader can
// copy stored vectors straight into the index without a vector per entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brastel/index_content.h"
#include "brastel/search_types.h"

namespace brastel {

class IndexBuilder {
 public:
  // expected_count sizes the per-entry tables; more entries still fit.
  explicit IndexBuilder(size_t expected_count = 0);

  // Throws "Empty embedding in index", "Mixed embedding dimensions in index" or
  // "Embedding vector has zero norm"; the builder is then unusable and should be dropped.
  // `embedding` points at `dimension` native floats, any alignment (a database BLOB may be unaligned).
  void add(int64_t chunk_id, std::string_view document_id, std::string_view owner, int32_t ordinal,
           const void* embedding, size_t dimension);
  void add(const IndexEntry& entry);

  size_t count() const { return content_.count; }
  // Hands over the finished content.
  IndexContent finish();

 private:
  IndexContent content_;
  std::vector<float> scratch_;
};

// Validates and normalises a whole list into index content.
IndexContent build_index_content(const std::vector<IndexEntry>& entries);

}  // namespace brastel
