// The daemon's persistence: documents, chunks with embeddings, an FTS5 index kept current by
// triggers, and a metadata table, all in one SQLite file.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brastel/index_content.h"
#include "brastel/search_types.h"
#include "brastel/store_records.h"

struct sqlite3;

namespace brastel {

class Store {
 public:
  // Opens (creating when missing) the database file and brings its schema up to date.
  explicit Store(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Writes the document row and replaces all its chunks in one transaction; on any failure the
  // database is left as it was and the first error is rethrown.
  void replace_document(const DocumentRecord& document, const std::vector<PersistChunk>& chunks);
  // True when a document row was deleted; its chunks and their full-text entries go with it.
  bool delete_document(const std::string& id);
  // Every chunk stored with the model, in ascending chunk id order.
  std::vector<IndexEntry> load_index(const std::string& model);
  // The same rows, copied straight into validated, normalised index content (no vector per
  // row), ready for IVectorIndex::install.
  IndexContent load_index_content(const std::string& model);
  // The chunks of one document stored with the model, in ascending chunk id order: what an index
  // update after a write of that document needs.
  std::vector<IndexEntry> load_document_index(const std::string& model, const std::string& document_id);
  // BM25 full-text search, best first; limit 0 or a query without tokens returns nothing at once.
  std::vector<SearchHit> bm25_search(const std::string& query, uint64_t limit, const SearchFilter& filter);
  // Fails with "Chunk disappeared from database" when no chunk has the id.
  StoredChunk get_chunk(int64_t id);
  // The same, answering nothing when no chunk has the id.
  std::optional<StoredChunk> find_chunk(int64_t id);
  int64_t document_count();
  int64_t chunk_count(const std::string& model);

 private:
  void migrate();
  int64_t count_chunks_locked(const std::string& model);

  sqlite3* db_ = nullptr;
  // Guards db_ and everything run on it: each public operation holds it from its first statement
  // to its last, so a transaction's statements never interleave with another operation's and an
  // error message read from the connection is that operation's own. Innermost of the daemon's
  // locks: callers may hold the application's write_mutex, never index_mutex or job_mutex, and
  // nothing else is taken while it is held.
  std::mutex mutex_;
};

}  // namespace brastel
