#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "brastel/app.h"
#include "brastel/app_reply.h"
#include "brastel/http_error.h"
#include "brastel/json/utf8.h"
#include "brastel/retrieval.h"

namespace brastel {

namespace {

const char* retriever_name(RetrievalMode mode) {
  switch (mode) {
    case RetrievalMode::hybrid: return "hybrid-dense-bm25-rrf";
    case RetrievalMode::precise: return "precise-dense-bm25-rerank";
    default: return "dense-flat-exact";
  }
}

// Loads the stored chunks of a search's hits. A chunk found by the index or the full-text search
// may be gone by the time it is loaded: a concurrent write replaced or deleted its document. Such
// a hit is no longer a result and is left out. Only a chunk missing while no write overlapped the
// search means a broken store. Made before the index is asked, so it sees every write since.
class ChunkLoader {
 public:
  ChunkLoader(Store& store, const std::atomic<std::uint64_t>& changes_started,
              const std::atomic<std::uint64_t>& changes_finished)
      : store_(store),
        changes_started_(changes_started),
        finished_before_(changes_finished.load()),
        started_before_(changes_started.load()) {}

  // The stored chunk of a hit, or nothing when a concurrent write took it away.
  std::optional<StoredChunk> load(const SearchHit& hit) const {
    std::optional<StoredChunk> chunk = store_.find_chunk(hit.chunk_id);
    if (!chunk && !changed_meanwhile()) throw std::runtime_error("Chunk disappeared from database");
    return chunk;
  }

  // Appends the hits of a ranked list whose chunks are still stored to `kept`, with those chunks
  // to `kept_chunks`, until `kept` holds `count`.
  void keep_stored(const std::vector<SearchHit>& ranked, std::uint64_t count, std::vector<SearchHit>& kept,
                   std::vector<StoredChunk>& kept_chunks) const {
    for (const SearchHit& hit : ranked) {
      if (kept.size() == count) break;
      std::optional<StoredChunk> chunk = load(hit);
      if (!chunk) continue;
      kept.push_back(hit);
      kept_chunks.push_back(std::move(*chunk));
    }
  }

 private:
  bool changed_meanwhile() const {
    return started_before_ != finished_before_ || changes_started_.load() != started_before_;
  }

  Store& store_;
  const std::atomic<std::uint64_t>& changes_started_;
  const std::uint64_t finished_before_;
  const std::uint64_t started_before_;
};

}  // namespace

http::Response App::search(const http::Request& request) {
  const SearchRequest search_request = parse_search(request);
  return search_reply(search_request, retrieve(search_request));
}

App::SearchRequest App::parse_search(const http::Request& request) const {
  const json::Value body = parse_request_object(request.body);
  SearchRequest search;

  search.query = body.string_or("query", "");
  if (search.query.empty()) throw HttpError("query is required", 422);
  if (config.max_query_bytes != 0 && search.query.size() > config.max_query_bytes) {
    throw HttpError("query must be at most " + std::to_string(config.max_query_bytes) + " bytes", 422);
  }

  const json::Value* mode_member = body.find("retrieval_mode");
  if (mode_member != nullptr && !mode_member->is_string()) throw HttpError("retrieval_mode must be a string", 400);
  try {
    search.mode = parse_retrieval_mode(mode_member != nullptr ? mode_member->as_string() : "");
  } catch (const std::invalid_argument& e) {
    throw HttpError(e.what(), 400);
  }
  if (search.mode == RetrievalMode::precise && !precise_available()) {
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
  search.limit = std::min(config.max_top_k, top_k);

  search.filter.owner = body.string_or("owner", "");
  if (const json::Value* documents = body.find("documents")) {
    if (!documents->is_array()) throw HttpError("documents must be an array", 422);
    for (const json::Value& entry : documents->as_array()) {
      if (!entry.is_string()) throw HttpError("documents entries must be strings", 422);
      search.filter.document_ids.insert(entry.as_string());
    }
  }
  return search;
}

App::SearchResult App::retrieve(const SearchRequest& request) {
  std::vector<float> query_vector;
  try {
    query_vector = embedder.embed_one(request.query);
  } catch (const std::exception& e) {
    throw service_failure(e);
  }

  const ChunkLoader loader(store, changes_started, changes_finished);
  // In dense mode the index is asked for spare candidates: the first `limit` are the answer, and
  // the others stand in for hits a concurrent write took away.
  const std::uint64_t dense_k = request.mode == RetrievalMode::dense ? request.limit * 2 : config.hybrid_dense_k;
  const auto dense_search = [&] {
    std::vector<SearchHit> found;
    std::shared_lock<RwLock> lock(index_mutex);
    if (index->size() == 0) return found;
    if (query_vector.size() != index->dimension()) throw dimension_mismatch(query_vector.size(), index->dimension());
    found = index->search(query_vector, dense_k, request.filter);
    return found;
  };
  std::vector<SearchHit> dense = dense_search();

  SearchResult result;
  if (request.mode == RetrievalMode::dense) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      result = SearchResult{};
      loader.keep_stored(dense, request.limit, result.hits, result.chunks);
      // Short only when more went away than the spares cover while the index held more: the
      // writes have committed and the index is (about to be) updated, so one more look gives the
      // best hits of the new content; whatever is still gone then is left out.
      if (result.hits.size() == request.limit || dense.size() < dense_k || attempt == 1) break;
      dense = dense_search();
    }
    return result;
  }

  std::vector<SearchHit> bm25;
  try {
    bm25 = store.bm25_search(request.query, config.hybrid_bm25_k, request.filter);
  } catch (const std::exception& e) {
    throw HttpError(std::string("BM25 search failed: ") + e.what(), 500);
  }
  if (request.mode == RetrievalMode::hybrid) {
    // The whole fused list, so a hit that went away makes room for the next one.
    const std::vector<SearchHit> fused =
        reciprocal_rank_fusion(dense, bm25, config.hybrid_rrf_k, dense.size() + bm25.size());
    loader.keep_stored(fused, request.limit, result.hits, result.chunks);
    return result;
  }
  try {
    std::vector<SearchHit> candidates;
    std::vector<StoredChunk> loaded;
    loader.keep_stored(union_candidates(dense, bm25), std::numeric_limits<std::uint64_t>::max(), candidates, loaded);
    result.hits = reranker->rerank(request.query, candidates, loaded, request.limit);
    // The reply shows the chunks exactly as the reranker judged them.
    std::unordered_map<std::int64_t, std::size_t> position;
    for (std::size_t i = 0; i < candidates.size(); ++i) position.emplace(candidates[i].chunk_id, i);
    for (const SearchHit& hit : result.hits) result.chunks.push_back(loaded[position.at(hit.chunk_id)]);
  } catch (const std::exception& e) {
    throw service_failure(e, "precise reranker failed: ");
  }
  return result;
}

http::Response App::search_reply(const SearchRequest& request, const SearchResult& result) const {
  json::Value reply;
  json::Value& hit_list = reply["hits"];
  hit_list = json::Array{};
  for (std::size_t i = 0; i < result.hits.size(); ++i) {
    const SearchHit& hit = result.hits[i];
    const StoredChunk& chunk = result.chunks[i];
    // Stored text goes out as stored, except that bytes which are not UTF-8 (a database written by
    // an earlier version may hold them) are replaced, so that the reply stays UTF-8.
    json::Value item;
    item["chunk_id"] = std::to_string(hit.chunk_id);
    item["document_id"] = json::valid_utf8(hit.document_id);
    item["ordinal"] = hit.ordinal;
    item["score"] = static_cast<double>(hit.score);
    item["text"] = json::valid_utf8(chunk.text);
    item["source"] = json::valid_utf8(chunk.source);
    item["name"] = json::valid_utf8(chunk.name);
    item["page"] = chunk.page;
    item["section"] = json::valid_utf8(chunk.section);
    hit_list.push_back(std::move(item));
  }
  reply["query"] = request.query;
  reply["embedding_model"] = json::valid_utf8(config.embedding_model);
  reply["retrieval_mode"] = retrieval_mode_name(request.mode);
  reply["retriever"] = retriever_name(request.mode);
  reply["count"] = result.hits.size();
  return json_response(200, reply);
}

}  // namespace brastel
