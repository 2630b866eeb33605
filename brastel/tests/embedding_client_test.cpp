/*
 * Tests EmbeddingClient against a RecordingTransport, which captures each request and returns a
 * scripted status and body, and once against a real socket server. The tests cover the request's
 * exact JSON, path and headers, the reordering of results by their index, the normalisation of
 * vectors, the exact error text for each kind of malformed reply, and the checks made on
 * construction.
 */
#include "brastel/embedding_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "brastel/json/json.h"
#include "brastel/tests/error_of.h"
#include "brastel/tests/recording_transport.h"
#include "brastel/tests/scripted_http_server.h"

namespace brastel {
namespace {

using brastel_test::error_of;
using brastel_test::RecordingTransport;

// Float values are compared as bit patterns, so an off-by-one-ulp normalisation fails where a
// float == comparison could hide it.
uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

TEST(EmbeddingClient, SendsOneRequestAndOrdersByIndex) {
  RecordingTransport fake;
  // Index 1 is listed before index 0, so the client must reorder. [3,4] has norm 5 and becomes
  // [0.6,0.8], and [0,2] becomes [0,1].
  fake.body = R"({"object":"list","data":[{"index":1,"embedding":[0,2]},{"index":0,"embedding":[3,4]}],"model":"x"})";
  EmbeddingClient client("http://127.0.0.1:8080/api/", "embed-m", "", fake.fn());
  const auto vectors = client.embed({"first \"text\"", "second"});
  ASSERT_EQ(vectors.size(), 2u);
  EXPECT_EQ(bits(vectors[0][0]), bits(0.6f));
  EXPECT_EQ(bits(vectors[0][1]), bits(0.8f));
  EXPECT_EQ(vectors[1], (std::vector<float>{0, 1}));
  EXPECT_EQ(fake.calls, 1);
  EXPECT_EQ(fake.path, "/v1/embeddings");
  // The URL's base path and port are passed to the transport separately from the request path
  // "/v1/embeddings".
  EXPECT_EQ(fake.url.base_path, "/api/");
  EXPECT_EQ(fake.url.port, 8080);
  // The serialised request has its keys in sorted order and the quotes inside the first text
  // escaped.
  EXPECT_EQ(fake.request,
            R"({"encoding_format":"float","input":["first \"text\"","second"],"model":"embed-m"})");
  // An empty key produces no Authorization header; the keyed client below adds "Bearer k".
  EXPECT_TRUE(fake.headers.empty());

  EXPECT_TRUE(client.embed({}).empty());
  EXPECT_EQ(fake.calls, 1);  // no request for no texts

  EmbeddingClient keyed("http://h", "m", "k", fake.fn());
  fake.body = R"({"data":[{"index":0,"embedding":[1]}]})";
  EXPECT_EQ(keyed.embed_one("q"), (std::vector<float>{1}));
  EXPECT_EQ(fake.headers, (http::HeaderList{{"Authorization", "Bearer k"}}));
}

TEST(EmbeddingClient, ReadsIndicesByTruncation) {
  RecordingTransport fake;
  EmbeddingClient client("http://h:1", "m", "", fake.fn());
  // The indices truncate toward zero: 1.9 gives 1 and -0.5 gives 0. So [1,0] ends up first and
  // [0,1] second.
  fake.body = R"({"data":[{"index":1.9,"embedding":[0,1]},{"index":-0.5,"embedding":[1,0]}]})";
  const auto vectors = client.embed({"a", "b"});
  EXPECT_EQ(vectors[0], (std::vector<float>{1, 0}));
  EXPECT_EQ(vectors[1], (std::vector<float>{0, 1}));
}

TEST(EmbeddingClient, RejectsBadReplies) {
  const std::string big(2000, 'x');
  struct Case {
    int status;
    std::string body;
    size_t texts;
    std::string message;
  };
  // Each case gives the reply's status and body, how many texts are sent, and the whole message
  // expected. The 2000-byte body shows that an HTTP error quotes only the first 1024 bytes. An
  // index of 1 or 1e300 with a single text is outside 0..texts-1. A repeated index 0 leaves slot 1
  // unfilled.
  const std::vector<Case> cases = {
      {503, "busy", 1, "llama-server /v1/embeddings returned HTTP 503: busy"},
      {500, big, 1, "llama-server /v1/embeddings returned HTTP 500: " + big.substr(0, 1024)},
      {200, "<html>", 1, "JSON parse error at byte 0: Unexpected character"},
      {200, "[]", 1, "JSON value is not an object"},
      {200, "{}", 1, "Missing JSON field: data"},
      {200, R"({"data":{}})", 1, "llama-server embedding response: data must be an array"},
      {200, R"({"data":[]})", 1, "llama-server returned unexpected embedding count"},
      {200, R"({"data":[{"index":0,"embedding":[1]},{"index":1,"embedding":[1]},{"index":2,"embedding":[1]}]})", 2,
       "llama-server returned unexpected embedding count"},
      {200, R"({"data":[{"index":0,"embedding":[1]},{"index":0,"embedding":[1]}]})", 2,
       "llama-server embedding response has missing index"},
      {200, R"({"data":[7]})", 1, "JSON value is not an object"},
      {200, R"({"data":[{"embedding":[1]}]})", 1, "Missing JSON field: index"},
      {200, R"({"data":[{"index":"0","embedding":[1]}]})", 1, "llama-server embedding response: index must be a number"},
      {200, R"({"data":[{"index":-1,"embedding":[1]}]})", 1, "llama-server returned invalid embedding index"},
      {200, R"({"data":[{"index":1,"embedding":[1]}]})", 1, "llama-server returned invalid embedding index"},
      {200, R"({"data":[{"index":1e300,"embedding":[1]}]})", 1, "llama-server returned invalid embedding index"},
      {200, R"({"data":[{"index":0}]})", 1, "Missing JSON field: embedding"},
      {200, R"({"data":[{"index":0,"embedding":"1"}]})", 1, "llama-server embedding response: embedding must be an array"},
      {200, R"({"data":[{"index":0,"embedding":[]}]})", 1, "llama-server returned empty embedding"},
      {200, R"({"data":[{"index":0,"embedding":[1,"2"]}]})", 1, "Non-numeric embedding value from llama-server"},
      {200, R"({"data":[{"index":0,"embedding":[1,null]}]})", 1, "Non-numeric embedding value from llama-server"},
      // Beyond the float range: would be stored as infinity.
      {200, R"({"data":[{"index":0,"embedding":[1,1e39]}]})", 1, "Non-numeric embedding value from llama-server"},
      {200, R"({"data":[{"index":0,"embedding":[1,0]},{"index":1,"embedding":[1]}]})", 2,
       "llama-server returned mixed embedding dimensions"},
      {200, R"({"data":[{"index":0,"embedding":[0,0]}]})", 1, "Embedding vector has zero norm"},
      // Every component so small that the scale factor leaves the float range.
      {200, R"({"data":[{"index":0,"embedding":[1e-45,1e-45]}]})", 1, "Embedding vector has zero norm"},
  };
  for (const auto& c : cases) {
    RecordingTransport fake;
    fake.status = c.status;
    fake.body = c.body;
    EmbeddingClient client("http://h", "m", "", fake.fn());
    // Streaming the body after the assertion labels which case failed.
    EXPECT_EQ(error_of([&] { client.embed(std::vector<std::string>(c.texts, "t")); }), c.message) << c.body;
  }
  // Just above FLT_MAX still rounds to a finite float and is accepted.
  RecordingTransport fake;
  // 3.4028235e38 parses to FLT_MAX. Normalising [FLT_MAX,0] must still give about 1 and exactly 0,
  // so the norm computation must not overflow to infinity.
  fake.body = R"({"data":[{"index":0,"embedding":[3.4028235e38,0]}]})";
  const auto v = EmbeddingClient("http://h", "m", "", fake.fn()).embed_one("t");
  EXPECT_NEAR(v[0], 1.0f, 1e-6);
  EXPECT_EQ(v[1], 0.0f);
}

TEST(EmbeddingClient, ConstructionChecks) {
  struct Case {
    std::string url;
    std::string model;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "", "llama_url must be configured (for example http://192.168.1.50:8080)"},
      {"https://h", "m", "Only http:// llama URLs are supported in brastel v0"},
      {"http://h", "", "embedding_model must not be empty"},
  };
  for (const auto& c : cases) {
    // In the first case both the URL and the model are empty, yet the URL message is expected, so
    // the URL is checked before the model.
    EXPECT_EQ(error_of([&] { EmbeddingClient client(c.url, c.model, "", {}); }), c.message);
  }
}

TEST(EmbeddingClient, DefaultTransportSpeaksHttp) {
  // The reply sends its first chunk of 10 bytes ("a" in hex), then the rest with its length in
  // hex, then the zero-length terminator. The default transport must put the body back together.
  const std::string body = R"({"data":[{"index":0,"embedding":[3,4]}]})";
  // Chunked reply split in two chunks.
  brastel_test::ScriptedHttpServer server(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + std::string("a\r\n") +
      body.substr(0, 10) + "\r\n" + [&] {
        char size[16];
        std::snprintf(size, sizeof size, "%zx", body.size() - 10);
        return std::string(size);
      }() + "\r\n" + body.substr(10) + "\r\n0\r\n\r\n");
  // Passing an empty transport function makes the client use its own HTTP code over a real socket.
  EmbeddingClient client("http://127.0.0.1:" + std::to_string(server.port()), "m", "secret", {});
  const auto v = client.embed_one("hello");
  EXPECT_EQ(bits(v[0]), bits(0.6f));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // rfind with position 0 checks that the request begins with this line.
  EXPECT_EQ(requests[0].rfind("POST /v1/embeddings HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(requests[0].find("\r\nAuthorization: Bearer secret\r\n"), std::string::npos);
}

}  // namespace
}  // namespace brastel
