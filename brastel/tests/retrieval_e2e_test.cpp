// The real daemon with a real database against the fake outside services: ingest, search in every
// mode, delete, restart, and what the caller sees when an outside service fails.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "brastel/chunker.h"
#include "brastel/tests/daemon_process.h"
#include "brastel/tests/e2e_helpers.h"
#include "brastel/tests/fake_services.h"
#include "testsupport/tempdir.h"
#include "testsupport/wait.h"

using namespace std::chrono_literals;

namespace brastel_test {
namespace {

namespace json = brastel::json;

const char* const kWhales =
    "Whales are large marine mammals. Blue whales are the largest animals on Earth.\n\n"
    "Humpback whales sing long songs in the ocean. Orcas hunt in pods along the coast.\n\n"
    "Whale watching tours leave the harbor every morning in summer.";
const char* const kCats =
    "Cats are small domestic animals. A cat sleeps for most of the day.\n\n"
    "Kittens play with yarn and chase shadows across the kitchen floor.";
const char* const kRecipes =
    "An apple pie needs apples, sugar, butter and flour. Bake the pie until golden.\n\n"
    "A simple soup uses carrots, onions and a little salt.\n\n"
    "The zanzibar spice blend adds warmth to the stew.";

std::string settings(const FakeServices& fake, bool reranker) {
  std::string s = "llama_url=" + fake.url() +
                  "/\nembedding_model=fake-embed\nllama_api_key=lk\n"
                  "chunk_chars=128\nchunk_max_chars=200\nchunk_overlap=20\nembedding_batch=2\n"
                  "hybrid_dense_k=2\nhybrid_bm25_k=8\n";
  if (reranker) s += "reranker_enabled=true\nreranker_url=" + fake.url() + "\nreranker_model=rr\n";
  return s;
}

std::vector<brastel::ChunkInput> chunks_of(const std::string& text) {
  return brastel::Chunker(brastel::ChunkerConfig{128, 200, 20}).split(text);
}

std::string doc_body(const std::string& id, const std::string& text, const std::string& owner, bool async = false) {
  json::Value body;
  body["id"] = id;
  body["text"] = text;
  body["owner"] = owner;
  body["metadata"]["topic"] = id;
  if (async) body["async"] = true;
  return json::dump(body);
}

std::string search_body(const std::string& query, const std::string& mode, int top_k = 8,
                        const std::string& owner = "", const std::vector<std::string>& documents = {}) {
  json::Value body;
  body["query"] = query;
  body["retrieval_mode"] = mode;
  body["top_k"] = top_k;
  if (!owner.empty()) body["owner"] = owner;
  if (!documents.empty()) {
    json::Array ids;
    for (const auto& d : documents) ids.emplace_back(d);
    body["documents"] = std::move(ids);
  }
  return json::dump(body);
}

// The search reply's hits, checked for shape on the way.
json::Array search(Daemon& daemon, const std::string& body) {
  const auto reply = daemon.post("/v1/search", body);
  EXPECT_EQ(reply.status, 200) << reply.body;
  if (reply.status != 200) return {};
  const auto parsed = body_of(reply.body);
  const auto& hits = parsed.at("hits").as_array();
  EXPECT_EQ(parsed.at("count").as_number(), static_cast<double>(hits.size()));
  for (const auto& hit : hits) {
    EXPECT_TRUE(hit.at("chunk_id").is_string());
    EXPECT_FALSE(hit.at("text").as_string().empty());
  }
  return hits;
}

std::set<std::string> documents_of(const json::Array& hits) {
  std::set<std::string> docs;
  for (const auto& h : hits) docs.insert(h.at("document_id").as_string());
  return docs;
}

json::Value wait_for_job(Daemon& daemon, const std::string& job_id, const std::string& status) {
  json::Value last;
  ambtest::WaitUntil(
      [&] {
        const auto reply = daemon.get("/v1/jobs/" + job_id);
        if (reply.status != 200) return false;
        last = body_of(reply.body);
        return last.at("status").as_string() == status;
      },
      20s);
  return last;
}

TEST(BrastelEndToEnd, IngestSearchAndDelete) {
  FakeServices fake;
  fake.set_ignored_words({"zanzibar"});  // only the full-text index can find this word
  ambtest::TempDir dir;
  Daemon daemon(dir, settings(fake, true));

  // Synchronous ingest.
  auto reply = daemon.post("/v1/documents", doc_body("whales", kWhales, "alice"));
  ASSERT_EQ(reply.status, 201) << reply.body;
  const size_t whale_chunks = chunks_of(kWhales).size();
  EXPECT_EQ(reply.body, "{\"chunks\":" + std::to_string(whale_chunks) +
                            ",\"content_hash\":\"" + fnv1a_hex(kWhales) +
                            "\",\"document_id\":\"whales\",\"embedding_model\":\"fake-embed\",\"ok\":true}");

  // Background ingest, polled to the end.
  reply = daemon.post("/v1/documents", doc_body("cats", kCats, "bob", true));
  ASSERT_EQ(reply.status, 202) << reply.body;
  const auto accepted = body_of(reply.body);
  EXPECT_EQ(accepted.at("status").as_string(), "queued");
  EXPECT_EQ(accepted.at("document_id").as_string(), "cats");
  const std::string job_id = accepted.at("job_id").as_string();
  const auto job = wait_for_job(daemon, job_id, "ready");
  const auto cat_chunks = static_cast<double>(chunks_of(kCats).size());
  EXPECT_EQ(job.at("status").as_string(), "ready");
  EXPECT_EQ(job.at("percent").as_number(), 100);
  EXPECT_EQ(job.at("chunks").as_number(), cat_chunks);
  EXPECT_EQ(job.at("done").as_number(), cat_chunks);
  EXPECT_EQ(job.at("total").as_number(), cat_chunks);
  EXPECT_EQ(job.find("error"), nullptr);

  ASSERT_EQ(daemon.post("/v1/documents", doc_body("recipes", kRecipes, "alice")).status, 201);
  const size_t total_chunks = whale_chunks + chunks_of(kCats).size() + chunks_of(kRecipes).size();

  const auto status = body_of(daemon.get("/v1/status").body);
  EXPECT_EQ(status.at("documents").as_number(), 3);
  EXPECT_EQ(status.at("stored_chunks_for_model").as_number(), static_cast<double>(total_chunks));
  EXPECT_EQ(status.at("indexed_chunks").as_number(), static_cast<double>(total_chunks));
  EXPECT_EQ(status.at("dimension").as_number(), static_cast<double>(FakeServices::kDimensions));
  EXPECT_EQ(status.at("active_jobs").as_number(), 0);
  EXPECT_EQ(status.at("retrieval_modes").as_string(), "dense,hybrid,precise");

  // Dense: every score is the cosine of the fake's vectors, best first, top_k respected.
  const std::string query = "whale songs in the ocean";
  auto hits = search(daemon, search_body(query, "dense", 3));
  ASSERT_EQ(hits.size(), 3u);
  float best = 2.0f;
  for (const auto& hit : hits) {
    const float score = static_cast<float>(hit.at("score").as_number());
    EXPECT_EQ(score, expected_score(fake, query, hit.at("text").as_string()));
    EXPECT_LE(score, best);
    best = score;
  }
  float top_expected = -2.0f;
  for (const char* text : {kWhales, kCats, kRecipes}) {
    for (const auto& c : chunks_of(text)) top_expected = std::max(top_expected, expected_score(fake, query, c.text));
  }
  EXPECT_EQ(static_cast<float>(hits[0].at("score").as_number()), top_expected);

  // Filters, in every mode.
  for (const char* mode : {"dense", "hybrid", "precise"}) {
    EXPECT_EQ(documents_of(search(daemon, search_body("animals", mode, 8, "bob"))), std::set<std::string>{"cats"})
        << mode;
    EXPECT_EQ(documents_of(search(daemon, search_body("animals", mode, 8, "", {"recipes", "nope"}))),
              std::set<std::string>{"recipes"})
        << mode;
    EXPECT_EQ(documents_of(search(daemon, search_body("animals", mode, 8, "alice", {"cats"}))), std::set<std::string>{})
        << mode;
  }

  // Hybrid finds what only the full-text index knows about.
  hits = search(daemon, search_body("zanzibar", "hybrid"));
  EXPECT_TRUE(std::any_of(hits.begin(), hits.end(), [](const json::Value& h) {
    return h.at("text").as_string().find("zanzibar") != std::string::npos;
  }));

  // Precise: the reranker's word overlap decides the order.
  const auto precise = daemon.post("/v1/search", search_body("apple pie", "precise", 2));
  ASSERT_EQ(precise.status, 200) << precise.body;
  const auto precise_body = body_of(precise.body);
  EXPECT_EQ(precise_body.at("retriever").as_string(), "precise-dense-bm25-rerank");
  hits = precise_body.at("hits").as_array();
  ASSERT_FALSE(hits.empty());
  EXPECT_NE(hits[0].at("text").as_string().find("apple pie"), std::string::npos);
  EXPECT_EQ(static_cast<float>(hits[0].at("score").as_number()), static_cast<float>(2.0 / 3.0));
  EXPECT_EQ(hits[0].at("name").as_string(), "recipes");
  const auto rerank_request = fake.rerank_requests().back();
  EXPECT_EQ(rerank_request.at("top_n").as_number(), 2);
  EXPECT_EQ(rerank_request.at("query").as_string(), "apple pie");
  EXPECT_EQ(rerank_request.at("model").as_string(), "rr");
  const auto authorizations = fake.authorizations();
  EXPECT_NE(std::find(authorizations.begin(), authorizations.end(), "Bearer lk"), authorizations.end());

  // Delete, then the document is gone from every mode.
  reply = daemon.del("/v1/documents/cats");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"document_id\":\"cats\",\"ok\":true}");
  reply = daemon.del("/v1/documents/cats");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, "{\"detail\":\"Document not found\",\"error\":\"not_found\"}");
  for (const char* mode : {"dense", "hybrid", "precise"}) {
    EXPECT_EQ(documents_of(search(daemon, search_body("cats kittens yarn", mode, 64))).count("cats"), 0u) << mode;
  }
  const auto after = body_of(daemon.get("/v1/status").body);
  EXPECT_EQ(after.at("documents").as_number(), 2);
  EXPECT_EQ(after.at("indexed_chunks").as_number(), static_cast<double>(total_chunks - chunks_of(kCats).size()));
}

TEST(BrastelEndToEnd, RestartKeepsDocumentsAndResults) {
  FakeServices fake;
  ambtest::TempDir dir;
  std::vector<std::string> before;
  std::string status_before;
  {
    Daemon daemon(dir, settings(fake, false));
    ASSERT_EQ(daemon.post("/v1/documents", doc_body("whales", kWhales, "alice")).status, 201);
    ASSERT_EQ(daemon.post("/v1/documents", doc_body("cats", kCats, "bob")).status, 201);
    for (const char* mode : {"dense", "hybrid"}) {
      before.push_back(daemon.post("/v1/search", search_body("whales and cats", mode, 5)).body);
    }
    status_before = daemon.get("/v1/status").body;
    daemon.process().signal(SIGTERM);
    ASSERT_TRUE(daemon.process().wait(10s).has_value());
  }
  Daemon again(dir, settings(fake, false));
  EXPECT_EQ(again.get("/v1/status").body, status_before);
  size_t i = 0;
  for (const char* mode : {"dense", "hybrid"}) {
    EXPECT_EQ(again.post("/v1/search", search_body("whales and cats", mode, 5)).body, before[i++]) << mode;
  }
  // Without a reranker, precise is refused before anything is embedded.
  const size_t embeds = fake.embedding_requests();
  const auto reply = again.post("/v1/search", search_body("whales", "precise"));
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body,
            "{\"detail\":\"precise retrieval requested but reranker is disabled\",\"error\":\"request_error\"}");
  EXPECT_EQ(fake.embedding_requests(), embeds);
}

TEST(BrastelEndToEnd, OutsideServiceFailures) {
  FakeServices fake;
  ambtest::TempDir dir;
  Daemon daemon(dir, settings(fake, true));
  ASSERT_EQ(daemon.post("/v1/documents", doc_body("whales", kWhales, "alice")).status, 201);
  const std::string status_before = daemon.get("/v1/status").body;
  auto error_body = [](const std::string& detail) {
    json::Value v;
    v["detail"] = detail;
    v["error"] = "request_error";
    return json::dump(v);
  };

  // Embedding failures: synchronous 502, a failed job, a failed search; nothing stored.
  struct Case {
    std::function<void()> arrange;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[&] { fake.set_embedding_status(503); }, "llama-server /v1/embeddings returned HTTP 503: busy"},
      {[&] { fake.set_embed_fault(EmbedFault::wrong_count); }, "llama-server returned unexpected embedding count"},
      {[&] { fake.set_embed_fault(EmbedFault::mixed_dimensions); }, "llama-server returned mixed embedding dimensions"},
  };
  // Three chunks: the first request carries two texts.
  ASSERT_EQ(chunks_of(kWhales).size(), 3u);
  for (const auto& c : cases) {
    c.arrange();
    auto reply = daemon.post("/v1/documents", doc_body("whales2", kWhales, "bob"));
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(reply.body, error_body(c.message));
    reply = daemon.post("/v1/documents", doc_body("whales2", kWhales, "bob", true));
    ASSERT_EQ(reply.status, 202);
    const auto job = wait_for_job(daemon, body_of(reply.body).at("job_id").as_string(), "failed");
    EXPECT_EQ(job.at("error").as_string(), c.message);
    EXPECT_EQ(job.at("chunks").as_number(), 0);
    EXPECT_EQ(job.at("done").as_number(), 0);
    EXPECT_EQ(job.at("total").as_number(), 0);
    if (c.message.find("HTTP 503") != std::string::npos) {
      reply = daemon.post("/v1/search", search_body("whales", "dense"));
      EXPECT_EQ(reply.status, 502);
      EXPECT_EQ(reply.body, error_body(c.message));
    }
    fake.set_embedding_status(0);
    fake.set_embed_fault(EmbedFault::none);
    EXPECT_EQ(daemon.get("/v1/status").body, status_before);
  }

  // Replies in chunked coding and out of order are fine.
  fake.set_chunked(true);
  fake.set_embed_fault(EmbedFault::reversed_order);
  ASSERT_EQ(daemon.post("/v1/documents", doc_body("cats", kCats, "bob")).status, 201);
  fake.set_embed_fault(EmbedFault::none);
  fake.set_chunked(false);

  // Reranker failures.
  fake.set_rerank_status(500);
  auto reply = daemon.post("/v1/search", search_body("whales", "precise"));
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.body, error_body("precise reranker failed: reranker /v1/rerank returned HTTP 500: rerank down"));
  fake.set_rerank_status(0);
  fake.set_rerank_fault(RerankFault::duplicate_index);
  reply = daemon.post("/v1/search", search_body("whales", "precise"));
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.body, error_body("precise reranker failed: Reranker returned duplicate document index"));
  fake.set_rerank_fault(RerankFault::none);
  EXPECT_EQ(daemon.post("/v1/search", search_body("whales", "precise")).status, 200);
}

TEST(BrastelEndToEnd, UnreachableEmbeddingServer) {
  ambtest::TempDir dir;
  // Nothing listens there: a port that was free a moment ago.
  Daemon daemon(dir, "llama_url=http://127.0.0.1:" + std::to_string(ambtest::free_port()) + "\nembedding_model=m");
  const auto reply = daemon.post("/v1/search", search_body("anything", "hybrid"));
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.body, "{\"detail\":\"Could not connect to llama-server\",\"error\":\"request_error\"}");
  EXPECT_EQ(daemon.post("/v1/documents", doc_body("d", "Some text here.", "")).status, 502);
}

}  // namespace
}  // namespace brastel_test
