/*
 * Reorders search candidates through an outside reranking service. rerank builds a request from
 * the query and one document per chunk, where candidates and chunks are parallel lists of equal
 * length, posts it to /v1/rerank through the transport, and maps each returned index back to its
 * candidate with the returned score. parse_reranker_results checks the reply and returns
 * index/score pairs, highest score first. The constructor sets up the URL and, when none is given,
 * a default transport.
 */
#include "brastel/reranker_client.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_set>

#include "brastel/float_conversion.h"
#include "brastel/json/json.h"
#include "brastel/json/utf8.h"

namespace brastel {

RerankerClient::RerankerClient(std::string url, std::string model, std::string api_key, http::Transport transport,
                               uint64_t max_bytes, http::ClientLimits limits)
    : model_(std::move(model)), api_key_(std::move(api_key)), transport_(std::move(transport)), max_bytes_(max_bytes) {
  if (url.empty()) throw std::runtime_error("reranker_url must not be empty when reranker is enabled");
  if (model_.empty()) throw std::runtime_error("reranker_model must not be empty when reranker is enabled");
  url_ = http::parse_http_url(url);
  // An empty transport is replaced, so transport_ is always callable by the time rerank runs.
  if (!transport_) transport_ = http::post_json_transport(limits, "reranker");
}

std::vector<SearchHit> RerankerClient::rerank(const std::string& query, const std::vector<SearchHit>& candidates,
                                              const std::vector<StoredChunk>& chunks, uint64_t top_n) const {
  if (candidates.size() != chunks.size()) throw std::runtime_error("Reranker candidate/chunk count mismatch");
  // Neither case sends a request.
  if (top_n == 0 || candidates.empty()) return {};

  // Every text goes out as UTF-8, as in the daemon's own replies: a database written by an earlier
  // version may hold chunk text with bytes that are not, which the server would refuse.
  json::Value body;
  body["model"] = json::valid_utf8(model_);
  body["query"] = json::valid_utf8(query);
  // The service is never asked for more results than there are documents.
  body["top_n"] = static_cast<int32_t>(std::min<uint64_t>(candidates.size(), top_n));
  json::Array documents;
  documents.reserve(chunks.size());
  for (const auto& chunk : chunks) {
    std::string text = json::valid_utf8(chunk.text);
    // Cut on a character boundary, never inside a multi-byte character; after the replacement, so
    // that the limit holds for the bytes sent.
    if (max_bytes_ > 0 && text.size() > max_bytes_) text = json::valid_utf8(text, static_cast<size_t>(max_bytes_));
    documents.emplace_back(std::move(text));
  }
  body["documents"] = std::move(documents);
  http::HeaderList headers;
  if (!api_key_.empty()) headers.emplace_back("Authorization", "Bearer " + api_key_);

  const http::ClientResponse reply = transport_(url_, "/v1/rerank", json::dump(body), headers);
  if (reply.status < 200 || reply.status > 299) {
    // Only the first 1024 bytes of the reply body go into the message, made valid UTF-8.
    throw std::runtime_error("reranker /v1/rerank returned HTTP " + std::to_string(reply.status) + ": " +
                             json::valid_utf8(reply.body, 1024));
  }
  // Indexes are bounded by the candidate count, so the lookup below stays in range.
  auto pairs = parse_reranker_results(reply.body, candidates.size());
  // The pairs are already sorted, so this keeps the best top_n.
  if (pairs.size() > top_n) pairs.resize(static_cast<size_t>(top_n));
  std::vector<SearchHit> hits;
  hits.reserve(pairs.size());
  for (const auto& [index, score] : pairs) {
    SearchHit hit = candidates[static_cast<size_t>(index)];
    hit.score = score;
    hits.push_back(std::move(hit));
  }
  return hits;
}

std::vector<std::pair<uint64_t, float>> parse_reranker_results(const std::string& body, uint64_t candidate_count) {
  // A missing "results", "index" or "relevance_score" throws from at with the field's name.
  const json::Value parsed = json::parse(body);
  const json::Value& results = parsed.at("results");
  if (!results.is_array()) throw std::runtime_error("Reranker reply: results must be an array");
  std::vector<std::pair<uint64_t, float>> pairs;
  std::unordered_set<uint64_t> seen;
  for (const json::Value& entry : results.as_array()) {
    if (!entry.is_object()) throw std::runtime_error("Reranker result entry must be an object");
    const json::Value& index_value = entry.at("index");
    const json::Value& score_value = entry.at("relevance_score");
    float score = 0.0f;
    // A score beyond the float range would be written into the reply as a non-number.
    if (!index_value.is_number() || !score_value.is_number() || !to_finite_float(score_value.as_number(), score)) {
      throw std::runtime_error("Reranker result has invalid index or relevance_score");
    }
    // The index is truncated towards zero, so 2.7 selects document 2, and -0.5 becomes negative
    // zero, which passes as 0.
    const double index = std::trunc(index_value.as_number());
    // Example: with 3 candidates, index 3 is rejected and 2 is kept; the int32 bound holds
    // whatever the count.
    if (!(index >= 0.0 && index <= 2147483647.0 && index < static_cast<double>(candidate_count))) {
      throw std::runtime_error("Reranker returned out-of-range document index");
    }
    const auto slot = static_cast<uint64_t>(index);
    // Each document may appear once in the reply.
    if (!seen.insert(slot).second) throw std::runtime_error("Reranker returned duplicate document index");
    pairs.emplace_back(slot, score);
  }
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    // Scores descend, and equal scores keep the lower index first, so the order does not depend on
    // the reply's order.
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  return pairs;
}

}  // namespace brastel
