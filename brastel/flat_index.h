// The exact in-memory vector index: every entry is scored on each search.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "brastel/index_content.h"
#include "brastel/vector_index.h"

namespace brastel {

// Keeps one IndexContent and scores all of it on each search. replace rebuilds the content from
// scratch, update_document swaps one document's entries in place, and install exchanges the whole
// content and returns the old one.
class FlatIndex : public IVectorIndex {
 public:
  FlatIndex() = default;

  void replace(std::vector<IndexEntry> entries) override;
  std::vector<SearchHit> search(const std::vector<float>& query, uint64_t k,
                                const SearchFilter& filter) const override;
  // Counts only live entries; freed slots are left out.
  uint64_t size() const override { return content_.live(); }
  uint64_t dimension() const override { return content_.dimension; }
  uint64_t count_outside(const std::string& document_id) const override;
  IndexContent install(IndexContent content) noexcept override;
  void update_document(const std::string& document_id, std::vector<IndexEntry> entries) override;

 private:
  IndexContent content_;
};

}  // namespace brastel
