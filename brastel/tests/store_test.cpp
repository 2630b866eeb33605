/*
 * Tests Store against real SQLite files in temporary folders. Each test writes through the Store
 * API and then checks the result, either with Store's own reads or through Raw. Raw is a second
 * connection that reads rows directly and prepares older layouts or damaged rows before a Store
 * opens the file. The chunk and doc helpers fill fixed defaults, so a test spells out only the
 * fields it checks. Errors are compared by their exact message text through error_of.
 */
#include "brastel/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "brastel/flat_index.h"
#include "brastel/tests/error_of.h"
#include "brastel/tests/text_only_index_layout.h"
#include "testsupport/tempdir.h"

namespace brastel {
namespace {

// The defaults are embedding {1, 0} of model "m", page 0 and no section. Most tests search or load
// model "m".
PersistChunk chunk(int32_t ordinal, std::string text, std::vector<float> embedding = {1, 0},
                   std::string model = "m", int32_t page = 0, std::string section = "") {
  return PersistChunk{ordinal, std::move(text), page, std::move(section), std::move(embedding), std::move(model)};
}

DocumentRecord doc(std::string id, std::string owner = "", std::string name = "") {
  // Source, hash and metadata are fixed. The test of replacement reads the source "src" back.
  return DocumentRecord{std::move(id), std::move(owner), std::move(name), "src", "hash", "{}"};
}

using brastel_test::error_of;
using brastel_test::kTextOnlyIndexLayout;

// Direct access to the file, to look at what the store wrote or to prepare old layouts.
class Raw {
 public:
  // This is a separate connection beside any open Store on the same file, so it sees only what the
  // Store has committed.
  explicit Raw(const std::string& path) { sqlite3_open(path.c_str(), &db_); }
  ~Raw() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    // A SQLite error becomes a runtime_error carrying SQLite's message. The corrupt-BLOB test
    // catches it to skip a case that the database refuses.
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(msg);
    }
  }
  // All rows of a query, columns joined with "|".
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        if (i) row += "|";
        const auto* t = sqlite3_column_text(s, i);
        // A NULL column prints as "NULL". Text is copied by its byte count, so embedded NUL bytes
        // survive.
        row += t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(s, i)) : "NULL";
      }
      out.push_back(row);
    }
    sqlite3_finalize(s);
    return out;
  }
  std::string one(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() ? "<none>" : r[0];
  }

 private:
  sqlite3* db_ = nullptr;
};

// The ids keep the order of the hits.
std::vector<int64_t> hit_ids(const std::vector<SearchHit>& hits) {
  std::vector<int64_t> ids;
  for (const auto& h : hits) ids.push_back(h.chunk_id);
  return ids;
}

TEST(Store, FreshFileGetsTheWholeSchemaInWalMode) {
  ambtest::TempDir dir;
  const auto path = dir.file("fresh.sqlite3");
  { Store store(path); }
  Raw raw(path);
  // AND binds tighter than OR, so the filter drops SQLite's own objects and every chunks_fts_
  // shadow table. The OR then adds back names matching chunks_fts_a_, where _ is one character:
  // the three triggers ad, ai and au.
  EXPECT_EQ(raw.rows("SELECT name FROM sqlite_master WHERE type IN ('table','trigger','index') "
                     "AND name NOT LIKE 'sqlite_%' AND name NOT LIKE 'chunks_fts_%' OR name LIKE 'chunks_fts_a_' "
                     "ORDER BY name"),
            (std::vector<std::string>{"brastel_meta", "chunks", "chunks_fts", "chunks_fts_ad", "chunks_fts_ai",
                                      "chunks_fts_au", "documents", "idx_chunks_document", "idx_chunks_model"}));
  // Version "2" is the index over label and text.
  EXPECT_EQ(raw.one("SELECT value FROM brastel_meta WHERE key='fts_schema_version'"), "2");
  EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.one("SELECT group_concat(name, ',') FROM pragma_table_info('chunks')"),
            "id,document_id,ordinal,text,page,section,embedding,dim,embedding_model");
}

TEST(Store, MigratesAnOlderFileAndRebuildsFullTextOnce) {
  ambtest::TempDir dir;
  const auto path = dir.file("old.sqlite3");
  {
    Raw raw(path);
    raw.exec(R"(
      CREATE TABLE documents (id TEXT PRIMARY KEY, owner TEXT NOT NULL DEFAULT '', name TEXT NOT NULL DEFAULT '',
        source TEXT NOT NULL DEFAULT '', content_hash TEXT NOT NULL DEFAULT '',
        metadata_json TEXT NOT NULL DEFAULT '{}', created_at INTEGER NOT NULL DEFAULT 0,
        updated_at INTEGER NOT NULL DEFAULT 0);
      CREATE TABLE chunks (id INTEGER PRIMARY KEY AUTOINCREMENT,
        document_id TEXT NOT NULL REFERENCES documents(id) ON DELETE CASCADE, ordinal INTEGER NOT NULL,
        text TEXT NOT NULL, embedding BLOB NOT NULL, dim INTEGER NOT NULL, embedding_model TEXT NOT NULL,
        UNIQUE(document_id, ordinal));
      INSERT INTO documents(id, owner) VALUES ('old', 'me');
      INSERT INTO chunks(document_id, ordinal, text, embedding, dim, embedding_model)
        VALUES ('old', 0, 'ancient walrus lore', X'0000803F00000000', 2, 'm');)");
  }
  {
    Store store(path);
    // The walrus hit shows that opening built the full-text index from the rows that were already
    // stored.
    const auto hits = store.bm25_search("walrus", 5, {});
    ASSERT_EQ(hits.size(), 1u);
    const auto stored = store.get_chunk(hits[0].chunk_id);
    // Page 0 and an empty section are what a migrated row gets for the columns its layout lacked.
    EXPECT_EQ(stored.page, 0);
    EXPECT_EQ(stored.section, "");
    EXPECT_EQ(stored.owner, "me");
    EXPECT_EQ(stored.embedding, (std::vector<float>{1, 0}));
  }
  Raw raw(path);
  EXPECT_EQ(raw.one("SELECT value FROM brastel_meta WHERE key='fts_schema_version'"), "2");
  // Once at the current version, a later opening does not rebuild: an entry removed from the
  // index stays removed.
  raw.exec("INSERT INTO chunks_fts(chunks_fts, rowid, section, text) VALUES('delete', 1, '', 'ancient walrus lore')");
  // The 'delete' command removed the entry from the index while the chunk row stayed, so only a
  // rebuild could bring it back.
  Store again(path);
  EXPECT_TRUE(again.bm25_search("walrus", 5, {}).empty());
}

// A file whose full-text index covers chunk text only (version "1") gets an index over label and
// text, built from the chunks already stored, and triggers that keep both current.
TEST(Store, IndexOfTextOnlyIsReplacedByOneOverLabelAndText) {
  ambtest::TempDir dir;
  const auto path = dir.file("v1.sqlite3");
  {
    Raw raw(path);
    raw.exec(kTextOnlyIndexLayout);
    raw.exec(R"(
      INSERT INTO documents(id) VALUES ('man');
      INSERT INTO chunks(document_id, ordinal, text, section, embedding, dim, embedding_model)
        VALUES ('man', 0, 'Zero on success.', 'Exit status', X'0000803F00000000', 2, 'm');)");
    // Before migration the label "Exit status" is not indexed, so "exit" finds nothing.
    ASSERT_TRUE(raw.rows("SELECT rowid FROM chunks_fts WHERE chunks_fts MATCH 'exit'").empty());
  }
  {
    Store store(path);
    EXPECT_EQ(hit_ids(store.bm25_search("exit", 5, {})), (std::vector<int64_t>{1}));
    EXPECT_EQ(hit_ids(store.bm25_search("success", 5, {})), (std::vector<int64_t>{1}));
    // New chunks enter the index with their labels, and replaced ones leave it with theirs.
    store.replace_document(doc("man"), {chunk(0, "One file per user.", {1, 0}, "m", 0, "Configuration")});
    // Replacing "man" took out the chunk labelled "Exit status" together with its text, and
    // "other" adds the label "Exit codes". So "exit" matches one chunk and "success" matches none.
    store.replace_document(doc("other"), {chunk(0, "Nothing to see.", {1, 0}, "m", 0, "Exit codes")});
    EXPECT_EQ(store.bm25_search("exit", 5, {}).size(), 1u);
    EXPECT_EQ(store.bm25_search("configuration", 5, {}).size(), 1u);
    EXPECT_TRUE(store.bm25_search("success", 5, {}).empty());
  }
  Raw raw(path);
  EXPECT_EQ(raw.one("SELECT value FROM brastel_meta WHERE key='fts_schema_version'"), "2");
  // The integrity check compares the index with the chunks table, and exec throws on a mismatch.
  raw.exec("INSERT INTO chunks_fts(chunks_fts, rank) VALUES('integrity-check', 1)");
  // Deleting through raw SQL fires the delete trigger for each row. The second check and the zero
  // count show that both label and text leave the index.
  raw.exec("DELETE FROM chunks");
  raw.exec("INSERT INTO chunks_fts(chunks_fts, rank) VALUES('integrity-check', 1)");
  EXPECT_EQ(raw.one("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'exit OR configuration'"), "0");
}

TEST(Store, ReplaceSwapsAllChunksAndKeepsCreationTime) {
  ambtest::TempDir dir;
  const auto path = dir.file("db.sqlite3");
  Store store(path);
  store.replace_document(doc("d1", "o"), {chunk(0, "alpha zebra"), chunk(1, "beta"), chunk(2, "gamma quokka")});
  // With both times at 1, the next replace shows created_at kept and updated_at moved forward.
  Raw(path).exec("UPDATE documents SET created_at=1, updated_at=1");
  const auto before = hit_ids(store.bm25_search("alpha beta gamma", 10, {}));
  ASSERT_EQ(before.size(), 3u);

  auto renamed = doc("d1", "o2", "second");
  store.replace_document(renamed, {chunk(0, "alpha again", {0, 2}, "m", 3, "Intro"), chunk(1, "beta again")});
  Raw raw(path);
  EXPECT_EQ(raw.one("SELECT count(*) FROM chunks"), "2");
  // The last column is the comparison updated_at > 1, read as 1 for true.
  EXPECT_EQ(raw.one("SELECT owner, name, created_at, updated_at > 1 FROM documents"), "o2|second|1|1");
  EXPECT_TRUE(store.bm25_search("quokka", 10, {}).empty());
  EXPECT_TRUE(store.bm25_search("zebra", 10, {}).empty());
  const auto after = store.bm25_search("again", 10, {});
  ASSERT_EQ(after.size(), 2u);
  // Every new chunk id is above the largest of the three old ones.
  for (auto id : hit_ids(after)) EXPECT_GT(id, *std::max_element(before.begin(), before.end()));  // ids never reused
  // The smaller id here belongs to ordinal 0, which was inserted first.
  const auto first = store.get_chunk(std::min(after[0].chunk_id, after[1].chunk_id));
  EXPECT_EQ(first.text, "alpha again");
  EXPECT_EQ(first.page, 3);
  EXPECT_EQ(first.section, "Intro");
  EXPECT_EQ(first.name, "second");
  EXPECT_EQ(first.source, "src");
  EXPECT_EQ(first.embedding, (std::vector<float>{0, 2}));  // stored as given
}

TEST(Store, FailedReplaceRollsBackEverything) {
  ambtest::TempDir dir;
  const auto path = dir.file("db.sqlite3");
  Store store(path);
  store.replace_document(doc("d1", "owner-a"), {chunk(0, "original text")});
  struct Case {
    std::vector<PersistChunk> chunks;
    std::string message;
  };
  // Both failures come after earlier chunks were already inserted: an empty embedding on the third
  // chunk, and a repeated ordinal 0. Rollback must undo those inserts and the owner change.
  const std::vector<Case> cases = {
      {{chunk(0, "new one"), chunk(1, "new two"), chunk(2, "new three", {})}, "Cannot persist empty embedding"},
      {{chunk(0, "new one"), chunk(0, "new two")},
       "insert chunk: UNIQUE constraint failed: chunks.document_id, chunks.ordinal"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { store.replace_document(doc("d1", "owner-b"), c.chunks); }), c.message);
    Raw raw(path);
    EXPECT_EQ(raw.rows("SELECT d.owner, c.text FROM chunks c JOIN documents d ON d.id=c.document_id"),
              (std::vector<std::string>{"owner-a|original text"}));
    EXPECT_EQ(store.bm25_search("new", 5, {}).size(), 0u);
  }
  // A new document that fails is not left behind either.
  EXPECT_EQ(error_of([&] { store.replace_document(doc("d2"), {chunk(0, "x", {})}); }), "Cannot persist empty embedding");
  // The failed new document leaves no row behind, so the count is still 1.
  EXPECT_EQ(store.document_count(), 1);
  // And the store still accepts writes afterwards (the transaction was closed).
  store.replace_document(doc("d2"), {chunk(0, "fine")});
  // A write after the failures succeeds, showing that no transaction was left open.
  EXPECT_EQ(store.document_count(), 2);
}

TEST(Store, RefusesTextsOfTwoGibibytesOrMore) {
  // SQLite takes text lengths as int. 2^31 bytes with a NUL early on: a wrapped (negative) length
  // would store only the bytes before the NUL and report success.
  ambtest::TempDir dir;
  const auto path = dir.file("db.sqlite3");
  Store store(path);
  store.replace_document(doc("d1"), {chunk(0, "original text")});
  // 2^31 is 2147483648, one past the largest int. As an int it would be negative, and SQLite would
  // then read up to the NUL at index 10.
  std::string huge(std::size_t{1} << 31, 'a');
  huge[10] = '\0';
  // The same oversized string is tried as chunk text and then as the section label.
  for (const bool as_label : {false, true}) {
    std::vector<PersistChunk> chunks;  // moved in and out: a copy of 2 GiB would dominate the test
    chunks.push_back(as_label ? chunk(0, "body", {1, 0}, "m", 0, std::move(huge)) : chunk(0, std::move(huge)));
    EXPECT_EQ(error_of([&] { store.replace_document(doc("d1"), chunks); }), "sqlite bind text: text too large");
    // Taking the string back lets the second round reuse it, so only one 2 GiB buffer ever exists.
    huge = std::move(as_label ? chunks[0].section : chunks[0].text);
    Raw raw(path);
    // The original row stays as it was: its text and an empty section.
    EXPECT_EQ(raw.rows("SELECT text, section FROM chunks"), (std::vector<std::string>{"original text|"}));
  }
}

TEST(Store, DeleteCascadesIntoChunksAndFullText) {
  ambtest::TempDir dir;
  const auto path = dir.file("db.sqlite3");
  Store store(path);
  store.replace_document(doc("keep"), {chunk(0, "shared platypus words")});
  store.replace_document(doc("gone"), {chunk(0, "platypus stuff"), chunk(1, "wombat stuff")});
  // delete_document reports whether a document was removed. An unknown id, or one already deleted,
  // gives false.
  EXPECT_FALSE(store.delete_document("unknown"));
  EXPECT_TRUE(store.delete_document("gone"));
  EXPECT_FALSE(store.delete_document("gone"));
  EXPECT_EQ(store.document_count(), 1);
  EXPECT_EQ(store.chunk_count("m"), 1);
  EXPECT_TRUE(store.bm25_search("wombat", 5, {}).empty());
  EXPECT_EQ(store.bm25_search("platypus", 5, {}).size(), 1u);
  Raw raw(path);
  // Through exec, this check throws if the cascade left index entries that have no chunk.
  raw.exec("INSERT INTO chunks_fts(chunks_fts, rank) VALUES('integrity-check', 1)");
}

TEST(Store, Bm25RanksAndFilters) {
  ambtest::TempDir dir;
  Store store(dir.file("db.sqlite3"));
  // "narwhal" is rare enough for distinct scores; filler documents keep its IDF meaningful.
  store.replace_document(doc("a", "alice"), {chunk(0, "narwhal narwhal narwhal tusk"), chunk(1, "plain filler one")});
  // Chunk "a" repeats narwhal three times in a short text and should score highest. "b" has the
  // word once in a long text.
  store.replace_document(doc("b", "bob"), {chunk(0, "a narwhal appears in a long sentence about other things entirely")});
  store.replace_document(doc("c", "alice"), {chunk(0, "narwhal notes and more words here")});
  for (int i = 0; i < 6; ++i) store.replace_document(doc("f" + std::to_string(i)), {chunk(0, "filler text")});

  // Case and trailing punctuation in the query do not matter. Scores come out positive and in
  // descending order.
  const auto all = store.bm25_search("Narwhal?", 10, {});
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].document_id, "a");
  EXPECT_GT(all[0].score, 0.0f);
  for (size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i - 1].score, all[i].score);

  struct Case {
    SearchFilter filter;
    uint64_t limit;
    std::set<std::string> docs;
  };
  // The filter fields are the owner, then a list of document ids. The cases show that: the owner
  // must match exactly, including case; unknown ids are ignored; both fields together intersect;
  // limit 1 keeps the best hit "a"; and the largest limit still returns all three.
  const std::vector<Case> cases = {
      {{"alice", {}}, 10, {"a", "c"}},
      {{"", {"b", "c", "nope"}}, 10, {"b", "c"}},
      {{"alice", {"b", "c"}}, 10, {"c"}},
      {{"Alice", {}}, 10, {}},
      {{"", {}}, 1, {"a"}},
      {{"", {}}, UINT64_MAX, {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    std::set<std::string> got;
    for (const auto& h : store.bm25_search("narwhal", c.limit, c.filter)) got.insert(h.document_id);
    EXPECT_EQ(got, c.docs) << c.filter.owner << " " << c.limit;
  }
  // A limit of 0 returns no hits. So does a query with no word in it, instead of raising an error.
  EXPECT_TRUE(store.bm25_search("narwhal", 0, {}).empty());
  EXPECT_TRUE(store.bm25_search(" ?!. \"\" ", 10, {}).empty());
  // Operators and quotes in the text are plain words, never FTS5 syntax.
  EXPECT_EQ(store.bm25_search("narwhal\" OR zzz:* NEAR(", 10, {}).size(), 3u);
}

TEST(Store, LoadsIndexRowsOfOneModelInIdOrder) {
  ambtest::TempDir dir;
  Store store(dir.file("db.sqlite3"));
  // d1's second chunk uses model "other", so model "m" has three rows: d1/0, d2/0 and d2/1.
  // entries[2] is d2's second chunk, with ordinal 1.
  store.replace_document(doc("d1", "o1"), {chunk(0, "a", {3, 4}), chunk(1, "b", {0, 1}, "other")});
  store.replace_document(doc("d2", "o2"), {chunk(0, "c", {1, 0}), chunk(1, "d", {1, 1})});
  const auto entries = store.load_index("m");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].document_id, "d1");
  EXPECT_EQ(entries[0].owner, "o1");
  EXPECT_EQ(entries[0].embedding, (std::vector<float>{3, 4}));
  EXPECT_EQ(entries[2].ordinal, 1);
  EXPECT_LT(entries[0].chunk_id, entries[1].chunk_id);
  EXPECT_EQ(store.chunk_count("m"), 3);
  EXPECT_EQ(store.chunk_count("other"), 1);
  EXPECT_TRUE(store.load_index("none").empty());

  // The arena loader gives the same index as the entry list.
  FlatIndex from_entries, from_arena;
  from_entries.replace(entries);
  // Both indexes are searched with owner "o2", so only d2's two rows can come back. Ids and scores
  // must match position by position.
  from_arena.install(store.load_index_content("m"));
  EXPECT_EQ(from_arena.size(), 3u);
  EXPECT_EQ(from_arena.dimension(), 2u);
  const auto a = from_entries.search({1, 0.5f}, 3, SearchFilter{"o2", {}});
  const auto b = from_arena.search({1, 0.5f}, 3, SearchFilter{"o2", {}});
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(a[i].chunk_id, b[i].chunk_id);
    EXPECT_EQ(a[i].score, b[i].score);
  }
  FlatIndex empty;
  // Content for a model with no rows yields dimension 0.
  empty.install(store.load_index_content("none"));
  EXPECT_EQ(empty.dimension(), 0u);

  // One document's rows of one model, as the index update after a write reads them.
  const auto d2 = store.load_document_index("m", "d2");
  ASSERT_EQ(d2.size(), 2u);
  // One document's rows come back with the same ids as in the full load, in id order.
  EXPECT_EQ(d2[0].chunk_id, entries[1].chunk_id);
  EXPECT_EQ(d2[1].chunk_id, entries[2].chunk_id);
  EXPECT_EQ(d2[1].owner, "o2");
  EXPECT_EQ(d2[1].embedding, (std::vector<float>{1, 1}));
  EXPECT_EQ(store.load_document_index("m", "d1").size(), 1u);
  // The per-document load also filters by model, so d1 under "other" gives its second chunk's
  // vector.
  EXPECT_EQ(store.load_document_index("other", "d1")[0].embedding, (std::vector<float>{0, 1}));
  EXPECT_TRUE(store.load_document_index("m", "d3").empty());
}

TEST(Store, RejectsCorruptEmbeddingBlobs) {
  ambtest::TempDir dir;
  const auto path = dir.file("db.sqlite3");
  Store store(path);
  store.replace_document(doc("d"), {chunk(0, "text")});
  const int64_t id = store.load_index("m")[0].chunk_id;
  // In each update, the BLOB size disagrees with dim: 10 bytes cannot be 3 floats; an empty BLOB
  // has dim 0; 8 bytes are given dim -2; and the last BLOB is NULL. The update rewrites the one
  // row every time.
  for (const char* update : {"embedding=zeroblob(10), dim=3", "embedding=zeroblob(0), dim=0",
                             "embedding=zeroblob(8), dim=-2", "embedding=NULL, dim=1"}) {
    Raw raw(path);
    // Lifting CHECK constraints lets these rows be written even where a check would refuse them.
    raw.exec("PRAGMA ignore_check_constraints=1");
    try {
      raw.exec(std::string("UPDATE chunks SET ") + update);
    } catch (const std::runtime_error&) {
      continue;  // NOT NULL refuses the NULL case
    }
    // All three readers must fail with the same message.
    for (auto fn : std::vector<std::function<void()>>{[&] { store.load_index("m"); },
                                                      [&] { store.load_index_content("m"); },
                                                      [&] { store.get_chunk(id); }}) {
      EXPECT_EQ(error_of(fn), "Corrupt embedding BLOB in brastel database") << update;
    }
  }
}

TEST(Store, IndexLoadReportsTheSameErrorAsLoadingThenReplacing) {
  // Several faults in one database: a row that cannot be read wins over vectors the index refuses,
  // and among those the first refused row decides.
  struct Case {
    std::vector<std::vector<float>> vectors;
    bool corrupt_last;
    std::string message;
  };
  // First case: the zero norm in row 2 comes before the mismatch in row 3. Second case: the
  // mismatch in row 2 comes first. In the last two cases the corrupt row 3 wins over a zero norm
  // in row 1 or a mismatch in row 2.
  const Case cases[] = {
      {{{1, 0}, {0, 0}, {1, 0, 0}}, false, "Embedding vector has zero norm"},
      {{{1, 0}, {1, 0, 0}, {0, 0}}, false, "Mixed embedding dimensions in index"},
      {{{0, 0}, {1, 0}, {1, 0}}, true, "Corrupt embedding BLOB in brastel database"},
      {{{1, 0}, {1, 0, 0}, {1, 0}}, true, "Corrupt embedding BLOB in brastel database"},
  };
  for (const Case& c : cases) {
    ambtest::TempDir dir;
    const auto path = dir.file("db.sqlite3");
    Store store(path);
    std::vector<PersistChunk> chunks;
    for (size_t i = 0; i < c.vectors.size(); ++i) chunks.push_back(chunk(static_cast<int32_t>(i), "t", c.vectors[i]));
    store.replace_document(doc("d"), chunks);
    if (c.corrupt_last) Raw(path).exec("UPDATE chunks SET embedding=zeroblob(10), dim=3 WHERE ordinal=2");
    FlatIndex index;
    // Loading a list and then replacing the index must fail with the same message as the arena
    // loader.
    EXPECT_EQ(error_of([&] { index.replace(store.load_index("m")); }), c.message);
    EXPECT_EQ(error_of([&] { store.load_index_content("m"); }), c.message);
  }
}

TEST(Store, GetChunkAndTextsWithNulBytes) {
  ambtest::TempDir dir;
  Store store(dir.file("db.sqlite3"));
  // The length is given explicitly, so the NUL and the byte after it stay part of each string.
  const std::string id("a\0b", 3);
  store.replace_document(doc(id, std::string("o\0w", 3)), {chunk(0, std::string("x\0y", 3))});
  const auto entries = store.load_index("m");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].document_id, id);
  const auto stored = store.get_chunk(entries[0].chunk_id);
  EXPECT_EQ(stored.text, std::string("x\0y", 3));
  EXPECT_EQ(stored.owner, std::string("o\0w", 3));
  // "a" is the id only up to its NUL. Not finding it shows the whole id is compared.
  EXPECT_FALSE(store.delete_document("a"));
  EXPECT_TRUE(store.delete_document(id));
  // Once the document is deleted, reading its chunk throws instead of returning an empty record.
  EXPECT_EQ(error_of([&] { store.get_chunk(entries[0].chunk_id); }), "Chunk disappeared from database");
}

TEST(Store, NameStartingWithFileIsAPlainPath) {
  ambtest::TempDir dir;
  // getcwd with a null buffer allocates the string, which is released with free below. The
  // relative path is resolved against this folder.
  char* previous = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  {
    // Read as a URI this would be a throw-away in-memory database.
    Store store("file:kept.sqlite3?mode=memory");
    store.replace_document(doc("d"), {chunk(0, "text")});
  }
  // The file exists under the whole name, query part included, inside the scratch folder.
  EXPECT_EQ(access((dir.path() + "/file:kept.sqlite3?mode=memory").c_str(), F_OK), 0);
  EXPECT_EQ(chdir(previous), 0);
  free(previous);
}

TEST(Store, OpenFailureNamesTheCause) {
  ambtest::TempDir dir;
  // Both messages are SQLite's own texts, passed through unchanged.
  EXPECT_EQ(error_of([&] { Store store(dir.file("missing/folder/db.sqlite3")); }), "unable to open database file");
  // 4096 bytes of 'x' lack the SQLite header, so opening the file fails.
  const auto not_db = dir.write("junk.sqlite3", std::string(4096, 'x'));
  EXPECT_EQ(error_of([&] { Store store(not_db); }), "file is not a database");
}

}  // namespace
}  // namespace brastel
