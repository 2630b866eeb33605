#include <cmath>
#include <limits>
#include <shared_mutex>
#include <stdexcept>

#include "brastel/app.h"
#include "brastel/app_reply.h"
#include "brastel/http_error.h"
#include "brastel/retrieval.h"

namespace brastel {

http::Response App::search(const http::Request& request) {
  json::Value body;
  try {
    body = json::parse_request_body(request.body);
  } catch (const std::exception& e) {
    throw HttpError(e.what(), 400);
  }
  if (!body.is_object()) throw HttpError("Body must be a JSON object", 400);

  const std::string query = body.string_or("query", "");
  if (query.empty()) throw HttpError("query is required", 422);

  const json::Value* mode_member = body.find("retrieval_mode");
  if (mode_member != nullptr && !mode_member->is_string()) throw HttpError("retrieval_mode must be a string", 400);
  RetrievalMode mode;
  try {
    mode = parse_retrieval_mode(mode_member != nullptr ? mode_member->as_string() : "");
  } catch (const std::invalid_argument& e) {
    throw HttpError(e.what(), 400);
  }
  if (mode == RetrievalMode::precise && !precise_available()) {
    throw HttpError("precise retrieval requested but reranker is disabled", 503);
  }

  std::uint64_t top_k = config.default_top_k;
  const json::Value* top_k_member = body.find("top_k");
  if (top_k_member != nullptr && top_k_member->is_number()) {
    const double truncated = std::trunc(top_k_member->as_number());
    // Checked before converting: a double outside the int32 range has no defined conversion.
    if (!(truncated >= 1 && truncated <= std::numeric_limits<std::int32_t>::max())) {
      throw HttpError("top_k must be > 0", 422);
    }
    top_k = static_cast<std::uint64_t>(static_cast<std::int32_t>(truncated));
  }
  const std::uint64_t limit = std::min(config.max_top_k, top_k);

  SearchFilter filter;
  filter.owner = body.string_or("owner", "");
  if (const json::Value* documents = body.find("documents")) {
    if (!documents->is_array()) throw HttpError("documents must be an array", 422);
    for (const json::Value& entry : documents->as_array()) {
      if (!entry.is_string()) throw HttpError("documents entries must be strings", 422);
      filter.document_ids.insert(entry.as_string());
    }
  }

  std::vector<float> query_vector;
  try {
    query_vector = embedder.embed_one(query);
  } catch (const std::exception& e) {
    throw HttpError(e.what(), 502);
  }

  const std::uint64_t dense_k = mode == RetrievalMode::dense ? limit : config.hybrid_dense_k;
  std::vector<SearchHit> dense;
  {
    std::shared_lock<RwLock> lock(index_mutex);
    if (index->size() != 0) dense = index->search(query_vector, dense_k, filter);
  }

  std::vector<SearchHit> hits;
  const char* retriever = "dense-flat-exact";
  if (mode == RetrievalMode::dense) {
    hits = std::move(dense);
  } else {
    std::vector<SearchHit> bm25;
    try {
      bm25 = store.bm25_search(query, config.hybrid_bm25_k, filter);
    } catch (const std::exception& e) {
      throw HttpError(std::string("BM25 search failed: ") + e.what(), 500);
    }
    if (mode == RetrievalMode::hybrid) {
      hits = reciprocal_rank_fusion(dense, bm25, config.hybrid_rrf_k, limit);
      retriever = "hybrid-dense-bm25-rrf";
    } else {
      try {
        const std::vector<SearchHit> candidates = union_candidates(dense, bm25);
        std::vector<StoredChunk> chunks;
        chunks.reserve(candidates.size());
        for (const SearchHit& candidate : candidates) chunks.push_back(store.get_chunk(candidate.chunk_id));
        hits = reranker->rerank(query, candidates, chunks, limit);
      } catch (const std::exception& e) {
        throw HttpError(std::string("precise reranker failed: ") + e.what(), 502);
      }
      retriever = "precise-dense-bm25-rerank";
    }
  }

  json::Value reply;
  json::Value& hit_list = reply["hits"];
  hit_list = json::Array{};
  for (const SearchHit& hit : hits) {
    const StoredChunk chunk = store.get_chunk(hit.chunk_id);
    json::Value item;
    item["chunk_id"] = std::to_string(hit.chunk_id);
    item["document_id"] = hit.document_id;
    item["ordinal"] = hit.ordinal;
    item["score"] = static_cast<double>(hit.score);
    item["text"] = chunk.text;
    item["source"] = chunk.source;
    item["name"] = chunk.name;
    item["page"] = chunk.page;
    item["section"] = chunk.section;
    hit_list.push_back(std::move(item));
  }
  reply["query"] = query;
  reply["embedding_model"] = config.embedding_model;
  reply["retrieval_mode"] = retrieval_mode_name(mode);
  reply["retriever"] = retriever;
  reply["count"] = hits.size();
  return json_response(200, reply);
}

}  // namespace brastel
