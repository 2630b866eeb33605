// The daemon end to end: the real binary, real sockets, a real SQLite file, and fake embedding and
// reranking servers.
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brastel/json/json.h"
#include "brastel/tests/daemon_process.h"
#include "brastel/tests/fake_services.h"
#include "testsupport/tempdir.h"
#include "testsupport/wait.h"

namespace json = brastel::json;
using namespace std::chrono_literals;

namespace {

// Each text is one short paragraph whose words are not shared by the others, so a query built from
// its words should point to it. Each is short enough to stay one chunk at chunk_chars=128.
const std::string kCats = "Cats sleep most of the day in warm places. They purr when they are content and calm.";
const std::string kRockets = "Rockets burn fuel to climb into orbit. Engines roar loudly during every launch sequence.";
const std::string kZebra = "A zebra stood quietly near the river bank. Nobody noticed the animal at all.";
const std::string kGarden = "Tomatoes ripen slowly in the garden. Basil grows well beside them in summer.";
const std::string kOcean = "Whales sing across the cold ocean. Their songs travel for many miles underwater.";
// Three paragraphs that do not fit one chunk at the test's sizes: three chunks.
const std::string kLong = kRockets + "\n\n" + kGarden + "\n\n" + kOcean;

// The extra fields such as owner, async or metadata go in first, then id and text are set, so
// those two override any same-named entries in extra.
std::string doc(const std::string& id, const std::string& text, json::Object extra = {}) {
  json::Value body(std::move(extra));
  body["id"] = id;
  body["text"] = text;
  return json::dump(body);
}

class DaemonTest : public ::testing::Test {
 protected:
  // The small chunk sizes make kLong split into three chunks, and embedding_batch=2 means such a
  // document cannot go into a single batch of two.
  std::string settings(bool reranker = true) {
    std::string lines = "llama_url=" + fake.url() +
                        "\nllama_api_key=secret\nchunk_chars=128\nchunk_max_chars=200\nchunk_overlap=20\n"
                        "embedding_batch=2\n";
    // The trailing slash on reranker_url is part of the setup; OutsideFailures shows the request
    // path still reported as /v1/rerank.
    if (reranker) lines += "reranker_enabled=true\nreranker_url=" + fake.url() + "/\nreranker_model=rr\n";
    return lines;
  }
  void start(bool reranker = true) {
    // Without the reset, the new daemon would be constructed before the old one is destroyed, so
    // two processes would briefly share the database in dir.
    daemon.reset();
    daemon = std::make_unique<brastel_test::Daemon>(dir, settings(reranker));
  }
  // Any method other than GET or POST is sent as DELETE. Every reply, including error replies,
  // must have the expected status and the JSON content type before its body is parsed.
  json::Value request(const std::string& method, const std::string& target, const std::string& body,
                      int expected_status) {
    const ambtest::HttpReply reply = method == "GET"    ? daemon->get(target)
                                     : method == "POST" ? daemon->post(target, body)
                                                        : daemon->del(target);
    EXPECT_EQ(reply.status, expected_status) << method << " " << target << " " << body << " -> " << reply.body;
    // A missing header compares as an empty string, so the expectation fails instead of at()
    // throwing.
    EXPECT_EQ(reply.headers.count("content-type") ? reply.headers.at("content-type") : "",
              "application/json; charset=utf-8");
    return json::parse(reply.body);
  }
  json::Value ingest(const std::string& body, int status = 201) { return request("POST", "/v1/documents", body, status); }
  json::Value search(const std::string& body, int status = 200) { return request("POST", "/v1/search", body, status); }
  json::Value status() { return request("GET", "/v1/status", "", 200); }
  // The ids keep the reply's order, so comparing vectors checks ranking, not just membership.
  std::vector<std::string> hit_ids(const json::Value& reply) {
    std::vector<std::string> ids;
    for (const json::Value& hit : reply.at("hits").as_array()) ids.push_back(hit.at("document_id").as_string());
    return ids;
  }
  // Polls every 5 ms for up to 20 s. On timeout it records a failure but still returns the last
  // job seen, so the caller's checks show the state it was stuck in.
  json::Value wait_job(const std::string& id, const std::string& state) {
    json::Value job;
    const bool reached = ambtest::WaitUntil(
        [&] {
          job = request("GET", "/v1/jobs/" + id, "", 200);
          return job.at("status").as_string() == state;
        },
        20s, 5ms);
    if (!reached) ADD_FAILURE() << id << " never became " << state << ": " << json::dump(job);
    return job;
  }

  // Members are destroyed in reverse order, so the daemon stops while dir and the fake services
  // still exist.
  brastel_test::FakeServices fake;
  ambtest::TempDir dir;
  std::unique_ptr<brastel_test::Daemon> daemon;
};

TEST_F(DaemonTest, WholeRoad) {
  fake.set_ignored_words({"zebra"});
  fake.set_chunked(true);
  start();

  // The expected strings list keys alphabetically, so these comparisons rely on the key order
  // json::dump produces.
  json::Value stored = ingest(doc("cats", kCats, {{"owner", "ann"}, {"metadata", json::Object{{"k", 1}}}}));
  EXPECT_EQ(json::dump(stored), "{\"chunks\":1,\"content_hash\":\"a20293a465e7014a\",\"document_id\":\"cats\","
                                "\"embedding_model\":\"embed\",\"ok\":true}");
  ingest(doc("zebra", kZebra, {{"owner", "bob"}}));
  // async makes the ingest answer 202 with a queued job instead of waiting for embedding.
  const json::Value accepted = ingest(doc("rockets", kLong, {{"owner", "bob"}, {"async", true}}), 202);
  const std::string job = accepted.at("job_id").as_string();
  EXPECT_EQ(json::dump(accepted), "{\"accepted\":true,\"document_id\":\"rockets\",\"embedding_model\":\"embed\","
                                  "\"job_id\":\"" + job + "\",\"status\":\"queued\"}");
  EXPECT_EQ(job.substr(0, 4), "job_");
  // Only the prefix and the trailing _1 are checked, so the expected reply is built from the
  // returned id.
  EXPECT_EQ(job.substr(job.size() - 2), "_1");
  const json::Value ready = wait_job(job, "ready");
  EXPECT_EQ(ready.at("percent").as_number(), 100);
  EXPECT_EQ(ready.at("chunks").as_number(), 3);
  EXPECT_EQ(ready.at("document_id").as_string(), "rockets");

  json::Value s = status();
  EXPECT_EQ(s.at("documents").as_number(), 3);
  // 5 = 1 chunk for cats + 1 for zebra + 3 for rockets.
  EXPECT_EQ(s.at("indexed_chunks").as_number(), 5);
  EXPECT_EQ(s.at("stored_chunks_for_model").as_number(), 5);
  EXPECT_EQ(s.at("dimension").as_number(), brastel_test::FakeServices::kDimensions);
  EXPECT_EQ(s.at("precise_available").as_bool(), true);
  EXPECT_EQ(s.at("active_jobs").as_number(), 0);
  // Every embedding and rerank request carried its key (the reranker has none).
  for (const std::string& auth : fake.authorizations()) {
    EXPECT_EQ(auth, "Bearer secret");
  }

  // Dense with filters.
  json::Value reply = search("{\"query\":\"cats purr content\",\"top_k\":1}");
  // top_k 1 limits the reply to the single best hit.
  ASSERT_EQ(hit_ids(reply), std::vector<std::string>{"cats"});
  const json::Value& hit = reply.at("hits").as_array()[0];
  EXPECT_TRUE(hit.at("chunk_id").is_string());
  EXPECT_EQ(hit.at("text").as_string(), kCats);
  reply = search("{\"query\":\"cats purr content\",\"owner\":\"bob\",\"top_k\":10}");
  // The owner filter removes cats, which was stored under a different owner.
  for (const std::string& id : hit_ids(reply)) EXPECT_NE(id, "cats");
  // The documents filter limits the search to the two listed ids, so each contributes its single
  // chunk even though the query matches neither.
  EXPECT_EQ(search("{\"query\":\"tomatoes\",\"documents\":[\"cats\",\"zebra\"],\"top_k\":10}").at("count").as_number(), 2);

  // Hybrid: the embedder ignores "zebra", the full-text index does not.
  reply = search("{\"query\":\"zebra\",\"retrieval_mode\":\"hybrid\",\"top_k\":1}");
  // With top_k 1, zebra can only come first if the full-text ranking, fused with dense, lifts it,
  // since its dense embedding ignores the word.
  EXPECT_EQ(hit_ids(reply), std::vector<std::string>{"zebra"});
  EXPECT_EQ(reply.at("retriever").as_string(), "hybrid-dense-bm25-rrf");

  // Precise: reranked by word overlap; the rerank request went to the base path with the model.
  reply = search("{\"query\":\"tomatoes basil garden\",\"retrieval_mode\":\"precise\",\"top_k\":2,\"owner\":\"bob\"}");
  EXPECT_EQ(reply.at("retriever").as_string(), "precise-dense-bm25-rerank");
  ASSERT_GE(reply.at("count").as_number(), 1);
  // The top hit is the middle chunk of the rockets document, so text holds the chunk, not the
  // whole document.
  EXPECT_EQ(reply.at("hits").as_array()[0].at("text").as_string(), kGarden);
  ASSERT_FALSE(fake.rerank_requests().empty());
  EXPECT_EQ(fake.rerank_requests().back().at("model").as_string(), "rr");

  // Delete, then gone from every mode.
  EXPECT_EQ(json::dump(request("DELETE", "/v1/documents/zebra", "", 200)), "{\"document_id\":\"zebra\",\"ok\":true}");
  // A second delete of the same id gets a 404 with a detail message.
  EXPECT_EQ(request("DELETE", "/v1/documents/zebra", "", 404).at("detail").as_string(), "Document not found");
  for (const char* mode : {"dense", "hybrid", "precise"}) {
    reply = search(std::string("{\"query\":\"zebra river bank\",\"top_k\":10,\"retrieval_mode\":\"") + mode + "\"}");
    // Each mode is checked because each reads a different index, and each must have dropped the
    // document.
    for (const std::string& id : hit_ids(reply)) EXPECT_NE(id, "zebra") << mode;
  }
  // 4 is the earlier 5 minus zebra's single chunk.
  EXPECT_EQ(status().at("indexed_chunks").as_number(), 4);

  // Restart on the same database: documents, counts and results survive.
  const std::string before = daemon->post("/v1/search", "{\"query\":\"rockets orbit\",\"retrieval_mode\":\"hybrid\"}").body;
  // The new daemon reuses dir and so the same database, this time without a reranker. The hybrid
  // reply is then compared byte for byte, which requires identical scores and ordering.
  start(false);
  s = status();
  EXPECT_EQ(s.at("documents").as_number(), 2);
  EXPECT_EQ(s.at("indexed_chunks").as_number(), 4);
  EXPECT_EQ(daemon->post("/v1/search", "{\"query\":\"rockets orbit\",\"retrieval_mode\":\"hybrid\"}").body, before);
  // Without a reranker precise is refused before anything is embedded.
  const std::size_t embeds = fake.embedding_requests();
  EXPECT_EQ(search("{\"query\":\"x\",\"retrieval_mode\":\"precise\"}", 503).at("detail").as_string(),
            "precise retrieval requested but reranker is disabled");
  // An unchanged request count shows the 503 came before the query was embedded.
  EXPECT_EQ(fake.embedding_requests(), embeds);
}

TEST_F(DaemonTest, JobsUnderAHeldEmbedder) {
  start();
  ingest(doc("cats", kCats));
  fake.close_gate("Rockets");  // holds the jobs' batches; query embeddings pass
  const std::string& text = kLong;
  const std::string job1 = ingest(doc("one", text, {{"async", true}}), 202).at("job_id").as_string();
  const std::string job2 = ingest(doc("two", text, {{"async", true}}), 202).at("job_id").as_string();
  // Waiting until one batch is held ensures job1 has reached embedding before its state is read.
  ASSERT_TRUE(fake.wait_held(1, 10s));
  const json::Value j1 = request("GET", "/v1/jobs/" + job1, "", 200);
  EXPECT_EQ(j1.at("status").as_string(), "embedding");
  // total counts the document's three chunks, and done is still 0 because no batch has finished.
  EXPECT_EQ(j1.at("done").as_number(), 0);
  EXPECT_EQ(j1.at("total").as_number(), 3);
  EXPECT_EQ(request("GET", "/v1/jobs/" + job2, "", 200).at("status").as_string(), "queued");
  json::Value s = status();
  EXPECT_EQ(s.at("active_jobs").as_number(), 2);
  EXPECT_EQ(s.at("queued_jobs").as_number(), 1);

  // Searches are answered while the ingest waits, and so is a delete of another document; a
  // delete of the document being ingested waits for it.
  EXPECT_EQ(hit_ids(search("{\"query\":\"cats purr\",\"top_k\":1}")), std::vector<std::string>{"cats"});
  // Runs on its own thread because this delete targets the document still being ingested and
  // should block until it is stored.
  auto deletion = std::async(std::launch::async, [this] { return daemon->del("/v1/documents/one").status; });
  // A delete of another document completes while the gate is closed.
  EXPECT_EQ(daemon->del("/v1/documents/cats").status, 200);
  // Still waiting after 100 ms shows the delete of "one" is blocked behind its ingest.
  EXPECT_EQ(deletion.wait_for(100ms), std::future_status::timeout);

  fake.open_gate();
  // 200 means the delete ran after "one" was stored and found it.
  EXPECT_EQ(deletion.get(), 200);
  EXPECT_EQ(wait_job(job1, "ready").at("chunks").as_number(), 3);
  EXPECT_EQ(wait_job(job2, "ready").at("chunks").as_number(), 3);
  s = status();
  EXPECT_EQ(s.at("active_jobs").as_number(), 0);
  EXPECT_EQ(s.at("documents").as_number(), 1);  // two: one was deleted once stored
}

TEST_F(DaemonTest, OutsideFailures) {
  start();
  ingest(doc("cats", kCats));
  fake.set_embedding_status(503, "busy");
  const std::string message = "llama-server /v1/embeddings returned HTTP 503: busy";
  // A synchronous ingest reports the upstream status and body as a 502 detail.
  EXPECT_EQ(ingest(doc("rockets", kRockets), 502).at("detail").as_string(), message);
  const std::string job = ingest(doc("rockets", kRockets, {{"async", true}}), 202).at("job_id").as_string();
  const json::Value failed = wait_job(job, "failed");
  EXPECT_EQ(failed.at("error").as_string(), message);
  // No batch succeeded, so the failed job stays at 0 percent.
  EXPECT_EQ(failed.at("percent").as_number(), 0);
  // Search needs a query embedding too, so it fails with the same message.
  EXPECT_EQ(search("{\"query\":\"cats\"}", 502).at("detail").as_string(), message);
  fake.set_embedding_status(0);

  fake.set_embed_fault(brastel_test::EmbedFault::duplicate_index);
  // A response with a duplicated index is reported as having a missing index.
  EXPECT_EQ(ingest(doc("rockets", kLong), 502).at("detail").as_string(),
            "llama-server embedding response has missing index");
  fake.set_embed_fault(brastel_test::EmbedFault::none);
  json::Value s = status();
  // The failed ingests stored nothing, not even partial chunks, so only cats and its one chunk
  // remain.
  EXPECT_EQ(s.at("documents").as_number(), 1);
  EXPECT_EQ(s.at("indexed_chunks").as_number(), 1);

  fake.set_rerank_status(500, "rerank down");
  // Reranker errors reach the client wrapped in the "precise reranker failed:" prefix.
  EXPECT_EQ(search("{\"query\":\"cats\",\"retrieval_mode\":\"precise\"}", 502).at("detail").as_string(),
            "precise reranker failed: reranker /v1/rerank returned HTTP 500: rerank down");
  fake.set_rerank_status(0);
  fake.set_rerank_fault(brastel_test::RerankFault::out_of_range);
  // A bad document index from the reranker is reported through the same prefix as an HTTP failure.
  EXPECT_EQ(search("{\"query\":\"cats\",\"retrieval_mode\":\"precise\"}", 502).at("detail").as_string(),
            "precise reranker failed: Reranker returned out-of-range document index");
}

}  // namespace
