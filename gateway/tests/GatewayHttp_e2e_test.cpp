// The real ostrakel binary over real sockets, with the scripted fake child behind it.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <optional>
#include <iostream>
#include <regex>
#include <set>
#include <thread>

#include "gateway/tests/GatewayHarness.h"
#include "gateway/tests/GatewayTestSupport.h"
#include "runtime/JsonText.h"
#include "testsupport/process.h"
#include "testsupport/tempdir.h"

namespace ostrakel {
namespace {

using namespace ostrakel::test;

std::vector<std::string> FakeArgs(std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--exec", FAKE_CHILD_BIN, "--logLevel", "debug"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::string ErrorBody(const std::string& id, int code, const std::string& message) {
  return "{ \"jsonrpc\" : \"2.0\", \"id\" : " + id + ", \"error\" : { \"code\" : " + std::to_string(code) +
         ", \"message\" : " + JsonQuoteText(message) + " } }";
}

// The account the gateway runs as where an ordinary user's limits matter: "nobody" when the tests
// run as root; the test's own account when there is none to drop to.
const ambtest::Account* OrdinaryAccount() {
  static const std::optional<ambtest::Account> account = ambtest::unprivileged_account();
  return account ? &*account : nullptr;
}

// The id named by the first "Session <id> retired" log line.
std::string RetiredSessionId(const std::string& log) {
  std::smatch m;
  return std::regex_search(log, m, std::regex("Session ([0-9a-f-]{36}) retired: ")) ? m[1].str() : "";
}

TEST(GatewayHttpTest, HandshakeCallsAndNumbersPassThroughExactly) {
  TGatewayHarness gw(FakeArgs());
  ASSERT_TRUE(gw.Ready());
  auto init = gw.Post(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
  ASSERT_EQ(init.status, 200) << init.raw;
  EXPECT_EQ(init.headers["x-request-id"], "GW-00000001");
  EXPECT_EQ(init.headers["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(init.headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(init.headers["mcp-protocol-version"], "2025-06-18");
  const std::string session = init.headers["mcp-session-id"];
  EXPECT_TRUE(std::regex_match(session, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
  EXPECT_EQ(init.body,
            R"({"jsonrpc":"2.0","id":0,"result":{"capabilities":{},"serverInfo":{"name":"fake","version":"1"},"protocolVersion":"2025-06-18"}})");

  auto note = gw.Post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", session);
  EXPECT_EQ(note.status, 202);
  EXPECT_EQ(note.body, "");
  EXPECT_EQ(note.headers["mcp-session-id"], session);
  EXPECT_EQ(note.headers["mcp-protocol-version"], "2025-06-18");
  EXPECT_EQ(note.headers["x-request-id"], "GW-00000002");

  // 64-bit ids, large and fractional numbers and escapes survive the gateway's re-serialisation.
  auto echo = gw.Post(R"({"jsonrpc":"2.0","id":9007199254740993,"method":"echo","params":)"
                      R"({"u":18446744073709551615,"n":-9223372036854775808,"f":0.1,"e":1e300,"s":"\u001b\"é"}})",
                      session);
  ASSERT_EQ(echo.status, 200) << echo.raw;
  EXPECT_EQ(echo.body, R"({"jsonrpc":"2.0","id":9007199254740993,"result":{"params":)"
                       R"({"u":18446744073709551615,"n":-9223372036854775808,"f":0.1,"e":1e+300,"s":"\u001b\"é"}}})");
  // The upper-case session id finds the session; Accept with only event-stream gives one SSE event.
  std::string upper = session;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto sse = gw.Post(R"({"jsonrpc":"2.0","id":"s1","method":"echo"})", upper, {{"Accept", "text/event-stream"}});
  ASSERT_EQ(sse.status, 200) << sse.raw;
  EXPECT_EQ(sse.headers["content-type"], "text/event-stream; charset=utf-8");
  EXPECT_EQ(sse.headers["cache-control"], "no-cache, no-transform");
  EXPECT_EQ(sse.headers["x-accel-buffering"], "no");
  EXPECT_EQ(sse.body, "id: response-" + sse.headers["x-request-id"] +
                          "\nevent: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":\"s1\",\"result\":{\"params\":{}}}\n\n");
  auto both = gw.Post(R"({"jsonrpc":"2.0","id":"s2","method":"echo"})", session,
                      {{"Accept", "application/json, text/event-stream"}});
  EXPECT_EQ(both.headers["content-type"], "application/json; charset=utf-8");
  // A child's error response is a normal answer.
  auto fail = gw.Post(R"({"jsonrpc":"2.0","id":3,"method":"fail"})", session);
  EXPECT_EQ(fail.status, 200);
  EXPECT_EQ(fail.body, R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"nope"}})");
}

TEST(GatewayHttpTest, RefusalsCarryTheirStatusCodeAndMessage) {
  // A request the gateway forwarded by mistake would fail only after the request time-out.
  TGatewayHarness gw(FakeArgs({"--maximumRequestBytes", "300", "--requestTimeout", "5000"}));
  ASSERT_TRUE(gw.Ready());
  const std::string session = gw.OpenSession();
  struct Case {
    std::string name;
    std::string method;
    std::string body;
    THeaders headers;
    int status;
    std::string expected;  // exact body
    std::string target = "/mcp";
  };
  const THeaders json = {{"Content-Type", "application/json"}};
  auto with = [&](THeaders h, std::vector<std::pair<std::string, std::string>> more) {
    h.insert(h.end(), more.begin(), more.end());
    return h;
  };
  const std::string padded = R"({"jsonrpc":"2.0","method":"n","params":{"p":")";
  const std::string exact = padded + std::string(300 - padded.size() - 3, 'x') + "\"}}";
  const std::vector<Case> cases = {
      {"no session", "POST", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", json, 400,
       ErrorBody("null", -32000, "Bad Request: No valid session ID provided")},
      {"unknown session", "POST", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
       with(json, {{"MCP-Session-Id", "00000000-0000-0000-0000-000000000000"}}), 404,
       ErrorBody("null", -32001, "Session not found or expired")},
      // The session is looked up before the initialize check: an unknown one is 404.
      {"initialize on an unknown session", "POST", R"({"jsonrpc":"2.0","id":1,"method":"initialize"})",
       with(json, {{"MCP-Session-Id", "00000000-0000-0000-0000-000000000000"}}), 404,
       ErrorBody("null", -32001, "Session not found or expired")},
      {"initialize again", "POST", R"({"jsonrpc":"2.0","id":"again","method":"initialize"})",
       with(json, {{"MCP-Session-Id", session}}), 400, ErrorBody("\"again\"", -32600, "Session is already initialized")},
      {"other protocol", "POST", R"({"jsonrpc":"2.0","id":4,"method":"echo"})",
       with(json, {{"MCP-Session-Id", session}, {"MCP-Protocol-Version", "2024-11-05"}}), 400,
       ErrorBody("4", -32600, "Unsupported MCP protocol version 2024-11-05; session negotiated 2025-11-25")},
      {"batch", "POST", R"([{"jsonrpc":"2.0","id":1,"method":"x"}])", json, 400,
       ErrorBody("null", -32600, "Only one JSON-RPC object per POST is supported")},
      {"not json rpc", "POST", R"({"jsonrpc":2,"id":1,"method":"x"})", json, 400,
       ErrorBody("null", -32600, "Invalid JSON-RPC message")},
      {"no method no result", "POST", R"({"jsonrpc":"2.0","id":1})", json, 400,
       ErrorBody("null", -32600, "Invalid JSON-RPC message")},
      // No answer could name a request with a null id: refused, never forwarded, no session made.
      {"null id", "POST", R"({"jsonrpc":"2.0","id":null,"method":"echo"})", with(json, {{"MCP-Session-Id", session}}),
       400, ErrorBody("null", -32600, "Invalid JSON-RPC message: a request id must not be null")},
      {"initialize with a null id", "POST", R"({"jsonrpc":"2.0","id":null,"method":"initialize"})", json, 400,
       ErrorBody("null", -32600, "Invalid JSON-RPC message: a request id must not be null")},
      {"content type", "POST", "{}", {{"Content-Type", "text/plain"}}, 415,
       ErrorBody("null", -32600, "Content-Type must be application/json")},
      {"too large", "POST", exact + " ", json, 413, ErrorBody("null", -32600, "Request body too large")},
      {"exactly the limit", "POST", exact, with(json, {{"MCP-Session-Id", session}}), 202, ""},
      {"unknown path", "POST", "{}", json, 404, ErrorBody("null", -32001, "Endpoint not found"), "/other"},
      {"path in other case", "GET", "", {}, 404, ErrorBody("null", -32001, "Endpoint not found"), "/MCP"},
      {"query string", "POST", R"({"jsonrpc":"2.0","id":1,"method":"x"})", json, 400,
       ErrorBody("null", -32000, "Bad Request: No valid session ID provided"), "/mcp?x=1"},
      {"put", "PUT", "", {}, 405, ErrorBody("null", -32000, "Method not allowed")},
      {"options", "OPTIONS", "", {}, 204, ""},
      {"get without session", "GET", "", {}, 400, ErrorBody("null", -32000, "Invalid or missing session ID")},
      {"get unknown session", "GET", "", {{"MCP-Session-Id", "nope"}}, 404,
       ErrorBody("null", -32001, "Session not found or expired")},
      {"delete without session", "DELETE", "", {}, 400, ErrorBody("null", -32000, "Invalid or missing session ID")},
      {"origin with cors off", "POST", "{}", with(json, {{"Origin", "https://evil.example"}}), 403,
       ErrorBody("null", -32000, "Origin not allowed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = gw.Send(c.method, c.body, c.headers, c.target);
    EXPECT_EQ(reply.status, c.status) << reply.raw;
    EXPECT_EQ(reply.body, c.expected);
    EXPECT_TRUE(std::regex_match(reply.headers["x-request-id"], std::regex("GW-\\d{8}")));
    EXPECT_EQ(reply.headers["x-content-type-options"], "nosniff");
    if (!c.expected.empty()) {
      EXPECT_EQ(reply.headers["mcp-protocol-version"], "2025-11-25");
    }
  }
  auto put = gw.Send("PUT", "");
  EXPECT_EQ(put.headers["allow"], "POST, GET, DELETE, OPTIONS");
  auto parse = gw.Post("{\"jsonrpc\":");
  EXPECT_EQ(parse.status, 400);
  EXPECT_EQ(parse.body.rfind(R"({ "jsonrpc" : "2.0", "id" : null, "error" : { "code" : -32700, "message" : "Parse error: )", 0), 0u)
      << parse.body;
  auto empty = gw.Post("");
  EXPECT_EQ(empty.status, 400);
  EXPECT_NE(empty.body.find("-32700"), std::string::npos);
  auto again = gw.Post(R"({"jsonrpc":"2.0","id":"again","method":"initialize"})", session);
  EXPECT_EQ(again.headers["mcp-session-id"], session);
  const std::string log = gw.Out();
  EXPECT_EQ(log.find("\"id\" : null"), std::string::npos) << log;
  EXPECT_EQ(CountOf(log, "child started"), 1u);
}

// Clients that stream a request body send it chunked: it is read under the same size cap as
// others; a malformed chunk is 400 and a chunked body with a Content-Length too.
TEST(GatewayHttpTest, ChunkedPostsAreRead) {
  TGatewayHarness gw(FakeArgs({"--maximumRequestBytes", "300"}), OrdinaryAccount());
  ASSERT_TRUE(gw.Ready());
  const THeaders json = {{"Content-Type", "application/json"}};
  auto send = [&](const std::vector<std::string>& chunks, THeaders headers) {
    return ambtest::parse_http_reply(ambtest::raw_exchange(gw.Port(), ambtest::chunked_request("POST", "/mcp", chunks, headers)));
  };
  auto init = send({R"({"jsonrpc":"2.0","id":0,)", R"("method":"initialize","params":)",
                    R"({"protocolVersion":"2025-11-25"}})"},
                   json);
  ASSERT_EQ(init.status, 200) << init.raw;
  const std::string session = init.headers["mcp-session-id"];
  ASSERT_FALSE(session.empty());
  THeaders inSession = json;
  inSession.emplace_back("MCP-Session-Id", session);
  auto echo = send({R"({"jsonrpc":"2.0","id":1,"method":"echo",)", R"("params":{"text":"in chunks"}})"}, inSession);
  EXPECT_EQ(echo.status, 200) << echo.raw;
  EXPECT_EQ(echo.body, R"({"jsonrpc":"2.0","id":1,"result":{"params":{"text":"in chunks"}}})");

  // 301 bytes in chunks: past the cap, answered in the gateway's words.
  const std::string padded = R"({"jsonrpc":"2.0","method":"n","params":{"p":")";
  const std::string over = padded + std::string(301 - padded.size() - 3, 'x') + "\"}}";
  auto large = send({over.substr(0, 200), over.substr(200)}, inSession);
  EXPECT_EQ(large.status, 413);
  EXPECT_EQ(large.body, ErrorBody("null", -32600, "Request body too large"));
  // Exactly at the cap it is read and forwarded (a notification: 202).
  const std::string exact = padded + std::string(300 - padded.size() - 3, 'x') + "\"}}";
  EXPECT_EQ(send({exact.substr(0, 150), exact.substr(150)}, inSession).status, 202);

  const std::string head = "POST /mcp HTTP/1.1\r\nContent-Type: application/json\r\nMCP-Session-Id: " + session +
                           "\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n";
  const std::string body = R"({"jsonrpc":"2.0","method":"n"})";
  struct Case {
    std::string name;
    std::string request;
  };
  const std::vector<Case> malformed = {
      {"no hex size", head + "\r\nzz\r\n" + body + "\r\n0\r\n\r\n"},
      {"data longer than its size", head + "\r\n4\r\n" + body + "\r\n0\r\n\r\n"},
      {"Content-Length beside it", head + "Content-Length: 30\r\n\r\n1e\r\n" + body + "\r\n0\r\n\r\n"},
      {"a bare LF after the data", head + "\r\n1e\r\n" + body + "\n0\r\n\r\n"},
      {"a blank before the size", head + "\r\n 1e\r\n" + body + "\r\n0\r\n\r\n"},
      // Without its empty last line, the request behind it is no trailer field.
      {"a request where the trailer ends", head + "\r\n1e\r\n" + body + "\r\n0\r\nGET /mcp HTTP/1.1\r\n\r\n"},
  };
  for (const Case& c : malformed) {
    auto reply = ambtest::parse_http_reply(ambtest::raw_exchange(gw.Port(), c.request));
    EXPECT_EQ(reply.status, 400) << c.name << ": " << reply.raw;
  }
  EXPECT_EQ(CountOf(gw.Out(), "HTTP -> child: { \"jsonrpc\" : \"2.0\", \"method\" : \"n\""), 1u);
}

TEST(GatewayHttpTest, AuthHealthHeadersAndCors) {
  TGatewayHarness gw(FakeArgs({"--authToken", "s3cret", "--healthEndpoint", "healthz", "--header", "X-Extra: 1",
                               "--header", "Cache-Control=private", "--cors-origin", "https://app.example",
                               "--ssePollTimeout", "100"}));
  ASSERT_TRUE(gw.Ready());
  const THeaders good = {{"Authorization", "Bearer s3cret"}};
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    THeaders headers;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"unknown path, wrong token", "GET", "/x", {{"Authorization", "Bearer no"}}, 404,
       ErrorBody("null", -32001, "Endpoint not found")},
      {"put without token", "PUT", "/mcp", {}, 401, ErrorBody("null", -32000, "Unauthorized")},
      {"token case matters", "PUT", "/mcp", {{"Authorization", "bearer s3cret"}}, 401, ErrorBody("null", -32000, "Unauthorized")},
      {"longer token", "PUT", "/mcp", {{"Authorization", "Bearer s3cret2"}}, 401, ErrorBody("null", -32000, "Unauthorized")},
      {"put with token", "PUT", "/mcp", good, 405, ErrorBody("null", -32000, "Method not allowed")},
      {"options needs no token", "OPTIONS", "/mcp", {{"Origin", "https://app.example/"}}, 204, ""},
      {"health", "GET", "/HEALTHZ", {}, 200, "ok"},
      {"health post", "POST", "/healthz", {}, 405, ""},
      {"health head", "HEAD", "/healthz", {}, 405, ""},
      {"foreign origin", "GET", "/healthz", {{"Origin", "https://evil.example"}}, 403,
       ErrorBody("null", -32000, "Origin not allowed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = gw.Send(c.method, "", c.headers, c.target);
    EXPECT_EQ(reply.status, c.status) << reply.raw;
    if (c.method != "HEAD") {
      EXPECT_EQ(reply.body, c.body);
    }
    EXPECT_EQ(reply.headers["x-extra"], "1");
    EXPECT_EQ(reply.headers["x-content-type-options"], "nosniff");
  }
  auto unauthorized = gw.Send("GET", "", {});
  EXPECT_EQ(unauthorized.headers["www-authenticate"], "Bearer");
  auto health = gw.Send("GET", "", {}, "/healthz");
  EXPECT_EQ(health.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(gw.Send("POST", "", {}, "/healthz").headers["allow"], "GET");
  auto options = gw.Send("OPTIONS", "", {{"Origin", "https://APP.example//"}});
  EXPECT_EQ(options.headers["access-control-allow-origin"], "https://APP.example");
  EXPECT_EQ(options.headers["vary"], "Origin");
  EXPECT_EQ(options.headers["access-control-allow-methods"], "POST, GET, DELETE, OPTIONS");
  EXPECT_EQ(options.headers["access-control-allow-headers"],
            "Accept, Authorization, Content-Type, MCP-Protocol-Version, MCP-Session-Id, Last-Event-ID");
  EXPECT_EQ(options.headers["access-control-expose-headers"], "MCP-Protocol-Version, MCP-Session-Id, X-Request-Id");
  EXPECT_EQ(options.headers["access-control-max-age"], "600");
  EXPECT_EQ(options.headers["allow"], "POST, GET, DELETE, OPTIONS");
  // Configured headers replace the gateway's own.
  auto init = gw.Post(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", "", good);
  EXPECT_EQ(init.status, 200);
  auto poll = gw.Send("GET", "", {{"Authorization", "Bearer s3cret"}, {"MCP-Session-Id", init.headers["mcp-session-id"]},
                                  {"Last-Event-ID", "0"}});
  EXPECT_EQ(poll.headers["cache-control"], "private");
}

TEST(GatewayHttpTest, StrictAcceptChecks) {
  TGatewayHarness gw(FakeArgs({"--strictAccept", "--ssePollTimeout", "50"}));
  ASSERT_TRUE(gw.Ready());
  const THeaders both = {{"Accept", "application/json, text/event-stream"}};
  auto init = gw.Post(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", "", {{"Accept", "application/json"}});
  EXPECT_EQ(init.status, 406);
  EXPECT_EQ(init.body, ErrorBody("null", -32600, "Accept must include application/json and text/event-stream"));
  init = gw.Post(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", "", both);
  ASSERT_EQ(init.status, 200);
  std::string session = init.headers["mcp-session-id"];
  auto missing = gw.Post(R"({"jsonrpc":"2.0","id":2,"method":"echo"})", session, both);
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, ErrorBody("2", -32600, "MCP-Protocol-Version header is required after initialization"));
  auto ok = gw.Post(R"({"jsonrpc":"2.0","id":2,"method":"echo"})", session,
                    {{"Accept", "application/json, text/event-stream"}, {"MCP-Protocol-Version", "2025-11-25"}});
  EXPECT_EQ(ok.status, 200);
  auto get = gw.Send("GET", "", {{"MCP-Session-Id", session}});
  EXPECT_EQ(get.status, 406);
  EXPECT_EQ(get.body, ErrorBody("null", -32600, "Accept must include text/event-stream"));
}

TEST(GatewayHttpTest, LongPollDeliversChildMessagesAndServerRequests) {
  TGatewayHarness gw(FakeArgs({"--ssePollTimeout", "300"}));
  ASSERT_TRUE(gw.Ready());
  const std::string session = gw.OpenSession();
  const THeaders poll = {{"MCP-Session-Id", session}, {"Accept", "text/event-stream"}};
  auto keepalive = gw.Send("GET", "", poll);
  EXPECT_EQ(keepalive.status, 200);
  EXPECT_EQ(keepalive.body, "retry: 1000\n: keepalive\n\n");
  EXPECT_EQ(keepalive.headers["content-type"], "text/event-stream; charset=utf-8");
  EXPECT_EQ(keepalive.headers["mcp-session-id"], session);

  ASSERT_EQ(gw.Post(R"({"jsonrpc":"2.0","id":1,"method":"notify","params":{"count":2}})", session).status, 200);
  auto events = gw.Send("GET", "", poll);
  EXPECT_EQ(events.body,
            "id: 1\nevent: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{\"n\":1}}\n\n"
            "id: 2\nevent: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{\"n\":2}}\n\n"
            "retry: 0\n\n");
  auto replay = gw.Send("GET", "", {{"MCP-Session-Id", session}, {"Last-Event-ID", "1"}});
  EXPECT_EQ(replay.body.substr(0, 6), "id: 2\n");

  // A server-to-client request: the POST waits while the GET carries the child's request, and the
  // client's answer is POSTed as a response.
  auto ask = std::async(std::launch::async, [&] {
    return gw.Post(R"({"jsonrpc":"2.0","id":"ask-1","method":"ask"})", session);
  });
  std::string request;
  for (int i = 0; i < 20 && request.find("sampling/createMessage") == std::string::npos; ++i) {
    request = gw.Send("GET", "", poll).body;
  }
  ASSERT_NE(request.find("\"id\":\"srv-1\""), std::string::npos) << request;
  auto answer = gw.Post(R"({"jsonrpc":"2.0","id":"srv-1","result":{"text":"canned"}})", session);
  EXPECT_EQ(answer.status, 202);
  auto asked = ask.get();
  EXPECT_EQ(asked.status, 200);
  EXPECT_EQ(asked.body, R"({"jsonrpc":"2.0","id":"ask-1","result":{"clientSaid":{"text":"canned"}}})");
}

TEST(GatewayHttpTest, DeleteEndsTheSessionAndItsChild) {
  TGatewayHarness gw(FakeArgs());
  ASSERT_TRUE(gw.Ready());
  const std::string session = gw.OpenSession();
  pid_t pid = gw.ChildPid();
  ASSERT_GT(pid, 0);
  auto del = gw.Send("DELETE", "", {{"MCP-Session-Id", session}});
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, "");
  EXPECT_EQ(del.headers["mcp-session-id"], session);
  EXPECT_TRUE(process_gone(pid));  // stopped before the reply was sent
  EXPECT_EQ(gw.Post(R"({"jsonrpc":"2.0","id":1,"method":"echo"})", session).status, 404);
  EXPECT_EQ(gw.Send("GET", "", {{"MCP-Session-Id", session}}).status, 404);
  EXPECT_EQ(gw.Send("DELETE", "", {{"MCP-Session-Id", session}}).status, 404);
  EXPECT_TRUE(gw.WaitOut("Session " + session + " retired: client DELETE"));
}

TEST(GatewayHttpTest, DeleteDuringALongPollEndsThePollAndTheChild) {
  // A client keeps a long poll open all the time and deletes its session from another connection.
  TGatewayHarness gw(FakeArgs({"--ssePollTimeout", "300000"}));
  ASSERT_TRUE(gw.Ready());
  const std::string session = gw.OpenSession();
  pid_t pid = gw.ChildPid();
  ASSERT_GT(pid, 0);
  auto poll = std::async(std::launch::async, [&] { return gw.Send("GET", "", {{"MCP-Session-Id", session}}); });
  ASSERT_TRUE(gw.WaitOut("] long poll waiting up to 300000 ms"));
  EXPECT_EQ(gw.Send("DELETE", "", {{"MCP-Session-Id", session}}).status, 200);
  ASSERT_EQ(poll.wait_for(std::chrono::seconds(30)), std::future_status::ready);  // not after the poll time
  EXPECT_EQ(poll.get().status, 200);
  EXPECT_TRUE(WaitUntil([&] { return process_gone(pid); }, std::chrono::seconds(20)));
  EXPECT_EQ(gw.Send("GET", "", {{"MCP-Session-Id", session}}).status, 404);
}

TEST(GatewayHttpTest, DeleteAnswersTheWaitingCallsAndStopsTheChildAtOnce) {
  // The waiting request would otherwise hold the session, and its child, for a minute.
  TGatewayHarness gw(FakeArgs());
  ASSERT_TRUE(gw.Ready());
  const std::string session = gw.OpenSession();
  const pid_t pid = gw.ChildPid();
  ASSERT_GT(pid, 0);
  auto waiting = std::async(std::launch::async, [&] {
    return gw.Post(Request("\"w1\"", "sleep", R"({"ms":300000})"), session);
  });
  ASSERT_TRUE(gw.WaitOut("\"method\" : \"sleep\""));
  EXPECT_EQ(gw.Send("DELETE", "", {{"MCP-Session-Id", session}}).status, 200);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto reply = waiting.get();
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.body, ErrorBody("\"w1\"", -32603, "MCP-Session wird geschlossen"));
  // Within the close time (SIGTERM, 1.5 s grace, SIGKILL).
  EXPECT_TRUE(WaitUntil([&] { return process_gone(pid); }, std::chrono::seconds(20)));
  EXPECT_TRUE(gw.WaitOut("] child closed"));
}

// With a child that ignores SIGTERM (so that stopping it takes its grace time), in every interleaving
// of the last release: a call waiting when DELETE comes is answered while the child still runs, and
// the DELETE answers once the child is gone.
TEST(GatewayHttpTest, DeleteAnswersAWaitingCallAtOnceAndItselfOnceTheChildIsGone) {
  TGatewayHarness gw(FakeArgs({"--arg", "--ignore-term"}));
  ASSERT_TRUE(gw.Ready());
  for (size_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string session = gw.OpenSession();  // answered once the child has set SIGTERM aside
    const pid_t pid = gw.ChildPid(round);
    ASSERT_GT(pid, 0);
    auto waiting = std::async(std::launch::async, [&] {
      auto reply = gw.Post(Request("\"w1\"", "sleep", R"({"ms":120000})"), session);
      return std::make_pair(reply, process_gone(pid));
    });
    ASSERT_TRUE(WaitUntil([&] { return CountOf(gw.Out(), "\"method\" : \"sleep\"") == round + 1; },
                          std::chrono::seconds(30)));
    auto del = gw.Send("DELETE", "", {{"MCP-Session-Id", session}});
    const bool goneAtDelete = process_gone(pid);
    EXPECT_EQ(del.status, 200);
    EXPECT_TRUE(goneAtDelete);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto [reply, goneAtCallReply] = waiting.get();
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(reply.body, ErrorBody("\"w1\"", -32603, "MCP-Session wird geschlossen"));
    EXPECT_FALSE(goneAtCallReply);  // answered before the child's grace time was over
  }
}

// A client that drops its connection while its long poll waits: the poll ends at once, and the
// session's idle time counts from then, not from the end of the poll time.
TEST(GatewayHttpTest, ALongPollWhoseClientHasGoneEndsAndTheSessionExpires) {
  TGatewayHarness gw(FakeArgs({"--ssePollTimeout", "300000", "--sessionTimeout", "1000"}));
  ASSERT_TRUE(gw.Ready());
  const std::string session = gw.OpenSession();
  const pid_t pid = gw.ChildPid();
  ASSERT_GT(pid, 0);
  const int fd = ambtest::connect_tcp(gw.Port());
  ASSERT_GE(fd, 0);
  ambtest::send_all(fd, "GET /mcp HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\nMCP-Session-Id: " + session +
                            "\r\n\r\n");
  ASSERT_TRUE(gw.WaitOut("] long poll waiting up to 300000 ms"));
  ::close(fd);
  EXPECT_TRUE(WaitUntil([&] { return gw.Out().find("SSE poll ended: the client has gone") != std::string::npos; },
                        std::chrono::seconds(30)));
  EXPECT_TRUE(WaitUntil([&] { return process_gone(pid); }, std::chrono::seconds(60)));
  // Written before the child is stopped, but read from the log pipe by another thread: waited for.
  EXPECT_TRUE(gw.WaitOut("Session " + session + " retired: idle timeout"));
}

// A client whose connection vanished without a close (a laptop that slept) leaves its long poll
// waiting; its new poll takes over at once, and what the child sends from then on goes to the new
// one. The old one ends its wait with a keepalive and takes nothing.
TEST(GatewayHttpTest, ANewerLongPollTakesOverFromAnAbandonedOne) {
  TGatewayHarness gw(FakeArgs({"--ssePollTimeout", "600000"}), OrdinaryAccount());
  ASSERT_TRUE(gw.Ready());
  const std::string session = gw.OpenSession();
  const std::string get = "GET /mcp HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\nConnection: close\r\n"
                          "MCP-Session-Id: " + session + "\r\n\r\n";
  const int abandoned = ambtest::connect_tcp(gw.Port());
  ASSERT_GE(abandoned, 0);
  ambtest::send_all(abandoned, get);
  ASSERT_TRUE(gw.WaitOut("] long poll waiting up to 600000 ms"));
  const int newer = ambtest::connect_tcp(gw.Port());
  ASSERT_GE(newer, 0);
  ambtest::send_all(newer, get);
  auto old = ambtest::parse_http_reply(ambtest::recv_until_close(abandoned, std::chrono::seconds(30)));
  EXPECT_EQ(old.status, 200);
  EXPECT_EQ(old.body, "retry: 1000\n: keepalive\n\n");
  EXPECT_TRUE(gw.WaitOut("long poll ended: a newer poll of the session took over"));
  ASSERT_TRUE(WaitUntil([&] { return CountOf(gw.Out(), "] long poll waiting up to 600000 ms") == 2; },
                        std::chrono::seconds(30)));
  ASSERT_EQ(gw.Post(Request("1", "notify", R"({"count":1})"), session).status, 200);
  auto reply = ambtest::parse_http_reply(ambtest::recv_until_close(newer, std::chrono::seconds(30)));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body.substr(0, 6), "id: 1\n") << reply.raw;
  ::close(abandoned);
  ::close(newer);
}

TEST(GatewayHttpTest, CancelledRequestIsAnsweredAtOnce) {
  TGatewayHarness gw(FakeArgs());
  ASSERT_TRUE(gw.Ready());
  const std::string session = gw.OpenSession();
  // The id of the cancelled request, and how the cancellation names it.
  const std::vector<std::pair<std::string, std::string>> ids = {{"\"c1\"", "\"c1\""}, {"41", "41"}, {"42", "42.0"}};
  for (const auto& [id, named] : ids) {
    SCOPED_TRACE(id);
    auto waiting = std::async(std::launch::async, [&, id = id] {
      return gw.Post(Request(id, "sleep", R"({"ms":60000})"), session);
    });
    ASSERT_TRUE(gw.WaitOut("\"id\" : " + id + ", \"method\" : \"sleep\""));
    auto cancel = gw.Post(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + named +
                              R"(,"reason":"user"}})",
                          session);
    EXPECT_EQ(cancel.status, 202);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    auto reply = waiting.get();
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(reply.body, ErrorBody(id, -32603, "Anfrage wurde vom Client abgebrochen"));
    EXPECT_EQ(reply.headers["mcp-session-id"], session);
  }
  // The child was told, and the session goes on.
  EXPECT_TRUE(gw.WaitOut("\"method\" : \"notifications/cancelled\""));
  EXPECT_EQ(gw.Post(Request("5", "echo"), session).status, 200);
  // A cancellation for no waiting call changes nothing.
  EXPECT_EQ(gw.Post(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})", session).status,
            202);
}

TEST(GatewayHttpTest, AnUnusableChildAnswerFailsItsCallerAtOnce) {
  // The request time-out is the default two minutes: none of these waits for it.
  TGatewayHarness gw({"--exec", FAKE_CHILD_BIN});
  ASSERT_TRUE(gw.Ready());
  const std::string session = gw.OpenSession();
  struct Case {
    std::string kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"utf8", "MCP-Prozess hat eine Antwort gesendet, die kein gültiges JSON ist: syntax error at line 1, column 52"},
      {"trailing", "MCP-Prozess hat eine Antwort gesendet, die kein gültiges JSON ist: syntax error at line 1, column 47"},
      {"cr", "MCP-Prozess hat eine Antwort gesendet, die kein gültiges JSON ist: syntax error at line 1, column 47"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const auto start = std::chrono::steady_clock::now();
    auto reply = gw.Post(Request("\"" + c.kind + "\"", "badline", R"({"kind":")" + c.kind + "\"}"), session);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(reply.status, 502) << reply.raw;
    EXPECT_EQ(reply.body, ErrorBody("\"" + c.kind + "\"", -32603, c.message));
    EXPECT_EQ(reply.headers["mcp-session-id"], session);
  }
  EXPECT_EQ(gw.Post(Request("1", "echo"), session).status, 200);
  // 50 MB of an answer whose line never ends: answered once the line cap is passed.
  const auto start = std::chrono::steady_clock::now();
  auto endless = gw.Post(Request("\"e\"", "endless", R"({"bytes":50000000})"), session);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(endless.status, 502) << endless.raw;
  EXPECT_EQ(endless.body,
            ErrorBody("\"e\"", -32603, "MCP-Prozess hat eine zu lange Zeile gesendet: mehr als 16777216 Bytes"));
}

TEST(GatewayHttpTest, ChildLinesWithRawCarriageReturnsMakeOneLineEvents) {
  TGatewayHarness gw(FakeArgs({"--ssePollTimeout", "200"}));
  ASSERT_TRUE(gw.Ready());
  const std::string session = gw.OpenSession();
  // JSON: the child's line as it is. SSE: the same message with its CRs gone.
  auto json = gw.Post(Request("1", "cr"), session);
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.body, "{\"jsonrpc\":\"2.0\",\r\"id\":1,\r\"result\":{\"ok\":\rtrue}}");
  auto sse = gw.Post(Request("2", "cr"), session, {{"Accept", "text/event-stream"}});
  EXPECT_EQ(sse.body, "id: response-" + sse.headers["x-request-id"] +
                          "\nevent: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"ok\":true}}\n\n");
  auto events = gw.Send("GET", "", {{"MCP-Session-Id", session}});
  const std::string note =
      "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{\"level\":\"info\","
      "\"data\":\"after a CR\"}}\n\n";
  EXPECT_EQ(events.body, "id: 1\n" + note + "id: 2\n" + note + "retry: 0\n\n");
}

TEST(GatewayHttpTest, AChildCannotFillTheGatewaysMemory) {
  TGatewayHarness gw(FakeArgs({"--logLevel", "info", "--ssePollTimeout", "200", "--requestTimeout", "20000"}));
  ASSERT_TRUE(gw.Ready());
  const std::string session = gw.OpenSession();
  // A response line over 16 MiB is dropped, and its caller told so at once.
  auto big = gw.Post(Request("\"big\"", "big", R"({"bytes":17000000})"), session);
  EXPECT_EQ(big.status, 502);
  EXPECT_EQ(big.body, ErrorBody("\"big\"", -32603,
                                "MCP-Prozess hat eine zu lange Zeile gesendet: 17000049 Bytes (höchstens 16777216)"));
  // 48 MB without a line end are not kept: the answer after them comes through.
  auto flood = gw.Post(Request("2", "flood", R"({"bytes":48000000})"), session);
  EXPECT_EQ(flood.status, 200);
  EXPECT_TRUE(gw.WaitOut("child stdout line of 48000000 bytes dropped: longer than 16777216 bytes"));
  // Forty unread notifications of 1 MB: only the newest that fit in 32 MiB are kept.
  ASSERT_EQ(gw.Post(Request("3", "notify", R"({"count":40,"pad":1000000})"), session).status, 200);
  auto events = gw.Send("GET", "", {{"MCP-Session-Id", session}, {"Last-Event-ID", "0"}});
  EXPECT_LE(events.body.size(), size_t{32} << 20);
  EXPECT_EQ(events.body.find("id: 1\n"), std::string::npos);
  EXPECT_NE(events.body.find("id: 40\n"), std::string::npos);
  // A loose bound on all of the above (about 110 MB, most of it the 32 MiB poll answer in its
  // copies); when lines and the queue were unbounded it passed 350 MB. Not under the address or
  // thread sanitizer, which hold freed memory back on purpose and shadow all of it.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(ambtest::peak_memory_bytes(gw.Process().pid()), size_t{180} << 20);
#endif
}

// Hours of clients that come and go with large messages: the memory follows the live work. Six
// rounds, each of 8 sessions at once that receive 30 notifications of 1 MB, read them all from
// their long polls and are deleted; 2 s after each round the gateway (run as an ordinary account)
// is back within 64 MB of its size at start. It used to stay at 335-584 MB.
TEST(GatewayHttpTest, MemoryComesBackWhenSessionsWithLargeMessagesEnd) {
  TGatewayHarness gw(FakeArgs({"--logLevel", "info", "--ssePollTimeout", "2000"}), OrdinaryAccount());
  ASSERT_TRUE(gw.Ready()) << gw.Out();
  const pid_t pid = gw.Process().pid();
  const size_t atStart = ambtest::resident_memory_bytes(pid);
  ASSERT_GT(atStart, 0u);
  constexpr int kSessions = 8, kNotes = 30;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  constexpr int kRounds = 6;
#else
  constexpr int kRounds = 2;  // the sizes are not checked there, and each round is slow
#endif
  std::vector<size_t> afterRounds;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::future<int>> clients;
    for (int i = 0; i < kSessions; ++i) {
      clients.push_back(std::async(std::launch::async, [&gw] {
        const std::string session = gw.OpenSession();
        if (gw.Post(Request("1", "notify", R"({"count":30,"pad":1000000})"), session).status != 200) return -1;
        // Read until the last one has come, as a client does, telling the gateway where it is.
        int seen = 0;
        for (int poll = 0; poll < 50 && seen < kNotes; ++poll) {
          auto events = gw.Send("GET", "", {{"MCP-Session-Id", session}, {"Last-Event-ID", std::to_string(seen)}});
          for (size_t p = events.body.find("id: "); p != std::string::npos; p = events.body.find("id: ", p + 1)) {
            seen = std::max(seen, std::atoi(events.body.c_str() + p + 4));
          }
        }
        if (gw.Send("DELETE", "", {{"MCP-Session-Id", session}}).status != 200) return -2;
        return seen;
      }));
    }
    for (auto& client : clients) EXPECT_EQ(client.get(), kNotes);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    afterRounds.push_back(ambtest::resident_memory_bytes(pid));
  }
  std::string figures = "at start " + std::to_string(atStart >> 20) + " MB, after each round:";
  for (size_t rss : afterRounds) figures += " " + std::to_string(rss >> 20);
  figures += " MB, peak " + std::to_string(ambtest::peak_memory_bytes(pid) >> 20);
  // The sanitizers hold freed memory back on purpose.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  for (size_t rss : afterRounds) EXPECT_LE(rss, atStart + (size_t{64} << 20)) << figures;
#endif
  std::cout << figures << " MB\n";
}

TEST(GatewayHttpTest, LiveSessionsAreCapped) {
  TGatewayHarness gw(FakeArgs({"--logLevel", "info"}));
  ASSERT_TRUE(gw.Ready());
  std::vector<std::string> sessions;
  for (int i = 0; i < 128; ++i) {
    auto init = gw.Post(Request("1", "initialize"));
    ASSERT_EQ(init.status, 200) << i << init.raw;
    sessions.push_back(init.headers["mcp-session-id"]);
  }
  auto refused = gw.Post(Request("\"over\"", "initialize"));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, ErrorBody("\"over\"", -32603, "Zu viele aktive Sessions (höchstens 128)"));
  EXPECT_EQ(refused.headers.count("mcp-session-id"), 0u);
  // Every child's start line has come through the log pipe before they are counted.
  EXPECT_GT(gw.ChildPid(127), 0);
  const std::string out = gw.Out();
  const std::regex started("child started, pid=");
  EXPECT_EQ(std::distance(std::sregex_iterator(out.begin(), out.end(), started), std::sregex_iterator()),
            128);  // no child was started for it
  // Ending one session makes room for a new one.
  EXPECT_EQ(gw.Send("DELETE", "", {{"MCP-Session-Id", sessions.back()}}).status, 200);
  EXPECT_EQ(gw.Post(Request("1", "initialize")).status, 200);
}

// A storm of initialize requests beyond the session cap: each is answered 503 as before, and the
// log counts them in a line a second at most, where it used to write a line for each.
TEST(GatewayHttpTest, AStormOfRefusedInitializesIsLoggedAsACount) {
  // A low descriptor limit lowers the cap, so that few children fill it.
  TGatewayHarness gw(FakeArgs({"--logLevel", "info"}), nullptr, "256:256");
  ASSERT_TRUE(gw.Ready()) << gw.Out();
  int sessions = 0;
  while (sessions <= 128 && gw.Post(Request("1", "initialize")).status == 200) ++sessions;
  ASSERT_GT(sessions, 0);
  ASSERT_LT(sessions, 128);
  const std::string why = "Zu viele aktive Sessions (höchstens " + std::to_string(sessions) + ")";
  constexpr int kClients = 16, kEach = 32;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<int>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::async(std::launch::async, [&gw, &why, c] {
      int answered = 0;
      for (int i = 0; i < kEach; ++i) {
        const std::string id = "\"c" + std::to_string(c) + "-" + std::to_string(i) + "\"";
        auto refused = gw.Post(Request(id, "initialize"));
        if (refused.status == 503 && refused.body == ErrorBody(id, -32603, why) &&
            refused.headers.count("mcp-session-id") == 0)
          ++answered;
      }
      return answered;
    }));
  }
  int refusals = 1;  // the one that found the cap
  for (auto& client : clients) refusals += client.get();
  EXPECT_EQ(refusals, 1 + kClients * kEach);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);

  // Every refusal is counted within a second or so of the last one.
  const std::regex line("\\[error\\] refused (\\d+) initialize requests? with 503: " +
                        std::regex_replace(why, std::regex("[()]"), "\\$&") + "\n");
  int counted = 0;
  long lines = 0;
  WaitUntil(
      [&] {
        const std::string out = gw.Out();
        counted = 0;
        lines = 0;
        for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
          counted += std::stoi((*it)[1]);
          ++lines;
        }
        return counted >= refusals;
      },
      std::chrono::seconds(10));
  EXPECT_EQ(counted, refusals) << gw.Out().substr(0, 4000);
  // One line at once for the first refusal, then at most one a second.
  EXPECT_LE(lines, seconds.count() + 3) << "over " << seconds.count() << " s";
  EXPECT_EQ(CountOf(gw.Out(), "initialize refused"), 0u);
}

TEST(GatewayHttpTest, IdleSessionsExpire) {
  TGatewayHarness gw(FakeArgs({"--sessionTimeout", "400"}));
  ASSERT_TRUE(gw.Ready());
  const std::string session = gw.OpenSession();
  pid_t pid = gw.ChildPid();
  EXPECT_TRUE(WaitUntil([&] { return process_gone(pid); }, std::chrono::seconds(20)));
  EXPECT_EQ(gw.Post(R"({"jsonrpc":"2.0","id":1,"method":"echo"})", session).status, 404);
  EXPECT_TRUE(gw.WaitOut("retired: idle timeout"));
}

TEST(GatewayHttpTest, KilledChildGivesTheErrorEventThenTheSessionIsRetired) {
  TGatewayHarness gw(FakeArgs({"--ssePollTimeout", "200"}));
  ASSERT_TRUE(gw.Ready());
  const std::string session = gw.OpenSession();
  pid_t pid = gw.ChildPid();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return gw.Out().find("Exitstatus 9") != std::string::npos; }));
  auto event = gw.Send("GET", "", {{"MCP-Session-Id", session}});
  EXPECT_EQ(event.status, 200);
  EXPECT_EQ(event.body,
            "event: gateway-error\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":"
            "{\"level\":\"error\",\"logger\":\"ostrakel\",\"data\":\"MCP-Prozess wurde beendet, Exitstatus 9\"}}\n\n");
  auto post = gw.Post(R"({"jsonrpc":"2.0","id":7,"method":"echo"})", session);
  EXPECT_EQ(post.status, 502);
  EXPECT_EQ(post.body, ErrorBody("7", -32603, "MCP-Prozess wurde beendet, Exitstatus 9"));
  EXPECT_EQ(post.headers["mcp-session-id"], session);
  EXPECT_EQ(gw.Post(R"({"jsonrpc":"2.0","id":8,"method":"echo"})", session).status, 404);
}

TEST(GatewayHttpTest, RequestTimeoutGives504AndTheLateAnswerIsLoggedAndDropped) {
  TGatewayHarness gw(FakeArgs({"--requestTimeout", "200", "--ssePollTimeout", "300"}));
  ASSERT_TRUE(gw.Ready());
  const std::string session = gw.OpenSession();
  auto slow = gw.Post(R"({"jsonrpc":"2.0","id":"slow","method":"sleep","params":{"ms":400}})", session);
  EXPECT_EQ(slow.status, 504);
  EXPECT_EQ(slow.body, ErrorBody("\"slow\"", -32603, "Zeitüberschreitung nach 200 ms"));
  EXPECT_EQ(slow.headers["mcp-session-id"], session);
  ASSERT_TRUE(gw.WaitOut("child response dropped, no call waits for it: id \"slow\", 52 bytes"));
  // The long poll carries no response, only what the child sends of its own accord.
  ASSERT_EQ(gw.Post(Request("2", "notify", R"({"count":1})"), session).status, 200);
  auto events = gw.Send("GET", "", {{"MCP-Session-Id", session}, {"Last-Event-ID", "0"}});
  EXPECT_EQ(events.body,
            "id: 1\nevent: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{\"n\":1}}\n\n"
            "retry: 0\n\n");
  EXPECT_EQ(gw.Post(R"({"jsonrpc":"2.0","id":2,"method":"echo"})", session).status, 200);
}

TEST(GatewayHttpTest, FailedInitializeRetiresTheNewSessionAtOnce) {
  {
    // The child never answers: 504, and its session (and child) go at once.
    TGatewayHarness gw({"--exec", FAKE_CHILD_BIN, "--arg", "--no-read", "--requestTimeout", "200"});
    ASSERT_TRUE(gw.Ready());
    auto init = gw.Post(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
    EXPECT_EQ(init.status, 504);
    EXPECT_EQ(init.body, ErrorBody("1", -32603, "Zeitüberschreitung nach 200 ms"));
    EXPECT_EQ(init.headers.count("mcp-session-id"), 0u);  // the retired session is not handed out
    EXPECT_EQ(init.headers["mcp-protocol-version"], "2025-11-25");
    ASSERT_TRUE(gw.WaitOut(" retired: Zeitüberschreitung nach 200 ms"));
    const std::string retired = RetiredSessionId(gw.Out());
    ASSERT_FALSE(retired.empty()) << gw.Out();
    // Stopped on a thread of its own: the reply does not wait for it.
    EXPECT_TRUE(WaitUntil([&] { return process_gone(gw.ChildPid()); }, std::chrono::seconds(20)));
    EXPECT_EQ(gw.Send("GET", "", {{"MCP-Session-Id", retired}}).status, 404);
  }
  {
    // An initialize answer without protocolVersion is passed on without a session.
    TGatewayHarness gw({"--exec", FAKE_CHILD_BIN, "--arg", "--no-version"});
    ASSERT_TRUE(gw.Ready());
    auto init = gw.Post(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
    EXPECT_EQ(init.status, 200);
    EXPECT_EQ(init.headers.count("mcp-session-id"), 0u);
    EXPECT_NE(init.body.find("\"serverInfo\""), std::string::npos);
    EXPECT_TRUE(gw.WaitOut("retired: initialize did not return a protocolVersion"));
    // Stopped on a thread of its own: the reply does not wait for it.
    EXPECT_TRUE(WaitUntil([&] { return process_gone(gw.ChildPid()); }, std::chrono::seconds(20)));
  }
  {
    // A program that cannot be started: 502 with the start error and the request's id.
    TGatewayHarness gw({"--exec", "/no/such/program"});
    ASSERT_TRUE(gw.Ready());
    auto init = gw.Post(R"({"jsonrpc":"2.0","id":"i","method":"initialize"})");
    EXPECT_EQ(init.status, 502);
    EXPECT_EQ(init.headers.count("mcp-session-id"), 0u);
    EXPECT_NE(init.body.find("\"id\" : \"i\""), std::string::npos);
    EXPECT_NE(init.body.find("MCP-Prozess konnte nicht gestartet werden: "), std::string::npos) << init.body;
  }
  {
    // A shell command that does not exist starts a shell that ends with 127 (before or after the
    // request reached its stdin).
    TGatewayHarness gw({"--stdio", "surely-no-such-command-here"});
    ASSERT_TRUE(gw.Ready());
    auto init = gw.Post(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
    EXPECT_EQ(init.status, 502);
    EXPECT_TRUE(init.body.find("Exitstatus 32512") != std::string::npos ||
                init.body.find("MCP-Prozess hat stdout geschlossen") != std::string::npos ||
                init.body.find("Schreiben an MCP-Prozess fehlgeschlagen: Broken pipe") != std::string::npos)
        << init.body;
    EXPECT_EQ(init.headers.count("mcp-session-id"), 0u);
    ASSERT_TRUE(gw.WaitOut(" retired: "));
    EXPECT_EQ(gw.Send("GET", "", {{"MCP-Session-Id", RetiredSessionId(gw.Out())}}).status, 404);
  }
}

TEST(GatewayHttpTest, DuplicateIdInFlightIsAnInternalError) {
  TGatewayHarness gw(FakeArgs());
  ASSERT_TRUE(gw.Ready());
  const std::string session = gw.OpenSession();
  auto first = std::async(std::launch::async, [&] {
    return gw.Post(R"({"jsonrpc":"2.0","id":"dup","method":"sleep","params":{"ms":1500}})", session);
  });
  ASSERT_TRUE(WaitUntil([&] { return gw.Out().find("\"dup\"") != std::string::npos; }));
  auto second = gw.Post(R"({"jsonrpc":"2.0","id":"dup","method":"echo"})", session);
  EXPECT_EQ(second.status, 500);
  EXPECT_EQ(second.body,
            ErrorBody("null", -32603, "Gateway internal error: JSON-RPC-ID ist bereits ausstehend: \"dup\""));
  EXPECT_EQ(first.get().status, 200);
}

TEST(GatewayHttpTest, ParallelCallsOnOneAndOnManySessions) {
  TGatewayHarness gw(FakeArgs({"--logLevel", "info"}));
  ASSERT_TRUE(gw.Ready());
  const std::string session = gw.OpenSession();
  std::vector<std::future<ambtest::HttpReply>> calls;
  for (int i = 0; i < 20; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      return gw.Post(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"sleep","params":{"ms":)" +
                         std::to_string(200 - i * 10) + "}}",
                     session);
    }));
  }
  for (int i = 0; i < 20; ++i) {
    auto reply = calls[i].get();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"result":{"slept":)" +
                              std::to_string(200 - i * 10) + "}}");
  }
  std::vector<std::future<std::string>> sessions;
  for (int i = 0; i < 5; ++i) {
    sessions.push_back(std::async(std::launch::async, [&] {
      std::string id = gw.OpenSession();
      auto reply = gw.Post(R"({"jsonrpc":"2.0","id":1,"method":"echo","params":{"s":")" + id + "\"}}", id);
      EXPECT_NE(reply.body.find(id), std::string::npos);
      gw.Send("DELETE", "", {{"MCP-Session-Id", id}});
      return id;
    }));
  }
  std::set<std::string> ids;
  for (auto& s : sessions) ids.insert(s.get());
  EXPECT_EQ(ids.size(), 5u);
  auto count = [&](const std::string& needle) {
    std::string out = gw.Out();
    size_t n = 0;
    for (size_t p = out.find(needle); p != std::string::npos; p = out.find(needle, p + 1)) ++n;
    return n;
  };
  EXPECT_TRUE(WaitUntil([&] { return count("] child closed") == 5u; })) << count("] child closed");
  EXPECT_EQ(count("created ("), 6u);
}

TEST(GatewayProgramTest, ExitCodesAndWhatIsPrinted) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string out;  // prefix
    std::string err;  // exact
  };
  ambtest::TempDir dir;
  const std::string broken = dir.write("broken.json", "{");
  const std::string secret = dir.write("secret.json", "{\"exec\": \"x\", \"authToken\": \"hunter2-secret\n");
  const std::vector<Case> cases = {
      {{}, 2, "", "Konfigurationsfehler: Es fehlt --stdio \"COMMAND\" oder --exec PROGRAM\nMit --help werden die Optionen angezeigt.\n"},
      {{"--exec", "x", "--port", "0"}, 2, "", "Konfigurationsfehler: Ungültiger Port: 0\nMit --help werden die Optionen angezeigt.\n"},
      {{"--version"}, 0, "ostrakel 0.1.2\n", ""},
      {{"--version", "--help"}, 0, "ostrakel 0.1.2\n\nGenerischer MCP stdio -> stateful Streamable-HTTP Gateway.\n", ""},
      {{"--config", broken}, 1, "", ""},
      {{"--config", secret}, 1, "", ""},
      {{"--exec", "x", "--logFile", dir.write("plain", "x") + "/sub/gw.log"}, 1, "", ""},
  };
  for (const auto& c : cases) {
    ambtest::SpawnOptions options;
    options.args = c.args;
    auto result = ambtest::run(OSTRAKEL_BIN, options);
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    EXPECT_EQ(result.exit_code, c.exitCode) << result.err;
    EXPECT_EQ(result.out.substr(0, c.out.size()), c.out);
    if (c.exitCode == 1) {
      EXPECT_EQ(result.err.rfind("Fatal: ", 0), 0u) << result.err;
      EXPECT_EQ(result.err.find("hunter2"), std::string::npos) << result.err;  // no file text in the message
    } else {
      EXPECT_EQ(result.err, c.err);
    }
    if (c.exitCode == 2) {
      EXPECT_EQ(result.out, "");  // configuration errors go to stderr only
    }
  }
  ambtest::SpawnOptions helpOptions;
  helpOptions.args = {"--help"};
  auto help = ambtest::run(OSTRAKEL_BIN, helpOptions);
  EXPECT_NE(help.out.find("\n  --cwd DIRECTORY                "), std::string::npos);
  EXPECT_NE(help.out.find("\n  --help / --version\n"), std::string::npos);
  // Every option the program accepts is named in the help, aliases included.
  for (const char* option :
       {"--help", "-h", "--version", "--config", "--stdio", "--exec", "--executable", "--arg", "--cwd", "--env",
        "--listen", "--host", "--port", "--streamableHttpPath", "--path", "--sessionTimeout", "--requestTimeout",
        "--ssePollTimeout", "--maximumRequestBytes", "--cors", "--cors-origin", "--no-cors", "--healthEndpoint",
        "--header", "--authToken", "--logLevel", "--logFile", "--strictAccept", "--no-strictAccept", "--stateful",
        "--outputTransport"}) {
    const std::string name = option;
    EXPECT_TRUE(help.out.find(" " + name + " ") != std::string::npos || help.out.find(" " + name + "[") != std::string::npos ||
                help.out.find(" " + name + "\n") != std::string::npos)
        << name;
  }
}

TEST(GatewayProgramTest, StopSignalsEndEveryChildAndExitCleanly) {
  // Children that ignore the end of their input: only the gateway stopping them ends them.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    TGatewayHarness gw(FakeArgs({"--arg", "--ignore-eof"}));
    ASSERT_TRUE(gw.Ready());
    const std::string idle = gw.OpenSession();
    const std::string busy = gw.OpenSession();
    const pid_t pids[] = {gw.ChildPid(0), gw.ChildPid(1)};
    ASSERT_GT(pids[0], 0);
    ASSERT_GT(pids[1], 0);
    auto waiting = std::async(std::launch::async, [&] {
      return gw.Post(Request("1", "sleep", R"({"ms":300000})"), busy);
    });
    ASSERT_TRUE(gw.WaitOut("\"method\" : \"sleep\""));
    const auto start = std::chrono::steady_clock::now();
    gw.Process().signal(sig);
    auto status = gw.Process().wait(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(gw.Process().exit_code(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // not the request's time-out
    for (pid_t pid : pids) {
      EXPECT_TRUE(WaitUntil([&] { return process_gone(pid); }, std::chrono::seconds(20))) << pid;
      ::kill(pid, SIGKILL);  // never leave one behind, whatever the outcome
    }
    EXPECT_EQ(waiting.get().status, 502);  // the waiting request is answered, not dropped
  }
}

TEST(GatewayProgramTest, StopClosesChildrenThatIgnoreSigtermTogether) {
  // Each takes the whole grace time before it is killed; one after the other, eight would hold the
  // shutdown for over twelve seconds.
  TGatewayHarness gw(FakeArgs({"--arg", "--ignore-eof", "--arg", "--ignore-term"}));
  ASSERT_TRUE(gw.Ready());
  std::vector<pid_t> pids;
  for (size_t i = 0; i < 8; ++i) {
    gw.OpenSession();
    pids.push_back(gw.ChildPid(i));
    ASSERT_GT(pids.back(), 0);
  }
  const auto start = std::chrono::steady_clock::now();
  gw.Process().signal(SIGTERM);
  ASSERT_TRUE(gw.Process().wait(std::chrono::seconds(60)).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
  EXPECT_EQ(gw.Process().exit_code(), 0);
  for (pid_t pid : pids) {
    EXPECT_TRUE(WaitUntil([&] { return process_gone(pid); }, std::chrono::seconds(20))) << pid;
    ::kill(pid, SIGKILL);
  }
}

// Forty sessions of a child that ignores SIGTERM (and the end of its input) left idle: each takes
// the whole grace time before it is killed, one after the other a minute.
std::vector<pid_t> OpenIdleSessions(TGatewayHarness& gw, size_t count) {
  std::vector<pid_t> pids;
  for (size_t i = 0; i < count; ++i) {
    const std::string session = gw.OpenSession();
    // Answered only once the child has set SIGTERM aside.
    const auto echo = gw.Post(Request("1", "echo"), session);
    EXPECT_EQ(echo.status, 200) << "session " << i << ": " << echo.raw;
    pids.push_back(gw.ChildPid(i));
    EXPECT_GT(pids.back(), 0) << "session " << i;
  }
  return pids;
}

TEST(GatewayProgramTest, IdleExpiryStopsSessionsSideBySideAndReapsTheirChildren) {
  TGatewayHarness gw(FakeArgs({"--logLevel", "info", "--sessionTimeout", "2000", "--arg", "--ignore-term", "--arg",
                               "--ignore-eof"}));
  ASSERT_TRUE(gw.Ready());
  const std::vector<pid_t> pids = OpenIdleSessions(gw, 40);
  ASSERT_TRUE(WaitUntil([&] { return CountOf(gw.Out(), "retired: idle timeout") == pids.size(); },
                        std::chrono::seconds(30)));
  const auto retired = std::chrono::steady_clock::now();
  // Gone and reaped: the gateway has no child left, not even a zombie.
  EXPECT_TRUE(WaitUntil([&] { return children_of(gw.Process().pid()).empty(); }, std::chrono::seconds(90)));
  const auto took = std::chrono::steady_clock::now() - retired;
  // The close time (1.5 s grace, then SIGKILL) plus a little; one after the other it was a minute.
  EXPECT_LT(took, std::chrono::seconds(20)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  EXPECT_TRUE(gw.Process().running());  // the children ended, not the gateway
  // Never leave one behind, whatever the outcome (only its own: an ended child's id may be reused).
  for (pid_t pid : children_of(gw.Process().pid())) ::kill(pid, SIGKILL);
}

TEST(GatewayProgramTest, StopWhileExpiredSessionsAreBeingClosed) {
  TGatewayHarness gw(FakeArgs({"--logLevel", "info", "--sessionTimeout", "2000", "--arg", "--ignore-term", "--arg",
                               "--ignore-eof"}));
  ASSERT_TRUE(gw.Ready());
  const std::vector<pid_t> pids = OpenIdleSessions(gw, 40);
  ASSERT_TRUE(gw.Process().wait_for_stdout("retired: idle timeout", std::chrono::seconds(30)));
  const auto start = std::chrono::steady_clock::now();
  gw.Process().signal(SIGTERM);
  ASSERT_TRUE(gw.Process().wait(std::chrono::seconds(90)).has_value());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(20)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  EXPECT_EQ(gw.Process().exit_code(), 0);
  for (pid_t pid : pids) {
    const bool gone = WaitUntil([&] { return process_gone(pid); }, std::chrono::seconds(20));
    EXPECT_TRUE(gone) << pid;
    if (!gone) ::kill(pid, SIGKILL);
  }
}

TEST(GatewayProgramTest, BindFailureIsFatal) {
  TGatewayHarness first(FakeArgs());
  ASSERT_TRUE(first.Ready());
  const std::vector<std::string> port = {"--port", std::to_string(first.Port())};
  auto run = [&](std::vector<std::string> args) {
    ambtest::SpawnOptions options;
    options.args = args;
    options.args.insert(options.args.end(), port.begin(), port.end());
    return ambtest::run(OSTRAKEL_BIN, options);
  };
  auto quiet = run({"--exec", "x", "--logLevel", "none"});
  EXPECT_EQ(quiet.exit_code, 1);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");
  auto loud = run({"--exec", "x", "--listen", "0.0.0.0"});
  EXPECT_EQ(loud.exit_code, 1);
  EXPECT_NE(loud.out.find("[info] AMB MCP Gateway 0.1.2\n"), std::string::npos);
  EXPECT_NE(loud.out.find("[error] Gateway listens on all interfaces; use --authToken or a firewall.\n"), std::string::npos);
  EXPECT_NE(loud.out.find("[error] Fatal: "), std::string::npos) << loud.out;
  EXPECT_EQ(loud.err, "");
}

}  // namespace
}  // namespace ostrakel
