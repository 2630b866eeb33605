// Retrieval modes and the pure functions the search composes them from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "brastel/search_types.h"

namespace brastel {

enum class RetrievalMode { dense = 0, hybrid = 1, precise = 2 };

// "" and "dense", "hybrid", "precise" (exact, case-sensitive); anything else throws
// std::invalid_argument.
RetrievalMode parse_retrieval_mode(const std::string& text);
const char* retrieval_mode_name(RetrievalMode mode);

// Turns free text into an FTS5 expression of quoted tokens joined by " OR "; "" when no token.
std::string make_fts5_query(const std::string& text);

// Dense hits in dense order, then BM25-only hits in BM25 order; duplicates dropped.
std::vector<SearchHit> union_candidates(const std::vector<SearchHit>& dense,
                                        const std::vector<SearchHit>& bm25);

// Reciprocal rank fusion: each list adds 1 / (rrf_k + rank) per chunk. Sorted by the float score,
// ties by smaller chunk id, cut to limit. Throws std::invalid_argument when rrf_k is 0.
std::vector<SearchHit> reciprocal_rank_fusion(const std::vector<SearchHit>& dense,
                                              const std::vector<SearchHit>& bm25, uint64_t rrf_k,
                                              uint64_t limit);

}  // namespace brastel
