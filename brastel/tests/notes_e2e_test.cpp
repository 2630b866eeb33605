// Short notes against the real daemon: every line a note holds is stored in some chunk and can be
// found, while an ordinary document is stored in exactly the chunks it always had.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "brastel/json/json.h"
#include "brastel/tests/daemon_process.h"
#include "brastel/tests/e2e_helpers.h"
#include "brastel/tests/fake_services.h"
#include "brastel/tests/text_only_index_layout.h"
#include "testsupport/tempdir.h"

namespace brastel_test {
namespace {

namespace json = brastel::json;

struct StoredChunkRow {
  int ordinal;
  int page;
  std::string section;
  std::string text;
};

std::vector<StoredChunkRow> stored_chunks(const ambtest::TempDir& dir, const std::string& document_id) {
  std::vector<StoredChunkRow> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(dir.file("brastel.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT ordinal, page, section, text FROM chunks WHERE document_id = ? ORDER BY ordinal", -1,
                     &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, document_id.data(), static_cast<int>(document_id.size()), SQLITE_TRANSIENT);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    auto column = [&](int i) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return text == nullptr ? std::string() : std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
    };
    rows.push_back({sqlite3_column_int(stmt, 0), sqlite3_column_int(stmt, 1), column(2), column(3)});
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

TEST(BrastelNotes, EveryLineOfANoteIsStoredAndFound) {
  FakeServices fake;
  ambtest::TempDir dir;
  Daemon daemon(dir, "llama_url=" + fake.url() + "\nembedding_model=fake-embed\n");

  struct Note {
    std::string id;
    std::string text;
    std::vector<std::string> lines;  // its non-blank lines
    std::string query;               // a word only this note holds, in its last line
  };
  const std::vector<Note> notes = {
      {"meeting", "The meeting covers the budget.\n\nCall the plumber tomorrow",
       {"The meeting covers the budget.", "Call the plumber tomorrow"}, "plumber"},
      {"letter", "Thank you for the quarterly figures. They look sound.\n\nRegards",
       {"Thank you for the quarterly figures. They look sound.", "Regards"}, "Regards"},
      {"errand", "Pick up the kids", {"Pick up the kids"}, "kids"},
      {"thanks", "Thanks, Bob", {"Thanks, Bob"}, "Bob"},
      {"noon", "Meeting at noon", {"Meeting at noon"}, "noon"},
      {"outline", "# Title\n\n## Part two\n\nIntroduction", {"# Title", "## Part two", "Introduction"}, "Introduction"},
  };
  for (const Note& note : notes) {
    const auto reply = daemon.post("/v1/documents", doc(note.id, note.text));
    ASSERT_EQ(reply.status, 201) << note.id << " " << reply.body;
    const std::vector<StoredChunkRow> rows = stored_chunks(dir, note.id);
    EXPECT_EQ(body_of(reply.body).at("chunks").as_number(), static_cast<double>(rows.size())) << note.id;
    for (const std::string& line : note.lines) {
      bool stored = false;
      for (const StoredChunkRow& row : rows) stored = stored || row.text.find(line) != std::string::npos;
      EXPECT_TRUE(stored) << note.id << ": \"" << line << "\" is in no stored chunk's text";
    }
  }
  // The full-text search finds each note by a word of its last line.
  for (const Note& note : notes) {
    const auto reply = daemon.post("/v1/search", "{\"query\":\"" + note.query +
                                                     "\",\"retrieval_mode\":\"hybrid\",\"top_k\":64}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    bool found = false;
    const json::Value answer = body_of(reply.body);
    for (const json::Value& hit : answer.at("hits").as_array()) {
      found = found || (hit.at("document_id").as_string() == note.id &&
                        hit.at("text").as_string().find(note.query) != std::string::npos);
    }
    EXPECT_TRUE(found) << note.query << ": " << reply.body;
  }

  // An ordinary document keeps exactly its chunks: a label over its body, no chunk for the label.
  const auto guide = daemon.post("/v1/documents",
                                 doc("guide", "# Guide\n\n## Install\n\nRun the installer. It takes a minute.\n\n"
                                              "## Use\n\nOpen the app, then press start."));
  ASSERT_EQ(guide.status, 201) << guide.body;
  const std::vector<StoredChunkRow> rows = stored_chunks(dir, "guide");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].ordinal, 0);
  EXPECT_EQ(rows[0].section, "# Guide\n## Install");
  EXPECT_EQ(rows[0].text, "Run the installer. It takes a minute.");
  EXPECT_EQ(rows[1].ordinal, 1);
  EXPECT_EQ(rows[1].section, "## Use");
  EXPECT_EQ(rows[1].text, "Open the app, then press start.");
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Headings (one-line paragraphs of a few words without closing punctuation) stand only in the
// label of the chunks that follow them; a search for their words finds those chunks and shows the
// label. The top_k of each search is the number of chunks holding the word, so that every hit the
// full-text side does not bring is one too many.
TEST(BrastelNotes, WordsOfHeadingLinesAreFoundThroughTheLabelTheyStandIn) {
  FakeServices fake;
  ambtest::TempDir dir;
  Daemon daemon(dir, "llama_url=" + fake.url() + "\nembedding_model=fake-embed\n");
  const std::string changelog =
      "tidy (0.5.12-3) unstable; urgency=medium\n\n"
      "  * Rebuild against the new compiler.\n  * Drop an obsolete patch.\n\n"
      " -- Maren Oakley <maren@example.org>  Mon, 11 Nov 2024 10:00:00 +0800\n\n"
      "tidy (0.5.12-2) unstable; urgency=low\n\n"
      "  * Fix the manual page.\n\n"
      " -- Maren Oakley <maren@example.org>  Sat, 02 Mar 2024 09:30:00 +0100\n\n"
      "tidy (0.5.12-1) unstable; urgency=low\n\n"
      "  * New upstream release.\n\n"
      " -- Maren Oakley <maren@example.org>  Fri, 05 Jan 2023 18:00:00 +0100\n";
  const std::string manual =
      "NAME\n\n    frob - adjust the widget settings.\n\n"
      "Configuration\n\nThe settings live in one file per user. Each line holds a key and a value.\n\n"
      "Exit status\n\nZero on success, one on any failure.\n";
  ASSERT_EQ(daemon.post("/v1/documents", doc("changelog", changelog)).status, 201);
  ASSERT_EQ(daemon.post("/v1/documents", doc("manual", manual)).status, 201);
  std::vector<StoredChunkRow> rows = stored_chunks(dir, "changelog");
  // The fixture is what it should be: signature lines that stand in labels only.
  ASSERT_EQ(rows.size(), 4u) << [&] {
    std::string all;
    for (const auto& row : rows) all += "[" + row.section + "|" + row.text + "]\n";
    return all;
  }();
  EXPECT_NE(rows[1].section.find("-- Maren Oakley"), std::string::npos) << rows[1].section;
  EXPECT_EQ(rows[1].text.find("Oakley"), std::string::npos) << rows[1].text;

  const struct {
    std::string document;
    std::string word;
    size_t holding;  // chunks whose label or text holds the word
  } cases[] = {
      {"changelog", "Oakley", 3}, {"changelog", "maren", 3}, {"changelog", "2024", 2},
      {"changelog", "Sat", 1},    {"manual", "Configuration", 1}, {"manual", "Exit", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    std::set<int> holding;
    for (const StoredChunkRow& row : stored_chunks(dir, c.document)) {
      if (lower(row.section + "\n" + row.text).find(lower(c.word)) != std::string::npos) holding.insert(row.ordinal);
    }
    ASSERT_EQ(holding.size(), c.holding);
    const auto reply = daemon.post("/v1/search", "{\"query\":\"" + c.word + "\",\"retrieval_mode\":\"hybrid\",\"top_k\":" +
                                                     std::to_string(c.holding) + ",\"documents\":[\"" + c.document +
                                                     "\"]}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    std::set<int> found;
    const json::Value answer = body_of(reply.body);
    for (const json::Value& hit : answer.at("hits").as_array()) {
      found.insert(static_cast<int>(hit.at("ordinal").as_number()));
      // The hit shows what it was found by.
      EXPECT_NE(lower(hit.at("section").as_string() + "\n" + hit.at("text").as_string()).find(lower(c.word)),
                std::string::npos)
          << reply.body;
    }
    EXPECT_EQ(found, holding) << reply.body;
  }
}

// A database whose full-text index covers chunk text only, as earlier versions wrote it, has the
// index rebuilt once at start-up: the labels stored in it are searchable from then on.
TEST(BrastelNotes, AnEarlierDatabaseHasItsLabelsIndexedAtStartUp) {
  FakeServices fake;
  ambtest::TempDir dir;
  const std::string path = dir.file("brastel.sqlite3");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    std::vector<float> vector = fake.embed_text("Zero on success, one on any failure.");
    const std::string blob(reinterpret_cast<const char*>(vector.data()), vector.size() * sizeof(float));
    std::string hex;
    for (unsigned char b : blob) {
      static const char* const digits = "0123456789ABCDEF";
      hex += digits[b >> 4];
      hex += digits[b & 15];
    }
    const std::string script = std::string(kTextOnlyIndexLayout) + R"SQL(
      INSERT INTO documents(id) VALUES ('manual');
      INSERT INTO chunks(document_id, ordinal, text, section, embedding, dim, embedding_model)
        VALUES ('manual', 0, 'Zero on success, one on any failure.', 'Exit status', X')SQL" +
                               hex + "', " + std::to_string(vector.size()) + ", 'fake-embed');";
    ASSERT_EQ(sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  {
    Daemon daemon(dir, "llama_url=" + fake.url() + "\nembedding_model=fake-embed\n");
    const auto reply = daemon.post("/v1/search", R"({"query":"exit","retrieval_mode":"hybrid","top_k":1})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto hits = body_of(reply.body).at("hits").as_array();
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].at("section").as_string(), "Exit status");
    // Chunks written from now on are indexed with their labels, and removed with them.
    ASSERT_EQ(daemon.post("/v1/documents", doc("manual", "Configuration\n\nOne file per user.")).status, 201);
    EXPECT_EQ(daemon.post("/v1/search", R"({"query":"configuration exit","retrieval_mode":"hybrid","top_k":8})").body
                  .find("Exit status"),
              std::string::npos);
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // The rebuilt index agrees with the chunks it covers.
  EXPECT_EQ(sqlite3_exec(db, "INSERT INTO chunks_fts(chunks_fts, rank) VALUES('integrity-check', 1);", nullptr, nullptr,
                         nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'configuration';", -1,
                               &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 1);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

}  // namespace
}  // namespace brastel_test
