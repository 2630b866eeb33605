// The database layout of earlier versions, whose full-text index covers chunk text only
// (fts_schema_version "1"), for tests that open such a file and check what start-up makes of it.
// Tables and triggers only: each test inserts the rows it needs.
#pragma once

namespace brastel_test {

inline constexpr const char* kTextOnlyIndexLayout = R"SQL(
  CREATE TABLE documents (id TEXT PRIMARY KEY, owner TEXT NOT NULL DEFAULT '', name TEXT NOT NULL DEFAULT '',
    source TEXT NOT NULL DEFAULT '', content_hash TEXT NOT NULL DEFAULT '',
    metadata_json TEXT NOT NULL DEFAULT '{}', created_at INTEGER NOT NULL DEFAULT (unixepoch()),
    updated_at INTEGER NOT NULL DEFAULT (unixepoch()));
  CREATE TABLE chunks (id INTEGER PRIMARY KEY AUTOINCREMENT,
    document_id TEXT NOT NULL REFERENCES documents(id) ON DELETE CASCADE, ordinal INTEGER NOT NULL,
    text TEXT NOT NULL, page INTEGER NOT NULL DEFAULT 0, section TEXT NOT NULL DEFAULT '',
    embedding BLOB NOT NULL, dim INTEGER NOT NULL, embedding_model TEXT NOT NULL, UNIQUE(document_id, ordinal));
  CREATE TABLE brastel_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
  INSERT INTO brastel_meta VALUES ('fts_schema_version', '1');
  CREATE VIRTUAL TABLE chunks_fts USING fts5(text, content='chunks', content_rowid='id', tokenize='unicode61');
  CREATE TRIGGER chunks_fts_ai AFTER INSERT ON chunks BEGIN
    INSERT INTO chunks_fts(rowid, text) VALUES (new.id, new.text);
  END;
  CREATE TRIGGER chunks_fts_ad AFTER DELETE ON chunks BEGIN
    INSERT INTO chunks_fts(chunks_fts, rowid, text) VALUES('delete', old.id, old.text);
  END;
  CREATE TRIGGER chunks_fts_au AFTER UPDATE OF text ON chunks BEGIN
    INSERT INTO chunks_fts(chunks_fts, rowid, text) VALUES('delete', old.id, old.text);
    INSERT INTO chunks_fts(rowid, text) VALUES (new.id, new.text);
  END;
)SQL";

}  // namespace brastel_test
