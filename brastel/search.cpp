#include <cmath>
#include <limits>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>

#include "brastel/app.h"
#include "brastel/app_reply.h"
#include "brastel/http_error.h"
#include "brastel/retrieval.h"

namespace brastel {

http::Response App::search(const http::Request& request) {
  const json::Value body = parse_request_object(request.body);

  const std::string query = body.string_or("query", "");
  if (query.empty()) throw HttpError("query is required", 422);
  if (config.max_query_bytes != 0 && query.size() > config.max_query_bytes) {
    throw HttpError("query must be at most " + std::to_string(config.max_query_bytes) + " bytes", 422);
  }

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

  // A chunk found by the index or the full-text search may be gone by the time it is loaded: a
  // concurrent write replaced or deleted its document. Such a hit is no longer a result and is
  // left out. Only a chunk missing while no write overlapped this search means a broken store.
  const std::uint64_t finished_before = changes_finished.load();
  const std::uint64_t started_before = changes_started.load();
  const auto changed_meanwhile = [&] {
    return started_before != finished_before || changes_started.load() != started_before;
  };
  // The stored chunk of a hit, or nothing when a concurrent write took it away.
  const auto load = [&](const SearchHit& hit) {
    std::optional<StoredChunk> chunk = store.find_chunk(hit.chunk_id);
    if (!chunk && !changed_meanwhile()) throw std::runtime_error("Chunk disappeared from database");
    return chunk;
  };
  // Appends the hits of a ranked list whose chunks are still stored, with those chunks, until `kept`
  // holds `count`.
  const auto keep_stored = [&](const std::vector<SearchHit>& ranked, std::uint64_t count, std::vector<SearchHit>& kept,
                               std::vector<StoredChunk>& kept_chunks) {
    for (const SearchHit& hit : ranked) {
      if (kept.size() == count) break;
      std::optional<StoredChunk> chunk = load(hit);
      if (!chunk) continue;
      kept.push_back(hit);
      kept_chunks.push_back(std::move(*chunk));
    }
  };

  // In dense mode the index is asked for spare candidates: the first `limit` are the answer, and
  // the others stand in for hits a concurrent write took away.
  const std::uint64_t dense_k = mode == RetrievalMode::dense ? limit * 2 : config.hybrid_dense_k;
  const auto dense_search = [&] {
    std::vector<SearchHit> found;
    std::shared_lock<RwLock> lock(index_mutex);
    if (index->size() != 0) found = index->search(query_vector, dense_k, filter);
    return found;
  };
  std::vector<SearchHit> dense = dense_search();

  std::vector<SearchHit> hits;
  std::vector<StoredChunk> chunks;  // chunks[i] is the stored chunk of hits[i]
  const char* retriever = "dense-flat-exact";
  if (mode == RetrievalMode::dense) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      hits.clear();
      chunks.clear();
      keep_stored(dense, limit, hits, chunks);
      // Short only when more went away than the spares cover while the index held more: the
      // writes have committed and the index is (about to be) updated, so one more look gives the
      // best hits of the new content; whatever is still gone then is left out.
      if (hits.size() == limit || dense.size() < dense_k || attempt == 1) break;
      dense = dense_search();
    }
  } else {
    std::vector<SearchHit> bm25;
    try {
      bm25 = store.bm25_search(query, config.hybrid_bm25_k, filter);
    } catch (const std::exception& e) {
      throw HttpError(std::string("BM25 search failed: ") + e.what(), 500);
    }
    if (mode == RetrievalMode::hybrid) {
      // The whole fused list, so a hit that went away makes room for the next one.
      const std::vector<SearchHit> fused =
          reciprocal_rank_fusion(dense, bm25, config.hybrid_rrf_k, dense.size() + bm25.size());
      keep_stored(fused, limit, hits, chunks);
      retriever = "hybrid-dense-bm25-rrf";
    } else {
      try {
        std::vector<SearchHit> candidates;
        std::vector<StoredChunk> loaded;
        keep_stored(union_candidates(dense, bm25), std::numeric_limits<std::uint64_t>::max(), candidates, loaded);
        hits = reranker->rerank(query, candidates, loaded, limit);
        // The reply shows the chunks exactly as the reranker judged them.
        std::unordered_map<std::int64_t, std::size_t> position;
        for (std::size_t i = 0; i < candidates.size(); ++i) position.emplace(candidates[i].chunk_id, i);
        for (const SearchHit& hit : hits) chunks.push_back(loaded[position.at(hit.chunk_id)]);
      } catch (const std::exception& e) {
        throw HttpError(std::string("precise reranker failed: ") + e.what(), 502);
      }
      retriever = "precise-dense-bm25-rerank";
    }
  }

  json::Value reply;
  json::Value& hit_list = reply["hits"];
  hit_list = json::Array{};
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const SearchHit& hit = hits[i];
    const StoredChunk& chunk = chunks[i];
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
