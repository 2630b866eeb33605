// The dense-retrieval interface and the unit-length scaling every stored or queried vector gets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "brastel/index_content.h"
#include "brastel/search_types.h"

namespace brastel {

// Scales the vector in place to unit length. Throws "Embedding vector has zero norm" for an empty
// or all-zero vector, and also when the norm or the scale factor is not finite, so that no NaN or
// infinity can ever be stored or indexed.
void normalize_vector(std::vector<float>& vector);
// The same on raw storage (used when vectors are copied straight into the index's blocks).
void normalize_vector(float* data, size_t size);

class IVectorIndex {
 public:
  virtual ~IVectorIndex() = default;
  // Validates and normalises the entries, then makes them the whole content; on failure the
  // previous content is kept.
  virtual void replace(std::vector<IndexEntry> entries) = 0;
  // At most k hits for the query and filter, best first; equal scores in ascending chunk id, so
  // the result depends on the content alone, not on where each entry sits.
  virtual std::vector<SearchHit> search(const std::vector<float>& query, uint64_t k,
                                        const SearchFilter& filter) const = 0;
  virtual uint64_t size() const = 0;
  virtual uint64_t dimension() const = 0;
  // The number of entries that belong to other documents than the one given.
  virtual uint64_t count_outside(const std::string& document_id) const = 0;
  // Swaps in content that was already validated and normalised (built by IndexBuilder), so the
  // caller can prepare it without holding the index's exclusive lock. Never fails. Returns the
  // previous content, so the caller can also release it after unlocking.
  virtual IndexContent install(IndexContent content) noexcept = 0;
  // Makes `entries` the whole content of one document, in place: its previous entries leave and
  // the given ones (none, for a deleted document) come in. Costs what the change costs, not what
  // the index holds, and leaves the index answering exactly as a full replace with the same
  // entries would. The entries are validated and normalised first (the messages of replace); on
  // failure nothing changes. The dimension may change only when no other document is left.
  virtual void update_document(const std::string& document_id, std::vector<IndexEntry> entries) = 0;
};

}  // namespace brastel
