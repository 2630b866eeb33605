// What the daemon makes of what the outside servers answer: their error bodies reach the client
// as valid UTF-8, and vectors of another dimension than the index are their failure, not the
// daemon's.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "brastel/chunker.h"
#include "brastel/json/utf8.h"
#include "brastel/store.h"
#include "brastel/tests/daemon_process.h"
#include "brastel/tests/e2e_helpers.h"
#include "brastel/tests/fake_services.h"
#include "brastel/tests/scripted_http_server.h"
#include "testsupport/tempdir.h"
#include "testsupport/wait.h"

using namespace std::chrono_literals;

namespace brastel_test {
namespace {

bool is_utf8(const std::string& text) { return brastel::json::valid_utf8(text) == text; }

TEST(BrastelOutsideText, ServiceErrorBodiesReachTheClientAsUtf8) {
  FakeServices fake;
  ambtest::TempDir dir;
  Daemon daemon(dir, fake_services_settings(fake));
  ASSERT_EQ(daemon.post("/v1/documents", doc("kept", "Rivers carry sediment to the sea.")).status, 201);

  const std::string x1023(1023, 'x');
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string body;      // the outside server's error body
    std::string expected;  // what of it the detail carries
  };
  const Case cases[] = {
      {x1023 + "\xC3\xA9", x1023},               // the 1024-byte cut falls inside "é"
      {"busy \xFF\xFE now", "busy " + fffd + fffd + " now"},  // bytes that are no UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(c.body.size() - 8));
    fake.set_embedding_status(503, c.body);
    const std::string detail = "llama-server /v1/embeddings returned HTTP 503: " + c.expected;
    for (const auto& reply : {daemon.post("/v1/documents", doc("new", "Clouds drift over the hills.")),
                              daemon.post("/v1/search", R"({"query":"rivers"})")}) {
      EXPECT_EQ(reply.status, 502);
      ASSERT_TRUE(is_utf8(reply.body));
      EXPECT_EQ(body_of(reply.body).at("detail").as_string(), detail);
    }
    const std::string job =
        body_of(daemon.post("/v1/documents", doc("new", "Clouds drift.", true)).body).at("job_id").as_string();
    ambtest::HttpReply job_reply;
    ASSERT_TRUE(ambtest::WaitUntil(
        [&] {
          job_reply = daemon.get("/v1/jobs/" + job);
          return job_reply.body.find("\"failed\"") != std::string::npos;
        },
        30s));
    ASSERT_TRUE(is_utf8(job_reply.body));
    EXPECT_EQ(body_of(job_reply.body).at("error").as_string(), detail);
    fake.set_embedding_status(0);

    fake.set_rerank_status(500, c.body);
    const auto precise = daemon.post("/v1/search", R"({"query":"rivers","retrieval_mode":"precise"})");
    EXPECT_EQ(precise.status, 502);
    ASSERT_TRUE(is_utf8(precise.body));
    EXPECT_EQ(body_of(precise.body).at("detail").as_string(),
              "precise reranker failed: reranker /v1/rerank returned HTTP 500: " + c.expected);
    fake.set_rerank_status(0);
  }
}

TEST(BrastelOutsideText, VectorsOfAnotherDimensionAreTheEmbeddingServersFailure) {
  FakeServices fake;
  ambtest::TempDir dir;
  Daemon daemon(dir, fake_services_settings(fake));
  ASSERT_EQ(daemon.post("/v1/documents", doc("kept", "Rivers carry sediment to the sea.")).status, 201);

  fake.set_embed_fault(EmbedFault::half_dimension);
  const std::string detail = "llama-server returned embeddings of dimension 8, but the index holds embeddings of "
                             "dimension 16";
  for (const auto& reply : {daemon.post("/v1/documents", doc("new", "Clouds drift over the hills.")),
                            daemon.post("/v1/search", R"({"query":"rivers"})"),
                            daemon.post("/v1/search", R"({"query":"rivers","retrieval_mode":"hybrid"})")}) {
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(body_of(reply.body).at("detail").as_string(), detail);
  }
  // Nothing of the refused document was stored.
  const auto status = body_of(daemon.get("/v1/status").body);
  EXPECT_EQ(status.at("documents").as_number(), 1);
  EXPECT_EQ(status.at("stored_chunks_for_model").as_number(), 1);
  EXPECT_EQ(status.at("dimension").as_number(), 16);

  fake.set_embed_fault(EmbedFault::none);
  EXPECT_EQ(daemon.post("/v1/documents", doc("new", "Clouds drift over the hills.")).status, 201);
  EXPECT_EQ(daemon.post("/v1/search", R"({"query":"rivers"})").status, 200);
}

TEST(BrastelOutsideText, StoredTextThatIsNotUtf8ReachesTheRerankerAsUtf8) {
  // A database written by an earlier version, before strings were checked, may hold such chunks.
  FakeServices fake;
  ambtest::TempDir dir;
  const std::string bad_text = "Cats purr softly \xE2\x82 in the \xFF sun.";
  const std::string fffd = "\xEF\xBF\xBD";
  {
    brastel::Store store(dir.file("brastel.sqlite3"));
    brastel::PersistChunk chunk;
    chunk.text = bad_text;
    chunk.embedding = fake.embed_text(bad_text);
    chunk.embedding_model = "m";
    store.replace_document(brastel::DocumentRecord{"old", "", "old", "old", "0", "{}"}, {chunk});
  }
  Daemon daemon(dir, fake_services_settings(fake));
  ASSERT_EQ(daemon.post("/v1/documents", doc("new", "Dogs bark at the cats in the yard.")).status, 201);

  const auto reply = daemon.post("/v1/search", R"({"query":"cats purr","retrieval_mode":"precise"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  ASSERT_TRUE(is_utf8(reply.body));
  const auto hits = body_of(reply.body).at("hits").as_array();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].at("document_id").as_string(), "old");  // the reranker read its words
  EXPECT_EQ(hits[0].at("text").as_string(), "Cats purr softly " + fffd + fffd + " in the " + fffd + " sun.");
  const auto requests = fake.rerank_requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto documents = requests[0].at("documents").as_array();
  EXPECT_NE(std::find_if(documents.begin(), documents.end(),
                         [&](const auto& d) { return d.as_string() == hits[0].at("text").as_string(); }),
            documents.end());
}

TEST(BrastelOutsideText, TheRerankersFailuresNameTheReranker) {
  FakeServices fake;
  ScriptedHttpServer garbled("not an HTTP reply");
  ambtest::TempDir dir;
  Daemon daemon(dir, "llama_url=" + fake.url() + "\nembedding_model=m\nreranker_enabled=true\nreranker_url=http://"
                     "127.0.0.1:" + std::to_string(garbled.port()) + "\nreranker_model=r");
  ASSERT_EQ(daemon.post("/v1/documents", doc("kept", "Rivers carry sediment to the sea.")).status, 201);
  const auto reply = daemon.post("/v1/search", R"({"query":"rivers","retrieval_mode":"precise"})");
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(body_of(reply.body).at("detail").as_string(),
            "precise reranker failed: Malformed reranker HTTP response");
}

// A large model's vectors: a batch of 32 in 4096 dimensions is a reply of some 2.8 MB. Replies to
// 32 ingests, all being read at once, hold about 90 MB, which fits the 128 MiB that replies may
// hold together; a reply's buffer must not cost much more than its bytes, with a declared length
// or without one.
TEST(BrastelOutsideReplies, LargeModelRepliesToManyIngestsAtOnceFitTheirBudget) {
  constexpr int kIngests = 32;
  ASSERT_EQ(brastel::Chunker(brastel::ChunkerConfig{}).split(document_of_32_chunks(0)).size(), 32u);
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "Content-Length");
    FakeServices fake;
    fake.set_extra_dimensions(4096 - FakeServices::kDimensions);
    fake.set_chunked(chunked, 16384);
    ambtest::TempDir dir;
    Daemon daemon(dir, "llama_url=" + fake.url() + "\nembedding_model=m");
    // Each reply is held in full by the daemon until all 32 are.
    fake.meet_before_last_byte(kIngests);
    std::vector<std::future<ambtest::HttpReply>> ingests;
    for (int n = 0; n < kIngests; ++n) {
      ingests.push_back(std::async(std::launch::async, [&daemon, n] {
        return daemon.post("/v1/documents", doc("doc" + std::to_string(n), document_of_32_chunks(n)));
      }));
    }
    for (auto& ingest : ingests) {
      const ambtest::HttpReply reply = ingest.get();
      EXPECT_EQ(reply.status, 201) << reply.body;
    }
    const auto status = body_of(daemon.get("/v1/status").body);
    EXPECT_EQ(status.at("documents").as_number(), kIngests);
    EXPECT_EQ(status.at("indexed_chunks").as_number(), kIngests * 32);
    EXPECT_EQ(status.at("dimension").as_number(), 4096);
  }
}

}  // namespace
}  // namespace brastel_test
