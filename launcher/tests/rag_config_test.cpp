/*
 * Checks how Services::ensureRAGConfig creates brastel.conf from the bundled template and
 * completes it on later calls. The first call fills each database placeholder with the fixture's
 * database path. Each later call appends any missing default keys and comment rows under a
 * heading. Every case writes a config with writeAlways, runs ensureRAGConfig and compares the file
 * byte for byte. A backup of the text as it was before completion is expected only when something
 * is added, and only the first time.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "launcher/platform/launcher_error.h"
#include "launcher/tests/launcher_fixture.h"

namespace ambtest {
namespace {

// The first line of the bundled template; a file starting with it is one the launcher completes.
const std::string kMarker = "# Embeddings: configure your llama.cpp/OpenAI-compatible endpoint and model.";
const std::string kHeading = "# Additional BRASTEL settings (automatically documented; existing values preserved)";
// Every default key with the value 1, so a file that holds them all lacks none, and the values are
// kept as written.
const std::string kAllDefaults =
    "chunk_chars=1\nchunk_max_chars=1\nchunk_overlap=1\nembedding_batch=1\ndefault_top_k=1\nmax_top_k=1\n"
    "hybrid_dense_k=1\nhybrid_bm25_k=1\nhybrid_rrf_k=1\nreranker_max_bytes=1\nmax_request_bytes=1\n";
// Comment rows with empty values; the key name alone in a comment counts as documented.
const std::string kAllComments =
    "# llama_api_key=\n# reranker_url=\n# reranker_model=\n# reranker_api_key=\n";
// What a completion adds when the file has none of the keys or comment rows.
const std::string kFullAddition =
    "chunk_chars=1800\nchunk_max_chars=2800\nchunk_overlap=200\nembedding_batch=32\ndefault_top_k=8\n"
    "max_top_k=64\nhybrid_dense_k=96\nhybrid_bm25_k=32\nhybrid_rrf_k=60\nreranker_max_bytes=0\n"
    "max_request_bytes=134217728\n# llama_api_key=your-secret-key\n# reranker_url=http://127.0.0.1:8080\n"
    "# reranker_model=reranker\n# reranker_api_key=your-secret-key\n";

class LauncherRagConfig : public ::testing::Test {
 protected:
  // Creates the folders so that the config file can be written before each test.
  void SetUp() override { f.services().prepareDirectories(); }
  std::string db() const { return f.data() + "/rag/brastel.sqlite3"; }
  std::string conf() const { return f.config("brastel.conf"); }
  std::string backup() const { return f.config("brastel.conf.before-full-config.bak"); }
  LauncherFixture f;
};

TEST_F(LauncherRagConfig, CreatedFromTheTemplateAndCompletedOnlyNextTime) {
  // The placeholder appears twice to show that each occurrence is replaced.
  f.writeTemplate(kMarker + "\nllama_url=http://127.0.0.1:9\ndb_path=__AMB_RAG_DB_PATH__\n# again __AMB_RAG_DB_PATH__\n");
  f.services().ensureRAGConfig();
  const std::string created = kMarker + "\nllama_url=http://127.0.0.1:9\ndb_path=" + db() + "\n# again " + db() + "\n";
  EXPECT_EQ(read_file(conf()), created);
  // The first call only creates the file, readable by its owner alone, with no backup.
  EXPECT_EQ(modeOf(conf()), 0600u);
  EXPECT_FALSE(std::filesystem::exists(backup()));

  f.services().ensureRAGConfig();
  // The created file has no extra keys, so the second call appends a blank line, the heading and
  // the full addition, and backs up the text as created.
  EXPECT_EQ(read_file(conf()), created + "\n" + kHeading + "\n" + kFullAddition);
  EXPECT_EQ(read_file(backup()), created);
  EXPECT_EQ(modeOf(backup()), 0600u);

  // Complete now: nothing changes any more.
  std::string done = read_file(conf());
  f.services().ensureRAGConfig();
  EXPECT_EQ(read_file(conf()), done);
}

TEST_F(LauncherRagConfig, TemplateWithoutPlaceholderIsCodeEight) {
  f.writeTemplate(kMarker + "\ndb_path=/somewhere\n");
  try {
    f.services().ensureRAGConfig();
    // Reached only when no LauncherError is thrown.
    FAIL();
  } catch (const amb::LauncherError& e) {
    EXPECT_EQ(e.code(), 8);
    EXPECT_STREQ(e.what(), "Invalid bundled RAG config template");
  }
  // A bad template leaves no config behind.
  EXPECT_FALSE(std::filesystem::exists(conf()));
}

TEST_F(LauncherRagConfig, CompletionCases) {
  struct Case {
    const char* name;
    std::string before;
    std::string added;  // empty: the file stays as it was and no backup is made
  };
  // The first three cases show files left alone: no marker, and no database line naming the
  // fixture's database (a line ending in CRLF does not count). In the fifth case the file lacks a
  // final line feed, so one is added before the usual blank line, and hybrid_rrf_k is left out
  // because it is already present.
  const Case cases[] = {
      {"user file without marker", "llama_url=x\ndb_path = " + db() + "\n", ""},
      {"user file naming another database", "db_path=/elsewhere.sqlite3\n", ""},
      {"user file with CRLF database line", "db_path=" + db() + "\r\n", ""},
      {"database line marks it", "  db_path=" + db() + "\t\n" + kAllDefaults + kAllComments, ""},
      {"db alias marks it, no final line feed", "db=" + db() + "\n" + kAllComments + "hybrid_rrf_k=1",
       "\n\n" + kHeading +
           "\nchunk_chars=1800\nchunk_max_chars=2800\nchunk_overlap=200\nembedding_batch=32\ndefault_top_k=8\n"
           "max_top_k=64\nhybrid_dense_k=96\nhybrid_bm25_k=32\nreranker_max_bytes=0\nmax_request_bytes=134217728\n"},
      {"one default and one comment missing",
       kMarker + "\n" + "chunk_chars=1\nchunk_max_chars=1\nchunk_overlap=1\nembedding_batch=1\ndefault_top_k=1\n"
                        "max_top_k=1\nhybrid_dense_k=1\nhybrid_bm25_k=1\nreranker_max_bytes=1\nmax_request_bytes=1\n"
                        "llama_api_key=\n# reranker_model=\nreranker_api_key=k\n",
       "\n" + kHeading + "\nhybrid_rrf_k=60\n# reranker_url=http://127.0.0.1:8080\n"},
      {"key only in a comment is still missing, a commented example counts as documented",
       kMarker + "\n# chunk_chars=5\n" + kAllDefaults.substr(kAllDefaults.find('\n') + 1) + kAllComments,
       "\n" + kHeading + "\nchunk_chars=1800\n"},
      {"keys compare exactly and around blanks", kMarker + "\n CHUNK_CHARS = 1\n ; chunk_max_chars=1\n" + kAllComments +
                                                     kAllDefaults.substr(kAllDefaults.find("chunk_overlap")),
       "\n" + kHeading + "\nchunk_chars=1800\nchunk_max_chars=2800\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The backup is removed for each case, so the existence check sees only what this case
    // produced.
    std::filesystem::remove(backup());
    f.services().writeAlways(conf(), c.before);
    f.services().ensureRAGConfig();
    EXPECT_EQ(read_file(conf()), c.before + c.added);
    EXPECT_EQ(std::filesystem::exists(backup()), !c.added.empty());
    if (!c.added.empty()) {
      EXPECT_EQ(read_file(backup()), c.before);
    }
  }
}

// Shows that the backup keeps the text from before the first completion, and that each later
// completion adds its own heading.
TEST_F(LauncherRagConfig, BackupIsMadeOnceAndHeadingsRepeat) {
  const std::string first = kMarker + "\n" + kAllDefaults;
  f.services().writeAlways(conf(), first);
  f.services().ensureRAGConfig();
  std::string completed = read_file(conf());
  // The user removes a comment row: the next completion adds it under a second heading and
  // leaves the first backup alone.
  std::string edited = completed;
  edited.erase(edited.find("# reranker_model=reranker\n"), std::string("# reranker_model=reranker\n").size());
  f.services().writeAlways(conf(), edited);
  f.services().ensureRAGConfig();
  // Only the removed row comes back, under a second heading.
  EXPECT_EQ(read_file(conf()), edited + "\n" + kHeading + "\n# reranker_model=reranker\n");
  EXPECT_EQ(read_file(backup()), first);
}

}  // namespace
}  // namespace ambtest
