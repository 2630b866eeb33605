#include "brastel/reranker_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brastel/json/json.h"
#include "brastel/json/utf8.h"
#include "brastel/tests/error_of.h"
#include "brastel/tests/recording_transport.h"

namespace brastel {
namespace {

using brastel_test::error_of;

// Until a test scripts its own reply, the reranker answers with no results.
struct RerankerTransport : brastel_test::RecordingTransport {
  RerankerTransport() : RecordingTransport(R"({"results":[]})") {}
};

std::vector<SearchHit> candidates(size_t n) {
  std::vector<SearchHit> out;
  for (size_t i = 0; i < n; ++i) out.push_back(SearchHit{static_cast<int64_t>(100 + i), "doc" + std::to_string(i), static_cast<int32_t>(i), 0.5f});
  return out;
}

std::vector<StoredChunk> chunks(const std::vector<std::string>& texts) {
  std::vector<StoredChunk> out;
  for (const auto& t : texts) {
    StoredChunk c;
    c.text = t;
    c.name = "title";
    c.section = "section";
    out.push_back(c);
  }
  return out;
}

TEST(RerankerClient, SendsCandidatesAndOrdersByScore) {
  RerankerTransport fake;
  fake.body = R"({"results":[{"index":0,"relevance_score":0.1},{"index":3,"relevance_score":0.9},
                 {"index":1,"relevance_score":0.5},{"index":4,"relevance_score":0.5},{"index":2,"relevance_score":-2}]})";
  RerankerClient client("http://h:9/r", "rr", "", fake.fn(), 0);
  const auto hits = client.rerank("the query", candidates(5), chunks({"a", "b", "c", "d", "e"}), 3);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].chunk_id, 103);
  EXPECT_EQ(hits[0].document_id, "doc3");
  EXPECT_EQ(hits[0].ordinal, 3);
  EXPECT_EQ(hits[0].score, 0.9f);
  EXPECT_EQ(hits[1].chunk_id, 101);  // equal scores: candidate order
  EXPECT_EQ(hits[2].chunk_id, 104);
  EXPECT_EQ(fake.path, "/v1/rerank");
  EXPECT_EQ(fake.request, R"({"documents":["a","b","c","d","e"],"model":"rr","query":"the query","top_n":3})");
  EXPECT_TRUE(fake.headers.empty());

  // top_n above the candidate count is sent as the count; a partial reply is fine.
  RerankerClient keyed("http://h", "rr", "key", fake.fn(), 0);
  fake.body = R"({"results":[{"index":1.5,"relevance_score":2}]})";
  const auto partial = keyed.rerank("q", candidates(4), chunks({"a", "b", "c", "d"}), 10);
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(partial[0].chunk_id, 101);
  EXPECT_NE(fake.request.find(R"("top_n":4)"), std::string::npos);
  EXPECT_EQ(fake.headers, (http::HeaderList{{"Authorization", "Bearer key"}}));
}

TEST(RerankerClient, NoRequestForNothingAndCountMismatch) {
  RerankerTransport fake;
  RerankerClient client("http://h", "rr", "", fake.fn(), 0);
  EXPECT_TRUE(client.rerank("q", candidates(2), chunks({"a", "b"}), 0).empty());
  EXPECT_TRUE(client.rerank("q", {}, {}, 5).empty());
  EXPECT_EQ(fake.calls, 0);
  EXPECT_EQ(error_of([&] { client.rerank("q", candidates(2), chunks({"a"}), 5); }),
            "Reranker candidate/chunk count mismatch");
}

TEST(RerankerClient, CapsEachDocumentOnACharacterBoundary) {
  RerankerTransport fake;
  RerankerClient client("http://h", "rr", "", fake.fn(), 5);
  // Bytes 4 to 6 of the first text are one three-byte character.
  client.rerank("q", candidates(3), chunks({"abcd\xE2\x82\xAC" "ef", "short", "\xE2\x82\xAC\xE2\x82\xAC"}), 3);
  const auto docs = json::parse(fake.request).at("documents").as_array();
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0].as_string(), "abcd");
  EXPECT_EQ(docs[1].as_string(), "short");
  EXPECT_EQ(docs[2].as_string(), "\xE2\x82\xAC");
}

TEST(RerankerClient, SendsStoredTextThatIsNotUtf8AsUtf8) {
  // A database written by an earlier version may hold such text; the server refuses a request
  // that carries it.
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::uint64_t max_bytes;
    std::string text;
    std::string sent;
  } cases[] = {
      {0, "Cats purr \xE2\x82", "Cats purr " + fffd + fffd},  // a character cut short
      {0, "\xFF\xC3(\x80", fffd + fffd + "(" + fffd},           // stray and lone bytes
      {0, "caf\xC3\xA9", "caf\xC3\xA9"},                       // well-formed: unchanged
      // The cap holds for the bytes sent, and never splits a replacement character.
      {5, "ab\xFF\xFF" "cd", "ab" + fffd},
      {6, "\xFF\xFF\xFF", fffd + fffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    RerankerTransport fake;
    RerankerClient client("http://h", "rr", "", fake.fn(), c.max_bytes);
    client.rerank("q", candidates(1), chunks({c.text}), 1);
    ASSERT_EQ(json::valid_utf8(fake.request), fake.request);
    EXPECT_EQ(json::parse(fake.request).at("documents").as_array().at(0).as_string(), c.sent);
  }
}

TEST(RerankerClient, RejectsBadReplies) {
  const std::string big(2000, 'y');
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {503, big, "reranker /v1/rerank returned HTTP 503: " + big.substr(0, 1024)},
      {500, R"({"error":"x"})", R"(reranker /v1/rerank returned HTTP 500: {"error":"x"})"},
      {200, "", "JSON parse error at byte 0: Unexpected end of input"},
      {200, "[1]", "JSON value is not an object"},
      {200, "{}", "Missing JSON field: results"},
      {200, R"({"results":{}})", "Reranker reply: results must be an array"},
      {200, R"({"results":[1]})", "Reranker result entry must be an object"},
      {200, R"({"results":[{"index":0}]})", "Missing JSON field: relevance_score"},
      {200, R"({"results":[{"relevance_score":1}]})", "Missing JSON field: index"},
      {200, R"({"results":[{"index":"0","relevance_score":1}]})", "Reranker result has invalid index or relevance_score"},
      {200, R"({"results":[{"index":0,"relevance_score":null}]})", "Reranker result has invalid index or relevance_score"},
      {200, R"({"results":[{"index":0,"relevance_score":1e39}]})", "Reranker result has invalid index or relevance_score"},
      {200, R"({"results":[{"index":3,"relevance_score":1}]})", "Reranker returned out-of-range document index"},
      {200, R"({"results":[{"index":-1,"relevance_score":1}]})", "Reranker returned out-of-range document index"},
      {200, R"({"results":[{"index":-4294967296,"relevance_score":1}]})", "Reranker returned out-of-range document index"},
      {200, R"({"results":[{"index":2,"relevance_score":1},{"index":2.7,"relevance_score":0}]})",
       "Reranker returned duplicate document index"},
  };
  for (const auto& c : cases) {
    RerankerTransport fake;
    fake.status = c.status;
    fake.body = c.body;
    RerankerClient client("http://h", "rr", "", fake.fn(), 0);
    EXPECT_EQ(error_of([&] { client.rerank("q", candidates(3), chunks({"a", "b", "c"}), 3); }), c.message) << c.body;
  }
  // -0.5 truncates to index 0, a valid one.
  EXPECT_EQ(parse_reranker_results(R"({"results":[{"index":-0.5,"relevance_score":1}]})", 1).at(0).first, 0u);
}

TEST(RerankerClient, ConstructionChecks) {
  struct Case {
    std::string url;
    std::string model;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "", "reranker_url must not be empty when reranker is enabled"},
      {"http://h", "", "reranker_model must not be empty when reranker is enabled"},
      {"ftp://h", "m", "Only http:// llama URLs are supported in brastel v0"},
      {"http://h:0", "m", "Invalid HTTP URL host/port"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { RerankerClient client(c.url, c.model, "", {}, 0); }), c.message);
  }
}

}  // namespace
}  // namespace brastel
