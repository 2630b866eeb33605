/*
 * Keeps documents and their embedded chunks in one SQLite file and serves them to indexing and
 * search. The constructor opens the file and migrates the schema. Writes replace a document and
 * all its chunks in one transaction. Reads load embeddings for the vector index, run BM25
 * full-text queries through a table that triggers keep in step with chunks, or fetch one chunk.
 * Each method that touches the connection takes mutex_ first, except count_chunks_locked, whose
 * callers already hold it.
 */
#include "brastel/store.h"

#include <sqlite3.h>

#include <cstring>
#include <exception>
#include <stdexcept>
#include <string_view>

#include "brastel/index_builder.h"
#include "brastel/retrieval.h"

namespace brastel {

namespace {

// Chunks cascade-delete with their document once foreign_keys is on. UNIQUE(document_id, ordinal)
// rejects two chunks with the same ordinal in one document. AUTOINCREMENT means a deleted chunk's
// id is never handed out again, so a stale hit can only miss and never finds another chunk's text.
const char* const kTableScript = R"SQL(
CREATE TABLE IF NOT EXISTS documents (
    id TEXT PRIMARY KEY,
    owner TEXT NOT NULL DEFAULT '',
    name TEXT NOT NULL DEFAULT '',
    source TEXT NOT NULL DEFAULT '',
    content_hash TEXT NOT NULL DEFAULT '',
    metadata_json TEXT NOT NULL DEFAULT '{}',
    created_at INTEGER NOT NULL DEFAULT (unixepoch()),
    updated_at INTEGER NOT NULL DEFAULT (unixepoch())
);
CREATE TABLE IF NOT EXISTS chunks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    document_id TEXT NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
    ordinal INTEGER NOT NULL,
    text TEXT NOT NULL,
    page INTEGER NOT NULL DEFAULT 0,
    section TEXT NOT NULL DEFAULT '',
    embedding BLOB NOT NULL,
    dim INTEGER NOT NULL,
    embedding_model TEXT NOT NULL,
    UNIQUE(document_id, ordinal)
);
CREATE INDEX IF NOT EXISTS idx_chunks_document ON chunks(document_id);
CREATE INDEX IF NOT EXISTS idx_chunks_model ON chunks(embedding_model);
CREATE TABLE IF NOT EXISTS brastel_meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
)SQL";

// The full-text index covers each chunk's section label beside its text: a one-line paragraph
// taken for a heading stands only in the label, and its words must be found too.
const char* const kFtsScript = R"SQL(
CREATE VIRTUAL TABLE IF NOT EXISTS chunks_fts USING fts5(
    section,
    text,
    content='chunks',
    content_rowid='id',
    tokenize='unicode61'
);
CREATE TRIGGER IF NOT EXISTS chunks_fts_ai AFTER INSERT ON chunks BEGIN
    INSERT INTO chunks_fts(rowid, section, text) VALUES (new.id, new.section, new.text);
END;
CREATE TRIGGER IF NOT EXISTS chunks_fts_ad AFTER DELETE ON chunks BEGIN
    INSERT INTO chunks_fts(chunks_fts, rowid, section, text) VALUES('delete', old.id, old.section, old.text);
END;
CREATE TRIGGER IF NOT EXISTS chunks_fts_au AFTER UPDATE OF section, text ON chunks BEGIN
    INSERT INTO chunks_fts(chunks_fts, rowid, section, text) VALUES('delete', old.id, old.section, old.text);
    INSERT INTO chunks_fts(rowid, section, text) VALUES (new.id, new.section, new.text);
END;
)SQL";

// A file whose full-text index is of another version has it dropped and built again from the
// chunks, with triggers that keep the current columns.
const char* const kFtsSchemaVersion = "2";
// The triggers live on chunks, not on chunks_fts, so dropping the table alone would leave them in
// place. The IF NOT EXISTS in kFtsScript would then keep the old ones.
const char* const kDropFts = R"SQL(
DROP TRIGGER IF EXISTS chunks_fts_ai;
DROP TRIGGER IF EXISTS chunks_fts_ad;
DROP TRIGGER IF EXISTS chunks_fts_au;
DROP TABLE IF EXISTS chunks_fts;
)SQL";

// An upsert keeps the existing row, so created_at survives a replacement and only updated_at is
// refreshed.
const char* const kUpsertDocument = R"SQL(
INSERT INTO documents(id, owner, name, source, content_hash, metadata_json, created_at, updated_at)
VALUES(?, ?, ?, ?, ?, ?, unixepoch(), unixepoch())
ON CONFLICT(id) DO UPDATE SET owner=excluded.owner, name=excluded.name, source=excluded.source,
content_hash=excluded.content_hash, metadata_json=excluded.metadata_json, updated_at=unixepoch();
)SQL";

// The eight placeholders follow the bind order in replace_document.
const char* const kInsertChunk =
    "INSERT INTO chunks(document_id, ordinal, text, page, section, embedding, dim, embedding_model) "
    "VALUES(?, ?, ?, ?, ?, ?, ?, ?);";

// Loads only chunks of one embedding model, joined to their document for the owner, in chunk id
// order.
const char* const kLoadIndex = R"SQL(
SELECT c.id, c.document_id, d.owner, c.ordinal, c.embedding, c.dim
FROM chunks c JOIN documents d ON d.id=c.document_id
WHERE c.embedding_model=? ORDER BY c.id;
)SQL";

// The unary "+" keeps the planner off the model index: nearly every chunk has the configured
// model, so walking that index would visit every row to find one document's.
const char* const kLoadDocumentIndex = R"SQL(
SELECT c.id, c.document_id, d.owner, c.ordinal, c.embedding, c.dim
FROM chunks c JOIN documents d ON d.id=c.document_id
WHERE c.document_id=? AND +c.embedding_model=? ORDER BY c.id;
)SQL";

// bm25_search appends its filters, ordering and LIMIT to this. FTS5's bm25() is lower-is-better:
// more negative means more relevant.
const char* const kBm25Base = R"SQL(
SELECT c.id, c.document_id, c.ordinal, bm25(chunks_fts)
FROM chunks_fts
JOIN chunks c ON c.id=chunks_fts.rowid
JOIN documents d ON d.id=c.document_id
WHERE chunks_fts MATCH ?
)SQL";

// One chunk together with its document's source and name, for the reply and the reranker.
const char* const kGetChunk = R"SQL(
SELECT c.id, c.document_id, d.owner, c.ordinal, c.text, d.source, d.name, c.page, c.section, c.embedding, c.dim
FROM chunks c JOIN documents d ON d.id=c.document_id WHERE c.id=?;
)SQL";

// ROW and DONE count as success, so the results of sqlite3_step can go through here too. db may be
// null, as before a connection exists.
void check(int rc, sqlite3* db, const char* label) {
  if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return;
  throw std::runtime_error(std::string(label) + ": " + (db ? sqlite3_errmsg(db) : "sqlite error"));
}

// sqlite3_exec runs each statement of a multi-statement script in turn and stops at the first
// error. Its message is allocated by SQLite and is freed here before the throw.
void exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
  if (rc == SQLITE_OK) return;
  std::string message = error ? error : sqlite3_errmsg(db);
  sqlite3_free(error);
  throw std::runtime_error(message);
}

// Runs `work` in one write transaction: all of it is committed, or none of it when it throws.
template <typename Work>
void in_transaction(sqlite3* db, Work&& work) {
  // IMMEDIATE takes the write lock at BEGIN. A busy database is then waited on at the start (busy
  // timeout), not found busy in the middle of the work.
  exec(db, "BEGIN IMMEDIATE;");
  try {
    work();
    exec(db, "COMMIT;");
  } catch (...) {
    // The rollback's own result is ignored, so the original exception is what propagates.
    sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
    throw;
  }
}

// Owns one prepared statement and finalises it on every path.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    check(sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr), db, "sqlite prepare");
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  sqlite3_stmt* get() const { return stmt_; }
  void bind_text(int index, std::string_view text) {
    // SQLite takes the length as an int: a longer text would wrap to a negative length (read up to
    // the first NUL) or to a short one, storing something other than what was given.
    if (text.size() > static_cast<size_t>(INT32_MAX)) throw std::runtime_error("sqlite bind text: text too large");
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive the call.
    check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT),
          db_, "sqlite bind text");
  }
  int step() { return sqlite3_step(stmt_); }
  // The view points into SQLite's memory and is valid only until the next step, reset or finalize;
  // callers copy it into a std::string at once. A NULL column gives an empty view.
  std::string_view text(int column) const {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (!data) return {};
    return std::string_view(data, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// A BLOB of exactly dim native floats, or nothing. Sizes are compared in 64 bits.
const void* checked_blob(sqlite3_stmt* stmt, int column, int dim) {
  const void* blob = sqlite3_column_blob(stmt, column);
  const int64_t bytes = sqlite3_column_bytes(stmt, column);
  // The byte count must equal dim times the 4-byte float size; dim 384 needs exactly 1536 bytes. A
  // dim below 1 is rejected, and so is a missing or zero-length blob, which comes back as null.
  if (dim < 1 || blob == nullptr || bytes != static_cast<int64_t>(dim) * 4) {
    throw std::runtime_error("Corrupt embedding BLOB in brastel database");
  }
  return blob;
}

std::vector<float> col_vector(sqlite3_stmt* stmt, int column, int dim) {
  const void* blob = checked_blob(stmt, column, dim);
  // The floats are copied in native byte order, the layout replace_document wrote.
  std::vector<float> out(static_cast<size_t>(dim));
  std::memcpy(out.data(), blob, out.size() * sizeof(float));
  return out;
}

bool has_column(sqlite3* db, const char* table, const char* column) {
  // Column 1 of table_info is the column name. The table name is joined into the SQL text, and
  // only literals are passed here.
  Stmt stmt(db, (std::string("PRAGMA table_info(") + table + ");").c_str());
  while (stmt.step() == SQLITE_ROW) {
    if (stmt.text(1) == column) return true;
  }
  return false;
}

}  // namespace

Store::Store(const std::string& path) {
  // Debian's library interprets "file:" names as URIs; a plain relative name is meant here.
  const std::string name = path.rfind("file:", 0) == 0 ? "./" + path : path;
  sqlite3* db = nullptr;
  // FULLMUTEX also serialises the connection inside SQLite. On failure a handle may still be
  // returned, and it is closed before the throw.
  const int rc = sqlite3_open_v2(name.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : "sqlite open failed";
    sqlite3_close(db);
    throw std::runtime_error(message);
  }
  db_ = db;
  // A locked database is retried for up to 5000 ms before a call fails with busy.
  sqlite3_busy_timeout(db_, 5000);
  try {
    // Keeps the rule that the connection is used only under mutex_, since migrate and its helpers
    // assume it.
    std::lock_guard<std::mutex> lock(mutex_);
    migrate();
  } catch (...) {
    // The constructor threw, so the destructor will not run; the connection is closed here
    // instead.
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

Store::~Store() {
  if (db_) sqlite3_close(db_);
}

void Store::migrate() {
  // WAL lets readers go on while a write commits. foreign_keys is a per-connection setting, so it
  // must be set at each opening for the cascade on documents to act.
  exec(db_, "PRAGMA journal_mode=WAL;");
  exec(db_, "PRAGMA synchronous=NORMAL;");
  exec(db_, "PRAGMA foreign_keys=ON;");
  exec(db_, kTableScript);
  // Files made before these columns existed get them with defaults. This must come before the
  // full-text script, whose triggers read section.
  if (!has_column(db_, "chunks", "page")) {
    exec(db_, "ALTER TABLE chunks ADD COLUMN page INTEGER NOT NULL DEFAULT 0;");
  }
  if (!has_column(db_, "chunks", "section")) {
    exec(db_, "ALTER TABLE chunks ADD COLUMN section TEXT NOT NULL DEFAULT ''; ");
  }
  // With no meta row, as in a new or older file, version is left unset and cannot match, so the
  // rebuild runs.
  std::string version;
  {
    Stmt stmt(db_, "SELECT value FROM brastel_meta WHERE key=?;");
    stmt.bind_text(1, "fts_schema_version");
    const int rc = stmt.step();
    if (rc == SQLITE_ROW) {
      version = std::string(stmt.text(0));
    } else {
      check(rc, db_, "read fts schema version");
    }
  }
  if (version == kFtsSchemaVersion) {
    // The version matches; the script's IF NOT EXISTS makes it a no-op unless an object is
    // missing.
    exec(db_, kFtsScript);
    return;
  }
  // One transaction: a file left half-way (the daemon killed meanwhile) still has its old index
  // and version, and is brought along at the next opening.
  in_transaction(db_, [this] {
    exec(db_, kDropFts);
    exec(db_, kFtsScript);
    // The FTS5 'rebuild' command refills the external-content index from every row of chunks.
    exec(db_, "INSERT INTO chunks_fts(chunks_fts) VALUES('rebuild');");
    Stmt stmt(db_, "INSERT INTO brastel_meta(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value;");
    stmt.bind_text(1, "fts_schema_version");
    stmt.bind_text(2, kFtsSchemaVersion);
    check(stmt.step(), db_, "store fts schema version");
  });
}

// Upserts the document, deletes all its old chunks (the delete trigger removes their full-text
// rows), then inserts the new ones under fresh ids. An empty chunk list leaves the document with
// no chunks.
void Store::replace_document(const DocumentRecord& document, const std::vector<PersistChunk>& chunks) {
  std::lock_guard<std::mutex> lock(mutex_);
  in_transaction(db_, [&] {
    {
      Stmt upsert(db_, kUpsertDocument);
      upsert.bind_text(1, document.id);
      upsert.bind_text(2, document.owner);
      upsert.bind_text(3, document.name);
      upsert.bind_text(4, document.source);
      upsert.bind_text(5, document.content_hash);
      upsert.bind_text(6, document.metadata_json);
      check(upsert.step(), db_, "upsert document");
    }
    {
      Stmt remove(db_, "DELETE FROM chunks WHERE document_id=?;");
      remove.bind_text(1, document.id);
      check(remove.step(), db_, "delete old chunks");
    }
    {
      Stmt insert(db_, kInsertChunk);
      sqlite3_stmt* s = insert.get();
      for (const auto& chunk : chunks) {
        // The throw happens inside the transaction, so the document and its old chunks stay as
        // they were.
        if (chunk.embedding.empty()) throw std::runtime_error("Cannot persist empty embedding");
        const uint64_t bytes = static_cast<uint64_t>(chunk.embedding.size()) * sizeof(float);
        if (bytes > static_cast<uint64_t>(INT32_MAX)) throw std::runtime_error("sqlite bind blob: embedding too large");
        insert.bind_text(1, document.id);
        check(sqlite3_bind_int(s, 2, chunk.ordinal), db_, "bind ordinal");
        insert.bind_text(3, chunk.text);
        check(sqlite3_bind_int(s, 4, chunk.page), db_, "bind page");
        insert.bind_text(5, chunk.section);
        check(sqlite3_bind_blob(s, 6, chunk.embedding.data(), static_cast<int>(bytes), SQLITE_TRANSIENT), db_,
              "sqlite bind blob");
        // dim is the number of floats; checked_blob compares it with the blob length on every
        // load.
        check(sqlite3_bind_int(s, 7, static_cast<int>(chunk.embedding.size())), db_, "bind dim");
        insert.bind_text(8, chunk.embedding_model);
        check(insert.step(), db_, "insert chunk");
        // Resets the prepared statement and clears its bindings so it can be reused for the next
        // chunk.
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
      }
    }
  });
}

bool Store::delete_document(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  Stmt stmt(db_, "DELETE FROM documents WHERE id=?;");
  stmt.bind_text(1, id);
  check(stmt.step(), db_, "delete document");
  // sqlite3_changes counts only rows the DELETE removed directly, not cascaded chunks, so the
  // result says whether the document existed.
  return sqlite3_changes(db_) > 0;
}

namespace {

std::vector<IndexEntry> read_entries(sqlite3* db, Stmt& stmt) {
  std::vector<IndexEntry> entries;
  for (;;) {
    const int rc = stmt.step();
    if (rc == SQLITE_DONE) break;
    // check throws for any error code here, so the loop ends only at DONE.
    if (rc != SQLITE_ROW) check(rc, db, "load index");
    sqlite3_stmt* s = stmt.get();
    IndexEntry entry;
    entry.chunk_id = sqlite3_column_int64(s, 0);
    entry.document_id = std::string(stmt.text(1));
    entry.owner = std::string(stmt.text(2));
    entry.ordinal = sqlite3_column_int(s, 3);
    // A corrupt embedding throws and ends the whole load.
    entry.embedding = col_vector(s, 4, sqlite3_column_int(s, 5));
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

std::vector<IndexEntry> Store::load_index(const std::string& model) {
  std::lock_guard<std::mutex> lock(mutex_);
  Stmt stmt(db_, kLoadIndex);
  stmt.bind_text(1, model);
  return read_entries(db_, stmt);
}

// Binds the document first and the model second, to match the placeholder order.
std::vector<IndexEntry> Store::load_document_index(const std::string& model, const std::string& document_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  Stmt stmt(db_, kLoadDocumentIndex);
  stmt.bind_text(1, document_id);
  stmt.bind_text(2, model);
  return read_entries(db_, stmt);
}

IndexContent Store::load_index_content(const std::string& model) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The builder is sized from a count taken under the same lock as the read that follows.
  IndexBuilder builder(static_cast<size_t>(count_chunks_locked(model)));
  Stmt stmt(db_, kLoadIndex);
  stmt.bind_text(1, model);
  // Reading every row comes before judging the vectors as an index: once the index refuses a
  // vector, the remaining rows are still read, so a read failure or a corrupt BLOB further on is
  // the error reported, as it would be when the whole list were loaded first.
  std::exception_ptr index_error;
  for (;;) {
    const int rc = stmt.step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) check(rc, db_, "load index");
    sqlite3_stmt* s = stmt.get();
    const int dim = sqlite3_column_int(s, 5);
    const void* blob = checked_blob(s, 4, dim);
    // After a refusal, later rows are still stepped and their blobs still checked, but they are
    // not added.
    if (index_error) continue;
    try {
      builder.add(sqlite3_column_int64(s, 0), stmt.text(1), stmt.text(2), sqlite3_column_int(s, 3), blob,
                  static_cast<size_t>(dim));
    } catch (...) {
      index_error = std::current_exception();
    }
  }
  // Raised only after every row was read without a read or BLOB error.
  if (index_error) std::rethrow_exception(index_error);
  return builder.finish();
}

std::vector<SearchHit> Store::bm25_search(const std::string& query, uint64_t limit, const SearchFilter& filter) {
  // A zero limit, or a query with no token, returns nothing without running SQL.
  if (limit == 0) return {};
  const std::string match = make_fts5_query(query);
  if (match.empty()) return {};
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the number of placeholders depends on the request; every value is bound.
  std::string sql = kBm25Base;
  if (!filter.owner.empty()) sql += " AND d.owner=?";
  if (!filter.document_ids.empty()) {
    sql += " AND c.document_id IN (";
    // One placeholder per id: three ids give IN (?,?,?). They are bound below in the same set
    // order.
    for (size_t i = 0; i < filter.document_ids.size(); ++i) sql += i ? ",?" : "?";
    sql += ")";
  }
  // Ascending bm25 puts the best match first; chunk id breaks ties so the order is stable.
  sql += " ORDER BY bm25(chunks_fts) ASC, c.id ASC LIMIT ?;";
  Stmt stmt(db_, sql.c_str());
  int param = 1;
  stmt.bind_text(param++, match);
  if (!filter.owner.empty()) stmt.bind_text(param++, filter.owner);
  for (const auto& id : filter.document_ids) stmt.bind_text(param++, id);
  // A limit beyond the signed range is as good as none.
  const auto bound_limit = static_cast<sqlite3_int64>(limit > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : limit);
  check(sqlite3_bind_int64(stmt.get(), param, bound_limit), db_, "bind bm25 limit");
  std::vector<SearchHit> hits;
  for (;;) {
    const int rc = stmt.step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) check(rc, db_, "bm25 search");
    sqlite3_stmt* s = stmt.get();
    SearchHit hit;
    hit.chunk_id = sqlite3_column_int64(s, 0);
    hit.document_id = std::string(stmt.text(1));
    hit.ordinal = sqlite3_column_int(s, 2);
    // Negated so that higher is better, like every other SearchHit score: a bm25 of −7.2 becomes
    // 7.2.
    hit.score = -static_cast<float>(sqlite3_column_double(s, 3));
    hits.push_back(std::move(hit));
  }
  return hits;
}

StoredChunk Store::get_chunk(int64_t id) {
  std::optional<StoredChunk> chunk = find_chunk(id);
  // Unlike find_chunk, an absent chunk is an error here.
  if (!chunk) throw std::runtime_error("Chunk disappeared from database");
  return std::move(*chunk);
}

std::optional<StoredChunk> Store::find_chunk(int64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  Stmt stmt(db_, kGetChunk);
  sqlite3_stmt* s = stmt.get();
  check(sqlite3_bind_int64(s, 1, id), db_, "bind chunk id");
  const int rc = stmt.step();
  // DONE on the first step means no chunk has this id.
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) check(rc, db_, "fetch chunk");
  StoredChunk chunk;
  chunk.id = sqlite3_column_int64(s, 0);
  chunk.document_id = std::string(stmt.text(1));
  chunk.owner = std::string(stmt.text(2));
  chunk.ordinal = sqlite3_column_int(s, 3);
  chunk.text = std::string(stmt.text(4));
  chunk.source = std::string(stmt.text(5));
  chunk.name = std::string(stmt.text(6));
  chunk.page = sqlite3_column_int(s, 7);
  chunk.section = std::string(stmt.text(8));
  chunk.embedding = col_vector(s, 9, sqlite3_column_int(s, 10));
  return chunk;
}

int64_t Store::document_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  Stmt stmt(db_, "SELECT count(*) FROM documents;");
  check(stmt.step(), db_, "count documents");
  return sqlite3_column_int64(stmt.get(), 0);
}

// Takes no lock: the caller must hold mutex_, as chunk_count and load_index_content do.
int64_t Store::count_chunks_locked(const std::string& model) {
  Stmt stmt(db_, "SELECT count(*) FROM chunks WHERE embedding_model=?;");
  stmt.bind_text(1, model);
  check(stmt.step(), db_, "count chunks");
  return sqlite3_column_int64(stmt.get(), 0);
}

int64_t Store::chunk_count(const std::string& model) {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_chunks_locked(model);
}

}  // namespace brastel
