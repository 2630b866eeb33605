// Short notes against the real daemon: every line a note holds is stored in some chunk and can be
// found, while an ordinary document is stored in exactly the chunks it always had.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "brastel/json/json.h"
#include "brastel/tests/daemon_process.h"
#include "brastel/tests/e2e_helpers.h"
#include "brastel/tests/fake_services.h"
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

}  // namespace
}  // namespace brastel_test
