// Values that only some JSON libraries read (lone surrogates, integers beyond 64 bits, numbers beyond
// a double) pass the real gateway unchanged in both directions, with the scripted child behind it.
#include <gtest/gtest.h>

#include <future>

#include "gateway/tests/GatewayHarness.h"
#include "runtime/JsonText.h"

namespace ostrakel {
namespace {

using namespace ostrakel::test;

// The request timeout is short so that an answer the gateway drops shows as a 504, not a hang.
std::vector<std::string> VerbatimArgs() {
  return {"--exec", FAKE_CHILD_BIN, "--requestTimeout", "3000", "--ssePollTimeout", "300", "--logLevel", "debug"};
}

// The child's answer to a "verbatim" request: the line it received and values written by hand.
std::string ChildAnswer(const std::string& id, const std::string& received) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"received":)" + TJson(received).dump() +
         R"(,"cut":"\ud83d","pair":"\ud83d\ude00","big":123456789012345678901234567890,"huge":-1e400}})";
}

TEST(GatewayJsonPassThrough, ClientValuesReachTheChildUnchanged) {
  TGatewayHarness gw(VerbatimArgs());
  ASSERT_TRUE(gw.Ready());
  const std::string session = gw.OpenSession();

  // Client to child: the message is written anew, with the same escapes and the same digits.
  auto both = gw.Post(R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"verbatim","params":)"
                      R"({"cut":"\ud83d","lowFirst":"\ude00\uD83D","big":123456789012345678901234567890,)"
                      R"("huge":1e400,"neg":-123456789012345678901234567890}})",
                      session);
  ASSERT_EQ(both.status, 200) << both.raw;
  EXPECT_EQ(both.body,
            ChildAnswer("18446744073709551616",
                        R"({ "jsonrpc" : "2.0", "id" : 18446744073709551616, "method" : "verbatim", "params" : )"
                        R"({ "cut" : "\ud83d", "lowFirst" : "\ude00\ud83d", "big" : 123456789012345678901234567890, )"
                        R"("huge" : 1e400, "neg" : -123456789012345678901234567890 } })"));
}

// Ids beyond 64 bits that share their nearest double are distinct calls, each answered to its own
// caller whatever order the child answers in.
TEST(GatewayJsonPassThrough, IdsBeyondSixtyFourBitsReachTheirOwnCallers) {
  TGatewayHarness gw(VerbatimArgs());
  ASSERT_TRUE(gw.Ready());
  const std::string session = gw.OpenSession();
  const auto call = [&](const std::string& id, int delayMs) {
    return std::async(std::launch::async, [&gw, &session, id, delayMs] {
      return gw.Post(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"verbatim","params":{"delay":)" +
                         std::to_string(delayMs) + "}}",
                     session);
    });
  };
  const auto expectOwnAnswer = [](ambtest::HttpReply reply, const std::string& id) {
    ASSERT_EQ(reply.status, 200) << id << ": " << reply.raw;
    EXPECT_EQ(reply.body.rfind(R"({"jsonrpc":"2.0","id":)" + id + ",", 0), 0u) << id << ": " << reply.body;
    EXPECT_NE(reply.body.find(R"(\"id\" : )" + id + ","), std::string::npos) << id << ": " << reply.body;
  };
  {
    // The first one waits longer than the second: the child answers them out of order.
    auto first = call("10000000000000000000000001", 1500);
    ASSERT_TRUE(gw.WaitOut("\"id\" : 10000000000000000000000001"));
    auto second = call("10000000000000000000000003", 10);
    expectOwnAnswer(second.get(), "10000000000000000000000003");
    expectOwnAnswer(first.get(), "10000000000000000000000001");
  }
  {
    std::vector<std::future<ambtest::HttpReply>> calls;
    for (int i = 1; i <= 3; ++i) calls.push_back(call("3000000000000000000000000" + std::to_string(i), 300));
    for (int i = 1; i <= 3; ++i) expectOwnAnswer(calls[i - 1].get(), "3000000000000000000000000" + std::to_string(i));
  }
  // A child that reads numbers as doubles answers with the rounded digits: that names no call,
  // and the caller gets its time-out as for any unanswered call.
  auto rounded = gw.Post(
      R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"verbatim","params":{"answerId":"18446744073709552000"}})",
      session);
  EXPECT_EQ(rounded.status, 504) << rounded.raw;
}

TEST(GatewayJsonPassThrough, ChildValuesReachTheClientUnchanged) {
  TGatewayHarness gw(VerbatimArgs());
  ASSERT_TRUE(gw.Ready());
  const std::string session = gw.OpenSession();

  // An answer holding such values reaches its caller (it was dropped as not JSON).
  auto back = gw.Post(R"({"jsonrpc":"2.0","id":7,"method":"verbatim"})", session);
  ASSERT_EQ(back.status, 200) << back.raw;
  EXPECT_EQ(back.body, ChildAnswer("7", R"({ "jsonrpc" : "2.0", "id" : 7, "method" : "verbatim" })"));

  // The child's own notifications holding them are delivered by the long poll as they were written.
  auto events = gw.Send("GET", "", {{"MCP-Session-Id", session}, {"Accept", "text/event-stream"}});
  EXPECT_EQ(events.body,
            "id: 1\nevent: message\n"
            R"(data: {"jsonrpc":"2.0","method":"notifications/verbatim","params":{"cut":"\udc00","big":18446744073709551616}})"
            "\n\nretry: 0\n\n");
}

TEST(GatewayJsonPassThrough, ErrorRepliesEchoSuchIdsExactly) {
  TGatewayHarness gw(VerbatimArgs());
  ASSERT_TRUE(gw.Ready());
  const std::string session = gw.OpenSession();
  const std::vector<std::string> ids = {"18446744073709551616", "-123456789012345678901234567890", "1e400",
                                        R"("r\ud83d")"};
  for (const std::string& id : ids) {
    auto again = gw.Post(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"initialize"})", session);
    EXPECT_EQ(again.status, 400) << id;
    EXPECT_EQ(again.body, R"({ "jsonrpc" : "2.0", "id" : )" + id +
                              R"(, "error" : { "code" : -32600, "message" : "Session is already initialized" } })")
        << id;
  }
}

}  // namespace
}  // namespace ostrakel
