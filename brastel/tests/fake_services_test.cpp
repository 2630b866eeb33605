// The outside-service fakes driven by the real clients over real sockets: every switch shows up as
// the client error it is meant to provoke, so end-to-end tests can rely on them.
#include "brastel/tests/fake_services.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "brastel/embedding_client.h"
#include "brastel/tests/error_of.h"
#include "brastel/reranker_client.h"
#include "brastel/vector_index.h"

namespace brastel_test {
namespace {

// The client hands back normalised vectors, so the expected value is the fake's raw embedding for
// "gamma" normalised the same way. Index 1 is checked so that each vector must land at its own
// input's position, and the loop repeats this with plain and with chunked replies.
TEST(FakeServices, EmbeddingSwitchesReachTheClient) {
  FakeServices fake;
  brastel::EmbeddingClient client(fake.url(), "m", "k1", {});
  const std::vector<std::string> texts = {"alpha beta", "gamma", "alpha"};
  for (bool chunked : {false, true}) {
    fake.set_chunked(chunked);
    const auto vectors = client.embed(texts);
    ASSERT_EQ(vectors.size(), 3u);
    auto expected = fake.embed_text("gamma");
    brastel::normalize_vector(expected);
    EXPECT_EQ(vectors[1], expected);
  }
  // Chunking is switched off so that each fault case below differs from a good reply only by its
  // fault.
  fake.set_chunked(false);
  struct Case {
    EmbedFault fault;
    std::string message;
  };
  // reversed_order keeps correct indices, so the client must accept it; "<no error>" is the
  // expectation for a call that returns normally.
  const std::vector<Case> cases = {
      {EmbedFault::wrong_count, "llama-server returned unexpected embedding count"},
      {EmbedFault::duplicate_index, "llama-server embedding response has missing index"},
      {EmbedFault::out_of_range, "llama-server returned invalid embedding index"},
      {EmbedFault::mixed_dimensions, "llama-server returned mixed embedding dimensions"},
      {EmbedFault::empty_embedding, "llama-server returned empty embedding"},
      {EmbedFault::reversed_order, "<no error>"},
  };
  for (const auto& c : cases) {
    fake.set_embed_fault(c.fault);
    EXPECT_EQ(error_of([&] { client.embed(texts); }), c.message);
  }
  // The fault is reset first so the HTTP 503 is the only thing wrong, and "busy" in the message is
  // the default error body of set_embedding_status.
  fake.set_embed_fault(EmbedFault::none);
  fake.set_embedding_status(503);
  EXPECT_EQ(error_of([&] { client.embed(texts); }), "llama-server /v1/embeddings returned HTTP 503: busy");
  // The key "k1" given to the client must reach the fake as a Bearer authorization.
  EXPECT_EQ(fake.authorizations().back(), "Bearer k1");
}

TEST(FakeServices, GateHoldsMarkedRequestsOnly) {
  FakeServices fake;
  brastel::EmbeddingClient client(fake.url(), "m", "", {});
  fake.close_gate("HOLD");
  auto held = std::async(std::launch::async, [&] { return client.embed({"HOLD this", "and that"}); });
  // The held request must reach the gate before the free query is sent, so the free query's answer
  // shows that the gate is selective and not just that it ran first.
  ASSERT_TRUE(fake.wait_held(1, std::chrono::seconds(10)));
  EXPECT_EQ(client.embed_one("free query").size(), FakeServices::kDimensions);  // passes the gate
  // A short wait shows the marked request is still held after the free query was answered.
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  fake.open_gate();
  EXPECT_EQ(held.get().size(), 2u);
}

TEST(FakeServices, RerankerScoresWordOverlapAndFails) {
  FakeServices fake;
  brastel::RerankerClient client(fake.url(), "rr", "", {}, 0);
  std::vector<brastel::SearchHit> candidates;
  std::vector<brastel::StoredChunk> chunks;
  for (const char* text : {"nothing here", "red apple", "red apple pie recipe"}) {
    // Chunk ids follow the texts' order: 1 "nothing here", 2 "red apple", 3 "red apple pie
    // recipe".
    candidates.push_back(brastel::SearchHit{static_cast<int64_t>(candidates.size() + 1), "d", 0, 0});
    brastel::StoredChunk chunk;
    chunk.text = text;
    chunks.push_back(chunk);
  }
  // "apple pie" shares two words with chunk 3, one with chunk 2 and none with chunk 1, so the top
  // two are 3 and then 2.
  const auto hits = client.rerank("apple pie", candidates, chunks, 2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].chunk_id, 3);
  EXPECT_EQ(hits[1].chunk_id, 2);
  // The k passed to rerank must be sent on as top_n.
  EXPECT_EQ(fake.rerank_requests().back().at("top_n").as_number(), 2);

  const std::vector<std::pair<RerankFault, std::string>> faults = {
      {RerankFault::out_of_range, "Reranker returned out-of-range document index"},
      {RerankFault::duplicate_index, "Reranker returned duplicate document index"},
  };
  for (const auto& [fault, message] : faults) {
    fake.set_rerank_fault(fault);
    EXPECT_EQ(error_of([&] { client.rerank("apple", candidates, chunks, 3); }), message);
  }
  // The duplicate_index fault is still set, so this shows that the HTTP status error comes before
  // any check of the reply's indices.
  fake.set_rerank_status(500);
  EXPECT_EQ(error_of([&] { client.rerank("apple", candidates, chunks, 3); }),
            "reranker /v1/rerank returned HTTP 500: rerank down");
}

}  // namespace
}  // namespace brastel_test
