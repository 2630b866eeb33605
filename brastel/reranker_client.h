// Reorders retrieval candidates by the relevance scores of the outside reranking server.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "brastel/http/client.h"
#include "brastel/http/url.h"
#include "brastel/search_types.h"
#include "brastel/store_records.h"

namespace brastel {

class RerankerClient {
 public:
  // Fails with "reranker_url must not be empty when reranker is enabled",
  // "reranker_model must not be empty when reranker is enabled" or a URL error. An empty
  // transport means http::post_json with the given limits; max_bytes 0 sends every text whole.
  RerankerClient(std::string url, std::string model, std::string api_key, http::Transport transport,
                 uint64_t max_bytes, http::ClientLimits limits = {});

  // At most top_n candidates, best first, each with its relevance score; chunks[i] is the stored
  // chunk of candidates[i].
  std::vector<SearchHit> rerank(const std::string& query, const std::vector<SearchHit>& candidates,
                                const std::vector<StoredChunk>& chunks, uint64_t top_n) const;

 private:
  http::Url url_;
  std::string model_;
  std::string api_key_;
  http::Transport transport_;
  uint64_t max_bytes_;
};

// (candidate index, relevance score) pairs of a reply, sorted by score then index.
std::vector<std::pair<uint64_t, float>> parse_reranker_results(const std::string& body, uint64_t candidate_count);

}  // namespace brastel
