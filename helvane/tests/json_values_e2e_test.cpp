// Valid JSON that some libraries refuse (lone surrogates, integers beyond 64 bits, numbers beyond a
// double) reaches the real helvane program like any other value of its kind.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "helvane/tests/HelvaneServer.h"
#include "runtime/JsonText.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// A number comes back with its digits; the reply holds well-formed Unicode only, so a lone surrogate
// comes back repaired like any ill-formed text the tool server writes.
TEST(HelvaneJsonValues, IdsAreEchoed) {
  THelvaneServer server;
  ASSERT_TRUE(server.started()) << server.process().stderr_text();
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"18446744073709551616", "18446744073709551616"},
      {"-123456789012345678901234567890", "-123456789012345678901234567890"},
      {"1e400", "1e400"},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {R"("r\ud83d")", "\"r" + fffd + fffd + fffd + "\""},
  };
  for (const auto& [id, written] : ids) {
    auto reply = server.Post(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})");
    EXPECT_EQ(reply.status, 200) << id;
    EXPECT_EQ(reply.body, R"({ "jsonrpc" : "2.0", "id" : )" + written + R"(, "result" : {} })") << id;
  }
}

// Where a string becomes text its lone surrogate is U+FFFD; a number beyond every integer is a
// number out of range, as 1e300 is.
TEST(HelvaneJsonValues, ToolsTakeSurrogatesAsReplacementsAndBigNumbersAsOutOfRange) {
  THelvaneServer server;
  ASSERT_TRUE(server.started()) << server.process().stderr_text();
  auto write = server.Post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"fs_write",)"
                           R"("arguments":{"path":"cut.txt","content":"emoji \ud83d cut, pair \ud83d\ude00"}}})");
  ASSERT_EQ(write.status, 200) << write.raw;
  EXPECT_NE(write.body.find("\"isError\" : false"), std::string::npos) << write.body;
  EXPECT_EQ(ReadFile(server.dir().file("workspace/cut.txt")), "emoji \xEF\xBF\xBD cut, pair \xF0\x9F\x98\x80");

  const auto readAt = [&](const std::string& offset) {
    auto reply = server.Post(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"fs_read",)"
                             R"("arguments":{"path":"cut.txt","offset":)" + offset + "}}}");
    EXPECT_EQ(reply.status, 200) << reply.raw;
    return reply.body;
  };
  const std::string huge = readAt("1e300");
  EXPECT_NE(huge.find("\"isError\" : false"), std::string::npos) << huge;
  for (const char* offset : {"123456789012345678901234567890", "1e400"}) EXPECT_EQ(readAt(offset), huge) << offset;
  EXPECT_EQ(readAt("-123456789012345678901234567890"), readAt("-1e300"));

  auto unknown = server.Post(R"({"jsonrpc":"2.0","id":3,"method":"Ping\udc00"})");
  EXPECT_EQ(unknown.body, R"({ "jsonrpc" : "2.0", "id" : 3, "error" : { "code" : -32601, "message" : )"
                          "\"Method not found: Ping\xEF\xBF\xBD\" } }");
}

}  // namespace
