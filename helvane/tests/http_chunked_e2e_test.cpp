// The running helvane binary with request bodies sent chunked, as clients that stream a body do:
// read whole and answered, held to the server's own size limit, malformed chunks refused.
#include <gtest/gtest.h>

#include "helvane/tests/HelvaneServer.h"

namespace {

const std::vector<std::pair<std::string, std::string>> kAuthJson = {{"Authorization", "Bearer test-token"},
                                                                    {"Content-Type", "application/json"}};

ambtest::HttpReply SendChunked(const THelvaneServer& server, const std::vector<std::string>& chunks) {
  return ambtest::parse_http_reply(
      ambtest::raw_exchange(server.port(), ambtest::chunked_request("POST", "/mcp", chunks, kAuthJson)));
}

TEST(HelvaneHttpChunked, ChunkedBodiesAreReadUnderTheSizeLimit) {
  THelvaneServer server(TJson::parse(R"({"server":{"maximum_request_bytes":100}})"));
  ASSERT_TRUE(server.started()) << server.process().stderr_text();

  const auto pong = SendChunked(server, {R"({"jsonrpc":"2.0",)", R"("id":1,)", R"("method":"ping"})"});
  EXPECT_EQ(pong.status, 200) << pong.raw;
  EXPECT_EQ(pong.body, R"({ "jsonrpc" : "2.0", "id" : 1, "result" : {} })");

  // 101 bytes in chunks: beyond the configured limit, refused by the server in its own words.
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string over = ping + std::string(101 - ping.size(), ' ');
  const auto large = SendChunked(server, {over.substr(0, 60), over.substr(60)});
  EXPECT_EQ(large.status, 413);
  EXPECT_EQ(large.body, R"({"error":"Request body too large"})");

  const std::string head =
      "POST /mcp HTTP/1.1\r\nAuthorization: Bearer test-token\r\nContent-Type: application/json\r\n"
      "Connection: close\r\nTransfer-Encoding: chunked\r\n";
  const std::vector<std::pair<std::string, std::string>> malformed = {
      {"no hex size", head + "\r\nzz\r\n" + ping + "\r\n0\r\n\r\n"},
      {"data longer than its size", head + "\r\n4\r\n" + ping + "\r\n0\r\n\r\n"},
      {"Content-Length beside it", head + "Content-Length: 40\r\n\r\n28\r\n" + ping + "\r\n0\r\n\r\n"},
  };
  for (const auto& [name, request] : malformed) {
    const auto reply = ambtest::parse_http_reply(ambtest::raw_exchange(server.port(), request));
    EXPECT_EQ(reply.status, 400) << name << ": " << reply.raw;
  }
}

// A configured limit above the HTTP layer's usual cap for chunked bodies is reached by them too.
TEST(HelvaneHttpChunked, ALimitAboveTheUsualChunkedCapIsReached) {
  THelvaneServer server(TJson::parse(R"({"server":{"maximum_request_bytes":33554432}})"));
  ASSERT_TRUE(server.started()) << server.process().stderr_text();

  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string body = ping + std::string((17u << 20) - ping.size(), ' ');
  std::vector<std::string> chunks;
  for (size_t at = 0; at < body.size(); at += 1u << 20) chunks.push_back(body.substr(at, 1u << 20));
  const auto pong = SendChunked(server, chunks);
  EXPECT_EQ(pong.status, 200) << pong.raw.substr(0, 200);
}

}  // namespace
