/*
 * Parses and names retrieval modes, turns free query text into an FTS5 match expression, and
 * combines dense and BM25 hit lists, either as a deduplicated union or by reciprocal rank fusion.
 * The functions share no state. Each reads its inputs through const references and returns a new
 * string or vector, so the search can call them in any order and from any thread.
 */
#include "brastel/retrieval.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace brastel {

namespace {

// Every byte of 0x80 and above counts as a token byte, so each byte of a multi-byte UTF-8
// character stays inside its token and non-ASCII words are never split. Every other ASCII byte,
// such as spaces, punctuation or quotes, ends the current token.
bool is_token_byte(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_' ||
         b >= 0x80;
}

}  // namespace

RetrievalMode parse_retrieval_mode(const std::string& text) {
  // An omitted mode arrives as empty text, so dense is the default.
  if (text.empty() || text == "dense") return RetrievalMode::dense;
  if (text == "hybrid") return RetrievalMode::hybrid;
  if (text == "precise") return RetrievalMode::precise;
  throw std::invalid_argument("retrieval_mode must be one of: dense, hybrid, precise");
}

const char* retrieval_mode_name(RetrievalMode mode) {
  switch (mode) {
    case RetrievalMode::precise:
      return "precise";
    case RetrievalMode::hybrid:
      return "hybrid";
    // Covers dense and any value outside the three enumerators.
    default:
      return "dense";
  }
}

std::string make_fts5_query(const std::string& text) {
  std::string out;
  std::string token;
  // Emits the gathered token as one quoted phrase, joined by " OR " unless it is the first. An
  // empty buffer, as after two separators in a row, adds nothing. Example: "foo-bar baz" flushes
  // foo at '-' and bar at ' ', then baz at the end, giving "foo" OR "bar" OR "baz", each quoted.
  auto flush = [&] {
    if (token.empty()) return;
    if (!out.empty()) out += " OR ";
    out += '"';
    // Token bytes never include a double quote; doubling keeps the expression a plain string
    // should the token rule ever widen.
    for (char ch : token) {
      if (ch == '"') out += '"';
      out += ch;
    }
    out += '"';
    token.clear();
  };
  for (char ch : text) {
    if (is_token_byte(static_cast<unsigned char>(ch))) {
      token += ch;
    } else {
      flush();
    }
  }
  // Emits a token that runs to the end of the text.
  flush();
  return out;
}

std::vector<SearchHit> union_candidates(const std::vector<SearchHit>& dense,
                                        const std::vector<SearchHit>& bm25) {
  std::vector<SearchHit> out;
  out.reserve(dense.size() + bm25.size());
  std::unordered_set<int64_t> seen;
  seen.reserve(dense.size() + bm25.size());
  // Dense comes first, so on a shared chunk id the dense hit and its score are the ones kept.
  for (const auto* list : {&dense, &bm25}) {
    for (const auto& hit : *list) {
      if (seen.insert(hit.chunk_id).second) out.push_back(hit);
    }
  }
  return out;
}

std::vector<SearchHit> reciprocal_rank_fusion(const std::vector<SearchHit>& dense,
                                              const std::vector<SearchHit>& bm25, uint64_t rrf_k,
                                              uint64_t limit) {
  if (rrf_k == 0) throw std::invalid_argument("hybrid_rrf_k must be > 0");
  if (limit == 0) return {};
  struct Fused {
    SearchHit hit;
    double score = 0.0;
  };
  std::unordered_map<int64_t, Fused> fused;
  fused.reserve(dense.size() + bm25.size());
  for (const auto* list : {&dense, &bm25}) {
    for (size_t i = 0; i < list->size(); ++i) {
      const SearchHit& hit = (*list)[i];
      auto [it, inserted] = fused.try_emplace(hit.chunk_id);
      if (inserted) {
        // Only the identity fields are copied; the input score is dropped and replaced by the
        // fused sum below.
        it->second.hit.chunk_id = hit.chunk_id;
        it->second.hit.document_id = hit.document_id;
        it->second.hit.ordinal = hit.ordinal;
      }
      // Rank i is zero-based, so first place adds 1/(rrf_k+1). Example with rrf_k 60: a chunk
      // first in dense and third in BM25 scores 1/61 + 1/63 ≈ 0.03227.
      it->second.score += 1.0 / (static_cast<double>(rrf_k) + static_cast<double>(i) + 1.0);
    }
  }
  std::vector<SearchHit> out;
  out.reserve(fused.size());
  for (auto& [id, entry] : fused) {
    entry.hit.score = static_cast<float>(entry.score);
    out.push_back(std::move(entry.hit));
  }
  // The unordered map yields entries in no fixed order; breaking ties by chunk id makes the output
  // deterministic. Scores are compared after the float conversion, so two sums that round to the
  // same float tie.
  std::sort(out.begin(), out.end(), [](const SearchHit& a, const SearchHit& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.chunk_id < b.chunk_id;
  });
  if (out.size() > limit) out.resize(static_cast<size_t>(limit));
  return out;
}

}  // namespace brastel
