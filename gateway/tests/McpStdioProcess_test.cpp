#include "gateway/McpStdioProcess.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>

#include "gateway/tests/GatewayTestSupport.h"
#include "testsupport/tempdir.h"

namespace ostrakel {
namespace {

using namespace ostrakel::test;
using Clock = std::chrono::steady_clock;

class McpStdioProcessTest : public testing::Test {
 protected:
  TGatewayLogger& Logger() {
    if (!Logger_) Logger_ = std::make_unique<TGatewayLogger>(gllDebug, Dir_.file("gw.log"));
    return *Logger_;
  }
  std::string Log() { return ambtest::read_file(Dir_.file("gw.log")); }
  // The bridge borrows its configuration, so the fixture keeps a copy alive.
  std::unique_ptr<TStdioMcpProcess> StartChild(const TGatewayConfig& config, const TGatewayLimits& limits = {}) {
    Configs_.push_back(std::make_unique<TGatewayConfig>(config));
    auto child = std::make_unique<TStdioMcpProcess>(*Configs_.back(), Logger(), "testtag1", limits);
    child->Start();
    return child;
  }
  bool Call(TStdioMcpProcess& child, const std::string& id, const std::string& method,
            const std::string& params, std::string& response, std::string& error, uint64_t timeout = 120000) {
    return child.SendRequest(Request(id, method, params), JsonRpcIdKey(id), timeout, response, error);
  }

  ambtest::TempDir Dir_;
  std::unique_ptr<TGatewayLogger> Logger_;
  std::vector<std::unique_ptr<TGatewayConfig>> Configs_;
};

TEST(McpStdioProcessKeys, IdKeysAndQuoting) {
  EXPECT_EQ(JsonRpcIdKey(" \t\"a\"\n"), "\"a\"");
  EXPECT_EQ(JsonRpcIdKeyOf(TJson::parse("1e3")), "1000");
  EXPECT_EQ(JsonRpcIdKeyOf(TJson::parse("1000")), "1000");
  EXPECT_EQ(JsonRpcIdKeyOf(TJson::parse("9007199254740993")), "9007199254740993");
  EXPECT_EQ(JsonRpcIdKeyOf(TJson::parse("18446744073709551615")), "18446744073709551615");
  EXPECT_EQ(JsonRpcIdKeyOf(TJson::parse("1.5")), "1.5");
  // A whole number keeps one key whichever way a peer writes it, across the 64-bit range.
  const std::vector<std::pair<std::string, std::string>> wholes = {
      {"1e16", "10000000000000000"},
      {"10000000000000000", "10000000000000000"},
      {"-1e18", "-1000000000000000000"},
      {"1.8e19", "18000000000000000000"},
      {"18000000000000000000", "18000000000000000000"},
      {"-0.0", "0"},
  };
  for (const auto& [text, key] : wholes) EXPECT_EQ(JsonRpcIdKeyOf(TJson::parse(text)), key) << text;
  EXPECT_EQ(JsonRpcIdKeyOf(TJson::parse("1e20")), JsonRpcIdKeyOf(TJson::parse("100000000000000000000")));
  EXPECT_EQ(JsonRpcIdKeyOf(TJson::parse("\"REQ-a\"")), "\"REQ-a\"");
  EXPECT_EQ(JsonRpcIdKeyOf(TJson()), "null");
}

// Ids beyond 64 bits are keyed by their exact digits: distinct ids that share their nearest double
// stay distinct, and a child's rounded answer names no call.
TEST(McpStdioProcessKeys, IdsBeyondSixtyFourBitsAreKeyedByTheirExactDigits) {
  const auto key = [](const char* text) { return JsonRpcIdKeyOf(*ParseJsonText(text)); };
  EXPECT_EQ(key("10000000000000000000000001"), "10000000000000000000000001");
  EXPECT_NE(key("10000000000000000000000001"), key("10000000000000000000000003"));
  EXPECT_NE(key("30000000000000000000000001"), key("30000000000000000000000002"));
  EXPECT_NE(key("10000000000000000000000001"), key("1e+25"));
  EXPECT_NE(key("18446744073709551616"), key("18446744073709552000"));
  EXPECT_NE(key("18446744073709551616"), key("18446744073709551615"));
  // A double that is exactly the same whole number is the same id, however it is written.
  EXPECT_EQ(key("18446744073709551616"), key("1.8446744073709552e19"));
  EXPECT_EQ(key("1e25"), key("1.0e25"));
  EXPECT_EQ(key("1e25"), "10000000000000000905969664");
  EXPECT_EQ(key("1e400"), "1e400");  // no double holds it: the digits are the key
  EXPECT_NE(key("1e400"), key("null"));
  EXPECT_EQ(key("\"\\ud83d\""), "\"\\ud83d\"");
}

// The first outcome of a call stands. An answer that comes after the call was failed (cancelled,
// session closing) but before its caller has read the reason is refused, so the reader drops it
// and the caller is not told of a success after all; a reason after the answer changes nothing.
TEST(McpStdioProcessCall, TheFirstOutcomeStands) {
  const std::string answer = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  std::string response, error;
  TPendingMcpCall failed;
  failed.Fail("cancelled");
  EXPECT_FALSE(failed.Complete(answer));
  EXPECT_FALSE(failed.WaitFor(0, response, error));
  EXPECT_EQ(response, "");
  EXPECT_EQ(error, "cancelled");
  TPendingMcpCall answered;
  EXPECT_TRUE(answered.Complete(answer));
  answered.Fail("MCP-Session wird geschlossen");
  EXPECT_TRUE(answered.WaitFor(0, response, error));
  EXPECT_EQ(response, answer);
  EXPECT_EQ(error, "");
}

TEST_F(McpStdioProcessTest, RequestsMatchTheirResponsesAndIdsCompareExactly) {
  auto child = StartChild(FakeChildConfig());
  EXPECT_TRUE(child->IsRunning());
  std::string response, error;
  ASSERT_TRUE(Call(*child, "7", "echo", R"({"text":"hi \u001b \"q\" ü"})", response, error)) << error;
  EXPECT_EQ(response, R"({"jsonrpc":"2.0","id":7,"result":{"params":{"text":"hi \u001b \"q\" ü"}}})");
  // Two ids that differ only in letter case are two calls, both answered.
  auto a = std::async(std::launch::async, [&] {
    std::string r, e;
    bool ok = Call(*child, "\"req-a\"", "sleep", R"({"ms":1000})", r, e);
    return ok ? r : "failed: " + e;
  });
  // The second call starts only once the first one is in flight.
  ASSERT_TRUE(WaitUntil([&] { return Log().find("\"id\":\"req-a\"") != std::string::npos; }));
  std::string r2, e2;
  ASSERT_TRUE(Call(*child, "\"REQ-A\"", "sleep", R"({"ms":10})", r2, e2)) << e2;
  EXPECT_NE(r2.find("\"REQ-A\""), std::string::npos);
  EXPECT_NE(a.get().find("\"req-a\""), std::string::npos);
}

TEST_F(McpStdioProcessTest, ALineSpreadOverManyReadsArrivesWhole) {
  auto child = StartChild(FakeChildConfig());
  const std::string text(2 << 20, 'x');
  std::string response, error;
  ASSERT_TRUE(Call(*child, "1", "echo", R"({"text":")" + text + "\"}", response, error)) << error;
  EXPECT_EQ(response, R"({"jsonrpc":"2.0","id":1,"result":{"params":{"text":")" + text + "\"}}}");
  // The reader goes on with short lines after the long one.
  ASSERT_TRUE(Call(*child, "2", "echo", R"({"text":"short"})", response, error)) << error;
  EXPECT_EQ(response, R"({"jsonrpc":"2.0","id":2,"result":{"params":{"text":"short"}}})");
}

TEST_F(McpStdioProcessTest, OnlyAChildThatEndsByItselfIsLoggedAsAnError) {
  std::string response, error;
  auto stopped = StartChild(FakeChildConfig());
  ASSERT_TRUE(Call(*stopped, "1", "echo", "{}", response, error)) << error;
  stopped->Close();
  std::string log = Log();
  EXPECT_NE(log.find("[info] [testtag1] child closed\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("[error]"), std::string::npos) << log;

  auto ended = StartChild(FakeChildConfig());
  EXPECT_FALSE(Call(*ended, "2", "exit", R"({"code":3})", response, error));
  EXPECT_TRUE(WaitUntil([&] {
    return Log().find("[error] [testtag1] MCP-Prozess wurde beendet, Exitstatus 768\n") != std::string::npos;
  }));
}

TEST_F(McpStdioProcessTest, DuplicatePendingIdIsRefused) {
  auto child = StartChild(FakeChildConfig());
  auto first = std::async(std::launch::async, [&] {
    std::string r, e;
    return Call(*child, "\"dup\"", "sleep", R"({"ms":1500})", r, e);
  });
  ASSERT_TRUE(WaitUntil([&] { return Log().find("HTTP -> child") != std::string::npos; }));
  std::string r, e;
  try {
    Call(*child, "\"dup\"", "echo", "{}", r, e);
    ADD_FAILURE() << "no exception";
  } catch (const EStdioMcpProcess& ex) {
    EXPECT_STREQ(ex.what(), "JSON-RPC-ID ist bereits ausstehend: \"dup\"");
  }
  EXPECT_TRUE(first.get());
}

TEST_F(McpStdioProcessTest, BadLinesAreDroppedAndOddOnesQueued) {
  auto child = StartChild(FakeChildConfig());
  std::string response, error;
  ASSERT_TRUE(Call(*child, "1", "junk", "{}", response, error)) << error;
  EXPECT_EQ(response, R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})");
  std::string sse;
  child->PollSse("", 50, sse);
  EXPECT_EQ(sse, "id: 1\nevent: message\ndata: [1,2]\n\nretry: 0\n\n");
  std::string log = Log();
  EXPECT_NE(log.find("[error] [testtag1] child stdout is not JSON: not json at all\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[error] [testtag1] child stdout is not an MCP message: 42\n"), std::string::npos);
  EXPECT_NE(log.find("[error] [testtag1] child stdout is not an MCP message: \"text\"\n"), std::string::npos);
}

// An answer that is no valid JSON but whose id can be read fails its caller at once (not at the
// time-out), with what was wrong; the session goes on.
TEST_F(McpStdioProcessTest, AnAnswerThatIsNotValidJsonFailsItsCallerAtOnce) {
  auto child = StartChild(FakeChildConfig());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"utf8", "syntax error at line 1, column 52"},
      {"trailing", "syntax error at line 1, column 47"},
      {"cr", "syntax error at line 1, column 47"},
  };
  for (const auto& [kind, what] : cases) {
    SCOPED_TRACE(kind);
    std::string response, error;
    const auto start = Clock::now();
    EXPECT_FALSE(Call(*child, "\"" + kind + "\"", "badline", R"({"kind":")" + kind + "\"}", response, error, 60000));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(error, "MCP-Prozess hat eine Antwort gesendet, die kein gültiges JSON ist: " + what);
  }
  std::string response, error;
  EXPECT_TRUE(Call(*child, "1", "echo", "{}", response, error)) << error;
}

// What a child writes reaches the log with no raw control byte: ESC, CR and the rest below 0x20,
// and DEL, are written as \x and two hex digits, so a child cannot forge or garble log lines.
TEST_F(McpStdioProcessTest, ChildLinesReachTheLogWithoutControlBytes) {
  auto child = StartChild(FakeChildConfig());
  std::string response, error;
  ASSERT_TRUE(Call(*child, "1", "stderr", R"({"text":"  careful \r"})", response, error)) << error;
  ASSERT_TRUE(Call(*child, "2", "stderr",
                   R"({"text":"red \u001b[31m\r2026-01-01 00:00:00.000 [error] forged\u007f\u0007 ü"})", response,
                   error))
      << error;
  // A line that is not JSON (a raw CR inside a string) is logged escaped too.
  EXPECT_FALSE(Call(*child, "3", "badline", R"({"kind":"cr"})", response, error));
  // Stderr has a reader of its own: its lines may come after the answers.
  const std::vector<std::string> lines = {
      "[info] [testtag1] child stderr: careful\n",
      "[info] [testtag1] child stderr: red \\x1b[31m\\x0d2026-01-01 00:00:00.000 [error] forged\\x7f\\x07 ü\n",
      "[error] [testtag1] child stdout is not JSON: " R"({"jsonrpc":"2.0","id":3,"result":{"text":"a\x0db"}})" "\n",
  };
  for (const std::string& line : lines) {
    EXPECT_TRUE(WaitUntil([&] { return Log().find(line) != std::string::npos; })) << line << Log();
  }
  const std::string log = Log();
  // Every line of the log is one the logger wrote, and none holds a control byte.
  for (char c : log) {
    if (c == '\n') continue;
    EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << static_cast<int>(c);
  }
}

std::vector<int> EventIds(const std::string& sse) {
  std::vector<int> out;
  std::regex re("id: (\\d+)\n");
  for (auto it = std::sregex_iterator(sse.begin(), sse.end(), re); it != std::sregex_iterator(); ++it) {
    out.push_back(std::stoi((*it)[1]));
  }
  return out;
}

// A response nobody waits for any more is logged and dropped: on the long poll a client would take
// it as the end of that stream. What the child sends after it is queued as before.
TEST_F(McpStdioProcessTest, ResponsesNobodyWaitsForAreLoggedAndDropped) {
  auto child = StartChild(FakeChildConfig());
  std::string response, error;
  EXPECT_FALSE(Call(*child, "5", "sleep", R"({"ms":300})", response, error, 50));
  EXPECT_EQ(error, "Zeitüberschreitung nach 50 ms");
  ASSERT_TRUE(WaitUntil([&] {
    return Log().find("[info] [testtag1] child response dropped, no call waits for it: id 5, 47 bytes\n") !=
           std::string::npos;
  })) << Log();
  // A cancelled call: its answer, coming after the caller has gone on, is dropped too.
  auto cancelled = std::async(std::launch::async, [&] {
    std::string r, e;
    return Call(*child, "\"c\"", "sleep", R"({"ms":300})", r, e, 60000) ? r : "failed: " + e;
  });
  ASSERT_TRUE(WaitUntil([&] { return Log().find("\"id\":\"c\"") != std::string::npos; }));
  child->FailPendingCall("\"c\"", "cancelled");
  EXPECT_EQ(cancelled.get(), "failed: cancelled");
  ASSERT_TRUE(WaitUntil([&] { return Log().find("no call waits for it: id \"c\", ") != std::string::npos; }));
  // Notifications after them still reach the poll, and no response does.
  ASSERT_TRUE(Call(*child, "6", "notify", R"({"count":2})", response, error)) << error;
  std::string sse;
  child->PollSse("0", 50, sse);
  EXPECT_EQ(EventIds(sse), (std::vector<int>{1, 2}));
  EXPECT_EQ(sse.find("\"result\""), std::string::npos) << sse;
  // Nothing new: a keepalive once the poll time is over.
  auto start = Clock::now();
  child->PollSse("", 100, sse);
  EXPECT_EQ(sse, "retry: 1000\n: keepalive\n\n");
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(90));
}

// A call's result may follow the progress the child reported for it only once a poll's reply has
// carried that progress to the client; the wait is bounded and ends when the polls end.
TEST_F(McpStdioProcessTest, AResultWaitsForTheProgressOfItsCallToBeSent) {
  auto child = StartChild(FakeChildConfig());
  std::string response, error;
  ASSERT_TRUE(Call(*child, "1", "progress", R"({"count":3,"interval":1,"_meta":{"progressToken":"tok"}})", response,
                   error)) << error;
  // Nobody polled: the wait gives up after its bound.
  const auto start = Clock::now();
  EXPECT_FALSE(child->WaitProgressSent("\"tok\"", 200));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(190));
  // Nothing queued for another token, or no token: no wait.
  EXPECT_TRUE(child->WaitProgressSent("\"other\"", 120000));
  EXPECT_TRUE(child->WaitProgressSent("", 120000));
  auto waiting = std::async(std::launch::async, [&] { return child->WaitProgressSent("\"tok\"", 120000); });
  std::string sse;
  uint64_t last = 0;
  ASSERT_TRUE(child->PollSse("", 50, sse, &last));
  EXPECT_EQ(EventIds(sse), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(last, 3u);
  // Taken by the poll, but its reply has not gone out yet.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  child->MarkSent(last);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  EXPECT_TRUE(child->WaitProgressSent("\"tok\"", 120000));
  // A session going away ends the wait too.
  ASSERT_TRUE(Call(*child, "2", "progress", R"({"count":1,"interval":1,"_meta":{"progressToken":7}})", response,
                   error)) << error;
  auto ending = std::async(std::launch::async, [&] { return child->WaitProgressSent("7", 120000); });
  ASSERT_TRUE(WaitUntil([&] { return Log().find("result waits for progress 7") != std::string::npos; },
                        std::chrono::seconds(30)));
  child->Retire();
  ASSERT_EQ(ending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

// Right after a keepalive the client pauses before it polls again, longer than the usual wait: a
// result whose progress came in that pause waits for that poll rather than overtaking its progress.
TEST_F(McpStdioProcessTest, AResultWaitsOutTheClientsPauseAfterAKeepalive) {
  auto child = StartChild(FakeChildConfig());
  std::string response, error;
  ASSERT_TRUE(Call(*child, "1", "progress", R"({"count":1,"interval":1,"_meta":{"progressToken":"tok"}})", response,
                   error)) << error;
  std::string sse;
  ASSERT_TRUE(child->PollSse("99", 10, sse));  // past the queued progress: a keepalive
  const auto paused = Clock::now();
  ASSERT_NE(sse.find(": keepalive"), std::string::npos) << sse;
  EXPECT_FALSE(child->WaitProgressSent("\"tok\"", 200));
  EXPECT_GE(Clock::now() - paused, std::chrono::milliseconds(800));  // the pause, not only the 200 ms
  // The poll after the pause carries it; from then on the result need not wait.
  uint64_t last = 0;
  ASSERT_TRUE(child->PollSse("", 50, sse, &last));
  EXPECT_EQ(EventIds(sse), (std::vector<int>{1}));
  child->MarkSent(last);
  EXPECT_TRUE(child->WaitProgressSent("\"tok\"", 200));
}

// A long poll whose client has gone ends at once and takes nothing; the next poll gets what came.
TEST_F(McpStdioProcessTest, APollEndsWhenItsClientHasGone) {
  auto child = StartChild(FakeChildConfig());
  std::atomic<bool> gone{false};
  auto poll = std::async(std::launch::async, [&] {
    std::string sse;
    uint64_t last = 0;
    return child->PollSse("", 120000, sse, &last, [&](int wakeFd, int64_t timeoutMs) {
      pollfd pfd{wakeFd, POLLIN, 0};
      ::poll(&pfd, 1, timeoutMs < 0 || timeoutMs > 10 ? 10 : static_cast<int>(timeoutMs));
      return gone.load();
    });
  });
  ASSERT_TRUE(
      WaitUntil([&] { return Log().find("long poll waiting") != std::string::npos; }, std::chrono::seconds(30)));
  gone = true;
  ASSERT_EQ(poll.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(poll.get());
  EXPECT_NE(Log().find("long poll ended: its client has gone"), std::string::npos);
  std::string response, error;
  ASSERT_TRUE(Call(*child, "1", "notify", R"({"count":1})", response, error)) << error;
  std::string sse;
  EXPECT_TRUE(child->PollSse("", 120000, sse, nullptr, [](int, int64_t) { return false; }));
  EXPECT_EQ(EventIds(sse), (std::vector<int>{1}));
}

// A newer poll ends the wait of an older one at once; the older takes nothing, the newer gets
// what the child sends from then on.
TEST_F(McpStdioProcessTest, ANewerPollTakesOverFromAWaitingOne) {
  auto child = StartChild(FakeChildConfig());
  auto poll = [&] {
    return std::async(std::launch::async, [&] {
      std::string sse;
      child->PollSse("", 120000, sse);
      return sse;
    });
  };
  auto older = poll();
  ASSERT_TRUE(WaitUntil([&] { return CountOf(Log(), "long poll waiting") == 1; }, std::chrono::seconds(30)));
  auto newer = poll();
  ASSERT_EQ(older.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(older.get(), "retry: 1000\n: keepalive\n\n");
  ASSERT_TRUE(WaitUntil([&] { return CountOf(Log(), "long poll waiting") == 2; }, std::chrono::seconds(30)));
  std::string response, error;
  ASSERT_TRUE(Call(*child, "1", "notify", R"({"count":1})", response, error)) << error;
  ASSERT_EQ(newer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(EventIds(newer.get()), (std::vector<int>{1}));
}

TEST_F(McpStdioProcessTest, QueueKeepsTheNewest512AndReplaysByLastEventId) {
  auto child = StartChild(FakeChildConfig());
  std::string response, error;
  ASSERT_TRUE(Call(*child, "1", "notify", R"({"count":600})", response, error)) << error;
  std::string sse;
  child->PollSse("", 50, sse);
  auto all = EventIds(sse);
  ASSERT_EQ(all.size(), 512u);
  EXPECT_EQ(all.front(), 89);
  EXPECT_EQ(all.back(), 600);
  EXPECT_NE(sse.find("id: 600\nevent: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{\"n\":600}}\n\n"),
            std::string::npos);
  child->PollSse(" 598 ", 50, sse);  // replays what was already delivered
  EXPECT_EQ(EventIds(sse), (std::vector<int>{599, 600}));
  child->PollSse("0", 50, sse);  // older than everything kept: all kept ones
  EXPECT_EQ(EventIds(sse).size(), 512u);
  child->PollSse("abc", 50, sse);  // not a number: after the last delivered, so nothing
  EXPECT_EQ(sse, "retry: 1000\n: keepalive\n\n");
}

TEST_F(McpStdioProcessTest, QueueIsBoundedInBytesTooDroppingTheOldest) {
  TGatewayLimits limits;
  limits.QueueBytes = 10000;
  auto child = StartChild(FakeChildConfig(), limits);
  std::string response, error;
  // Each notification is a little over 1000 bytes: only the newest nine fit.
  ASSERT_TRUE(Call(*child, "1", "notify", R"({"count":20,"pad":1000})", response, error)) << error;
  std::string sse;
  child->PollSse("0", 50, sse);
  const std::vector<int> ids = EventIds(sse);
  ASSERT_EQ(ids.size(), 9u) << sse.size();
  EXPECT_EQ(ids.front(), 12);
  EXPECT_EQ(ids.back(), 20);
  // One message larger than the whole bound is still kept, alone, as the newest.
  ASSERT_TRUE(Call(*child, "2", "notify", R"({"count":1,"pad":20000})", response, error)) << error;
  child->PollSse("0", 50, sse);
  EXPECT_EQ(EventIds(sse), (std::vector<int>{21}));
}

// Delivered messages stay for a replay within one budget over all sessions: the oldest delivered
// of any session go first, and the undelivered ones do not count against it.
TEST_F(McpStdioProcessTest, DeliveredMessagesAreKeptWithinOneBudgetOverAllSessions) {
  auto budget = std::make_shared<TGatewayReplayBudget>(5000);
  Configs_.push_back(std::make_unique<TGatewayConfig>(FakeChildConfig()));
  TStdioMcpProcess first(*Configs_.back(), Logger(), "first111", {}, budget);
  TStdioMcpProcess second(*Configs_.back(), Logger(), "second22", {}, budget);
  first.Start();
  second.Start();
  std::string response, error, sse;
  // Three notifications of a little over 1000 bytes each, delivered by a poll.
  ASSERT_TRUE(Call(first, "1", "notify", R"({"count":3,"pad":1000})", response, error)) << error;
  ASSERT_TRUE(first.PollSse("", 50, sse));
  EXPECT_EQ(EventIds(sse), (std::vector<int>{1, 2, 3}));
  // Three more, not yet delivered, on the other session: all of the first session's are kept.
  ASSERT_TRUE(Call(second, "1", "notify", R"({"count":3,"pad":1000})", response, error)) << error;
  ASSERT_TRUE(first.PollSse("0", 50, sse));
  EXPECT_EQ(EventIds(sse), (std::vector<int>{1, 2, 3}));
  // Once they are delivered, the oldest of the first session make room for them.
  ASSERT_TRUE(second.PollSse("", 50, sse));
  EXPECT_EQ(EventIds(sse), (std::vector<int>{1, 2, 3}));
  ASSERT_TRUE(first.PollSse("0", 50, sse));
  EXPECT_EQ(EventIds(sse), (std::vector<int>{3}));
  ASSERT_TRUE(second.PollSse("0", 50, sse));
  EXPECT_EQ(EventIds(sse), (std::vector<int>{1, 2, 3}));
  EXPECT_LE(budget->Bytes(), 5000u);
}

// A delivered message that leaves its queue (past the entry bound) leaves the budget with it: no
// replay can reach it, so it holds no room that another session's messages need.
TEST_F(McpStdioProcessTest, AMessageLeavingItsQueueLeavesTheBudget) {
  auto budget = std::make_shared<TGatewayReplayBudget>(1 << 20);
  TGatewayLimits limits;
  limits.QueueEntries = 10;
  Configs_.push_back(std::make_unique<TGatewayConfig>(FakeChildConfig()));
  TStdioMcpProcess child(*Configs_.back(), Logger(), "bounded1", limits, budget);
  child.Start();
  std::string response, error, sse;
  for (int round = 0; round < 10; ++round) {
    ASSERT_TRUE(Call(child, std::to_string(round + 1), "notify", R"({"count":10})", response, error)) << error;
    ASSERT_TRUE(child.PollSse("", 50, sse));
    EXPECT_EQ(EventIds(sse).size(), 10u);
  }
  const size_t oneMessage = TGatewayReplayBudget::CostOf(
      R"({"jsonrpc":"2.0","method":"notifications/message","params":{"n":10}})");
  // At most the ten the queue holds, give or take a digit of their numbers.
  EXPECT_LE(budget->Bytes(), 10 * oneMessage);
  ASSERT_TRUE(child.PollSse("0", 50, sse));
  EXPECT_EQ(EventIds(sse).size(), 10u);
  child.Close();
}

TEST_F(McpStdioProcessTest, ALineOverTheLimitIsDroppedAndItsCallerFails) {
  TGatewayLimits limits;
  limits.LineBytes = 4096;
  auto child = StartChild(FakeChildConfig(), limits);
  struct Case {
    std::string name;
    std::string id;
    std::string method;
    std::string params;
    std::string error;  // empty: the call succeeds
  };
  const std::vector<Case> cases = {
      {"just within", "1", "big", R"({"bytes":4000})", ""},
      // The whole line arrives in one read, or in many, with its id at the very end.
      {"response over the limit", "2", "big", R"({"bytes":5000})",
       "MCP-Prozess hat eine zu lange Zeile gesendet: 5045 Bytes (höchstens 4096)"},
      {"string id", "\"big\"", "big", R"({"bytes":300000})",
       "MCP-Prozess hat eine zu lange Zeile gesendet: 300049 Bytes (höchstens 4096)"},
      // A junk line without an id: only logged; the answer after it comes through.
      {"junk before the answer", "3", "flood", R"({"bytes":200000})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string response, error;
    const auto start = Clock::now();
    const bool ok = Call(*child, c.id, c.method, c.params, response, error, 60000);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << error;
    } else {
      EXPECT_FALSE(ok);
      // A read may end between a late id and the line's end: then the caller is told a moment early.
      EXPECT_TRUE(error == c.error || error == "MCP-Prozess hat eine zu lange Zeile gesendet: mehr als 4096 Bytes")
          << error;
    }
  }
  const std::string log = Log();
  EXPECT_NE(log.find("[error] [testtag1] child stdout line of 5045 bytes dropped: longer than 4096 bytes"),
            std::string::npos) << log.substr(0, 2000);
  EXPECT_NE(log.find("child stdout line of 200000 bytes dropped"), std::string::npos);
  EXPECT_EQ(log.find(std::string(4500, 'b')), std::string::npos);  // a dropped line is not logged
  // A long notification is dropped without an event.
  std::string response, error, sse;
  ASSERT_TRUE(Call(*child, "4", "notify", R"({"count":2,"pad":5000})", response, error)) << error;
  child->PollSse("0", 50, sse);
  EXPECT_EQ(sse, "retry: 1000\n: keepalive\n\n");
  EXPECT_TRUE(child->IsRunning());

  // The id comes first and the line never ends: the caller is answered once the limit is passed.
  auto endless = StartChild(FakeChildConfig(), limits);
  const auto start = Clock::now();
  EXPECT_FALSE(Call(*endless, "\"e\"", "endless", R"({"bytes":1000000})", response, error, 60000));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(error, "MCP-Prozess hat eine zu lange Zeile gesendet: mehr als 4096 Bytes");
}

TEST_F(McpStdioProcessTest, RetireFailsWaitingCallsAtOnceAndRefusesNewOnes) {
  auto child = StartChild(FakeChildConfig());
  auto waiting = std::async(std::launch::async, [&] {
    std::string r, e;
    Call(*child, "1", "sleep", R"({"ms":120000})", r, e, 120000);
    return e;
  });
  ASSERT_TRUE(WaitUntil([&] { return Log().find("HTTP -> child") != std::string::npos; }));
  child->Retire();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), "MCP-Session wird geschlossen");
  std::string response, error;
  EXPECT_FALSE(Call(*child, "2", "echo", "{}", response, error));
  EXPECT_EQ(error, "MCP-Session wird geschlossen");
  // A long poll does not wait any more.
  const auto start = Clock::now();
  std::string sse;
  child->PollSse("", 60000, sse);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
}

TEST_F(McpStdioProcessTest, FailPendingCallEndsOnlyThatCall) {
  auto child = StartChild(FakeChildConfig());
  auto call = [&](std::string id) {
    return std::async(std::launch::async, [&, id] {
      std::string r, e;
      return Call(*child, id, "sleep", R"({"ms":1500})", r, e, 60000) ? r : "failed: " + e;
    });
  };
  auto cancelled = call("\"c\"");
  auto kept = call("7");
  ASSERT_TRUE(WaitUntil([&] { return Log().find("\"id\" : 7") != std::string::npos || Log().find("\"id\":7") != std::string::npos; }));
  ASSERT_TRUE(WaitUntil([&] { return Log().find("\"c\"") != std::string::npos; }));
  child->FailPendingCall("\"c\"", "cancelled");
  child->FailPendingCall("\"nope\"", "no such call");
  ASSERT_EQ(cancelled.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(cancelled.get(), "failed: cancelled");
  EXPECT_EQ(kept.get(), R"({"jsonrpc":"2.0","id":7,"result":{"slept":1500}})");
}

TEST_F(McpStdioProcessTest, ChildEndings) {
  struct Case {
    std::string method;
    std::string params;
    std::vector<std::string> reasons;  // any of these
  };
  const std::vector<Case> cases = {
      {"exit", R"({"code":3})", {"MCP-Prozess wurde beendet, Exitstatus 768"}},
      {"exit", R"({"code":0})", {"MCP-Prozess wurde beendet, Exitstatus 0"}},
      {"close-stdout", "{}", {"MCP-Prozess hat stdout geschlossen"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + c.params);
    auto child = StartChild(FakeChildConfig());
    std::string response, error;
    EXPECT_FALSE(Call(*child, "1", c.method, c.params, response, error));
    EXPECT_EQ(c.reasons[0], error);
    EXPECT_FALSE(child->IsRunning());
    // Later writes are refused with the same reason, and a poll gets the error event.
    EXPECT_FALSE(child->SendMessage(R"({"jsonrpc":"2.0","method":"x"})", error));
    EXPECT_EQ(c.reasons[0], error);
    std::string sse;
    child->PollSse("", 20, sse);
    EXPECT_EQ(sse, "event: gateway-error\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\","
                   "\"params\":{\"level\":\"error\",\"logger\":\"ostrakel\",\"data\":\"" + c.reasons[0] + "\"}}\n\n");
  }
}

TEST_F(McpStdioProcessTest, ShellFormRunsTheCommandAndAMissingOneEndsWith127) {
  TGatewayConfig config;
  config.StdioCommand = std::string(FAKE_CHILD_BIN) + " --ignored-option";
  auto child = StartChild(config);
  std::string response, error;
  ASSERT_TRUE(Call(*child, "1", "echo", "{}", response, error)) << error;
  config.StdioCommand = "surely-no-such-command-here";
  auto missing = StartChild(config);
  EXPECT_FALSE(Call(*missing, "1", "initialize", "{}", response, error));
  EXPECT_TRUE(error == "MCP-Prozess wurde beendet, Exitstatus 32512" || error == "MCP-Prozess hat stdout geschlossen" ||
              error == "Schreiben an MCP-Prozess fehlgeschlagen: Broken pipe")
      << error;
}

TEST_F(McpStdioProcessTest, DirectFormWithAMissingProgramFailsToStart) {
  TGatewayConfig config;
  config.Executable = "/no/such/program";
  TStdioMcpProcess child(config, Logger(), "x");
  try {
    child.Start();
    ADD_FAILURE() << "started";
  } catch (const EStdioMcpProcess& e) {
    EXPECT_EQ(std::string(e.what()).rfind("MCP-Prozess konnte nicht gestartet werden: ", 0), 0u) << e.what();
  }
  std::string reason;
  EXPECT_FALSE(child.AliveState(reason));
  EXPECT_EQ(reason, "MCP-Prozess ist nicht aktiv");
}

TEST_F(McpStdioProcessTest, EnvironmentOverridesMatchNamesExactlyAndCwdIsUsed) {
  setenv("GW_TEST_KEEP", "kept", 1);
  TGatewayConfig config = FakeChildConfig();
  TGatewayConfig::AddNameValue(config.Env, "gw_test_keep=lower", "--env");
  TGatewayConfig::AddNameValue(config.Env, "GW_T=hello world", "--env");
  config.Cwd = Dir_.path();
  auto child = StartChild(config);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GW_TEST_KEEP", "\"kept\""}, {"gw_test_keep", "\"lower\""}, {"GW_T", "\"hello world\""}, {"GW_NONE", "null"}};
  for (const auto& [name, value] : cases) {
    std::string response, error;
    ASSERT_TRUE(Call(*child, "1", "env", R"({"name":")" + name + "\"}", response, error)) << error;
    EXPECT_NE(response.find("{\"value\":" + value + "}"), std::string::npos) << name << ": " << response;
  }
  std::string response, error;
  ASSERT_TRUE(Call(*child, "2", "cwd", "{}", response, error)) << error;
  EXPECT_NE(response.find(std::filesystem::canonical(Dir_.path()).string()), std::string::npos) << response;
}

TEST_F(McpStdioProcessTest, CloseFailsWaitingCallsAndStopsTheChild) {
  auto child = StartChild(FakeChildConfig());
  pid_t pid = child->Pid();
  auto waiting = std::async(std::launch::async, [&] {
    std::string r, e;
    Call(*child, "1", "sleep", R"({"ms":5000})", r, e);
    return e;
  });
  ASSERT_TRUE(WaitUntil([&] { return Log().find("HTTP -> child") != std::string::npos; }));
  child->Close();
  EXPECT_EQ(waiting.get(), "MCP-Session wird geschlossen");
  EXPECT_TRUE(process_gone(pid));
  std::string reason;
  EXPECT_FALSE(child->AliveState(reason));
  EXPECT_NE(Log().find("[info] [testtag1] child closed"), std::string::npos);
  child->Close();  // a second close does nothing
}

TEST_F(McpStdioProcessTest, CloseKillsAChildThatIgnoresSigterm) {
  auto child = StartChild(FakeChildConfig({"--ignore-term"}));
  std::string response, error;
  ASSERT_TRUE(Call(*child, "1", "echo", "{}", response, error)) << error;  // SIGTERM is ignored by now
  pid_t pid = child->Pid();
  auto start = Clock::now();
  child->Close();
  auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1400));  // the grace time passed, then SIGKILL
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_TRUE(process_gone(pid));
}

// Whoever asks to stop the child returns once it is gone, also while another thread is stopping it.
TEST_F(McpStdioProcessTest, ACloseDuringAnotherReturnsOnceTheChildIsGone) {
  auto child = StartChild(FakeChildConfig({"--ignore-term"}));
  std::string response, error;
  ASSERT_TRUE(Call(*child, "1", "echo", "{}", response, error)) << error;  // SIGTERM is ignored by now
  const pid_t pid = child->Pid();
  auto first = std::async(std::launch::async, [&] { child->Close(); });
  ASSERT_TRUE(
      WaitUntil([&] { return Log().find("terminating child") != std::string::npos; }, std::chrono::seconds(30)));
  child->Close();
  EXPECT_TRUE(process_gone(pid));
  first.get();
}

TEST_F(McpStdioProcessTest, CloseDoesNotWaitForeverForPipesHeldOutsideTheGroup) {
  auto child = StartChild(FakeChildConfig());
  std::string response, error;
  ASSERT_TRUE(Call(*child, "1", "hold-pipes", R"({"seconds":60})", response, error)) << error;
  pid_t holder = TJson::parse(response)["result"]["holder"].get<pid_t>();
  auto start = Clock::now();
  child->Close();
  auto took = Clock::now() - start;
  ::kill(holder, SIGKILL);
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_FALSE(child->IsRunning());
}

TEST_F(McpStdioProcessTest, CloseStopsWhatTheChildLeftInItsProcessGroup) {
  auto child = StartChild(FakeChildConfig());
  std::string response, error;
  ASSERT_TRUE(Call(*child, "1", "hold-pipes", R"({"seconds":60,"escape":false})", response, error)) << error;
  pid_t holder = TJson::parse(response)["result"]["holder"].get<pid_t>();
  auto start = Clock::now();
  child->Close();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));  // bounded; the holder's end below is the point
  bool gone = WaitUntil([&] {
    std::string stat = ambtest::read_file("/proc/" + std::to_string(holder) + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  });
  if (!gone) ::kill(holder, SIGKILL);
  EXPECT_TRUE(gone);
}

TEST_F(McpStdioProcessTest, WriteToAChildThatNeverReadsIsBounded) {
  TGatewayConfig config = FakeChildConfig({"--no-read"});
  config.RequestTimeout = 300;
  auto child = StartChild(config);
  std::string big(4 << 20, 'x');
  std::string error;
  auto start = Clock::now();
  EXPECT_FALSE(child->SendMessage(R"({"jsonrpc":"2.0","method":"n","params":{"x":")" + big + "\"}}", error));
  EXPECT_EQ(error, "Schreiben an MCP-Prozess fehlgeschlagen: Zeitüberschreitung nach 300 ms");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  EXPECT_FALSE(child->IsRunning());
}

}  // namespace
}  // namespace ostrakel
