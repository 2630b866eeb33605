/*
 * Turns raw embeddings into IndexContent. Each add checks the dimension against the first entry's,
 * copies and normalises the vector in a reused scratch buffer, then appends it; finish moves the
 * content out.
 */
#include "brastel/index_builder.h"

#include <cstring>
#include <stdexcept>

#include "brastel/vector_index.h"

namespace brastel {

IndexBuilder::IndexBuilder(size_t expected_count) {
  content_.chunk_ids.reserve(expected_count);
  content_.ordinals.reserve(expected_count);
  content_.document_of.reserve(expected_count);
}

void IndexBuilder::add(int64_t chunk_id, std::string_view document_id, std::string_view owner,
                       int32_t ordinal, const void* embedding, size_t dimension) {
  if (dimension == 0) throw std::runtime_error("Empty embedding in index");
  if (content_.count > 0 && dimension != content_.dimension) {
    throw std::runtime_error("Mixed embedding dimensions in index");
  }
  // Copied into aligned floats first, since the source may be unaligned, and normalised on the
  // copy, so the caller's data stays as it was.
  scratch_.resize(dimension);
  std::memcpy(scratch_.data(), embedding, dimension * sizeof(float));
  normalize_vector(scratch_.data(), dimension);
  if (content_.count == 0) content_.dimension = dimension;
  content_.add(chunk_id, document_id, owner, ordinal, scratch_.data());
}

void IndexBuilder::add(const IndexEntry& entry) {
  add(entry.chunk_id, entry.document_id, entry.owner, entry.ordinal, entry.embedding.data(),
      entry.embedding.size());
}

IndexContent IndexBuilder::finish() {
  // Replacing an empty result also drops the capacity reserved in the constructor.
  if (content_.count == 0) content_.clear();
  return std::move(content_);
}

IndexContent build_index_content(const std::vector<IndexEntry>& entries) {
  IndexBuilder builder(entries.size());
  for (const auto& entry : entries) builder.add(entry);
  return builder.finish();
}

}  // namespace brastel
