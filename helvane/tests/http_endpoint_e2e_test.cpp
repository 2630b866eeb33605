// The running helvane binary over raw sockets: the HTTP checks, their order and every status code.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include "helvane/tests/HelvaneServer.h"

namespace {

using namespace std::chrono_literals;

// Builds spawn options from the arguments and working directory. Every direct launch below runs in
// a temporary folder, so relative paths such as "other.json" or "typo-helvane.json" resolve inside
// that folder.
ambtest::SpawnOptions Options(std::vector<std::string> args, const std::string& cwd) {
  ambtest::SpawnOptions options;
  options.args = std::move(args);
  options.cwd = cwd;
  return options;
}
using Headers = std::vector<std::pair<std::string, std::string>>;

// The valid Authorization value. The refused variants below ("bearer", "test-tokem", "test-toke",
// "test-tokenx") show that the scheme is matched case-sensitively and the token must match
// exactly, not as a prefix or an extension.
const std::string kAuth = "Bearer test-token";
// This ping is 40 bytes long. The "exactly the maximum" case pads it with 60 spaces to reach the
// 100-byte limit.
const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
// The reply the server gives to a ping, 46 bytes long. That is where the " response 46 bytes" log
// line checked below comes from.
const std::string kPong = R"({ "jsonrpc" : "2.0", "id" : 1, "result" : {} })";

// One request to send and the reply it must get. Each case satisfies every check that comes before
// the one it targets, so a wrong status shows which check ran out of order.
struct GateCase {
  const char* name;
  std::string method;
  std::string target;
  Headers headers;
  std::string body;
  int status;
  std::string replyBody;  // exact, or a prefix when it ends in "*"
  Headers replyHeaders;   // expected values; "" means the header must be absent
};

// Checks one reply against its case. It compares the status (printing the raw reply on failure),
// the body exactly or as a prefix, the request id format, and each listed header.
void CheckReply(const ambtest::HttpReply& reply, const GateCase& c) {
  EXPECT_EQ(reply.status, c.status) << c.name << "\n" << reply.raw;
  // Prefix mode compares everything before the star. For R"({"ok":true*)" (11 chars) that is the
  // first 10 characters of both strings.
  if (!c.replyBody.empty() && c.replyBody.back() == '*')
    EXPECT_EQ(reply.body.substr(0, c.replyBody.size() - 1), c.replyBody.substr(0, c.replyBody.size() - 1)) << c.name;
  else
    EXPECT_EQ(reply.body, c.replyBody) << c.name;
  // Every reply must carry an X-Request-Id made of REQ- and at least eight digits, including 204s
  // and refusals. A missing header becomes "", which fails the match.
  EXPECT_TRUE(std::regex_match(reply.headers.count("x-request-id") ? reply.headers.at("x-request-id") : "",
                               std::regex("REQ-\\d{8,}")))
      << c.name;
  // The parsed reply headers are keyed by lower-case names, so each expected name is lower-cased
  // before lookup.
  for (const auto& [name, value] : c.replyHeaders) {
    std::string lower = name;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // An empty expected value means the header must be absent. Otherwise "(absent)" stands in for
    // a missing header, so the failure prints something readable instead of at() throwing.
    if (value.empty())
      EXPECT_EQ(reply.headers.count(lower), 0u) << c.name << ": " << name;
    else
      EXPECT_EQ(reply.headers.count(lower) ? reply.headers.at(lower) : "(absent)", value) << c.name << ": " << name;
  }
}

// Headers every JSON reply must carry, whether it is a success or an error.
const Headers kJsonHeaders = {{"Content-Type", "application/json; charset=utf-8"},
                              {"MCP-Protocol-Version", "2025-11-25"},
                              {"X-Content-Type-Options", "nosniff"}};
// Replies without a body (204 preflights, 202 for notifications) must carry none of the three JSON
// headers.
const Headers kNoJsonHeaders = {{"Content-Type", ""}, {"MCP-Protocol-Version", ""}, {"X-Content-Type-Options", ""}};

// Appends b to a copy of a, leaving the shared constants untouched. Duplicate names are not
// merged; CheckReply checks each pair in turn.
Headers With(Headers a, const Headers& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The gates run in this order: Origin, path, method, token, body size, Content-Type, and finally
// the JSON-RPC body. Pairs such as "auth checked before size" (101 bytes, no token, so 401 rather
// than 413) prove the order.
TEST(HelvaneHttp, ChecksOriginPathMethodTokenSizeAndContentTypeInOrder) {
  // A 100-byte limit makes the 101-byte body one byte over and the padded ping exactly at the
  // limit. That shows the limit is inclusive.
  THelvaneServer server(TJson::parse(R"({"server":{"maximum_request_bytes":100}})"));
  ASSERT_TRUE(server.started()) << server.process().stderr_text();
  const Headers json = {{"Content-Type", "application/json"}};
  const Headers authJson = {{"Authorization", kAuth}, {"Content-Type", "application/json"}};
  const std::string big(101, ' ');
  // Methods are matched regardless of case ("get", "post") and query strings are ignored. The path
  // is case-sensitive. With CORS off, any Origin header is refused, even "null" and even on
  // /health. Content-Type is compared without regard to case or parameters.
  const std::vector<GateCase> cases = {
      {"health", "GET", "/health", {}, "", 200, R"({"ok":true,"service":"Quorvel-Helvane","version":"0.17.0-draft"})",
       kJsonHeaders},
      {"health with query", "get", "/health?x=1", {}, "", 200, R"({"ok":true*)", {}},
      {"health preflight", "OPTIONS", "/health", {}, "", 204, "", With(kNoJsonHeaders, {{"Allow", "GET, OPTIONS"}})},
      {"health post", "POST", "/health", authJson, kPing, 405, R"({"error":"Only HTTP GET is implemented for /health"})",
       With(kJsonHeaders, {{"Allow", "GET, OPTIONS"}})},
      {"origin refused even for health", "GET", "/health", {{"Origin", "http://localhost:3000"}}, "", 403,
       R"({"error":"Origin not allowed"})", With(kJsonHeaders, {{"Access-Control-Allow-Origin", ""}})},
      {"origin refused before auth", "POST", "/mcp", {{"Origin", "null"}}, kPing, 403,
       R"({"error":"Origin not allowed"})", {}},
      {"path is case-sensitive", "POST", "/MCP", authJson, kPing, 404, R"({"error":"Endpoint not found"})",
       kJsonHeaders},
      {"unknown path", "GET", "/", {}, "", 404, R"({"error":"Endpoint not found"})", {}},
      {"get on endpoint without token", "GET", "/mcp", {}, "", 405,
       R"({"error":"Only HTTP POST is implemented in this draft"})", With(kJsonHeaders, {{"Allow", "POST, OPTIONS"}})},
      {"delete on endpoint", "DELETE", "/mcp", {{"Authorization", kAuth}}, "", 405,
       R"({"error":"Only HTTP POST is implemented in this draft"})", {{"Allow", "POST, OPTIONS"}}},
      {"preflight without token", "OPTIONS", "/mcp", {}, "", 204, "",
       With(kNoJsonHeaders, {{"Allow", "POST, OPTIONS"}})},
      {"no token", "POST", "/mcp", json, kPing, 401, R"({"error":"Unauthorized"})",
       With(kJsonHeaders, {{"WWW-Authenticate", "Bearer"}})},
      {"lower-case scheme", "POST", "/mcp", {{"Authorization", "bearer test-token"}, {"Content-Type", "application/json"}},
       kPing, 401, R"({"error":"Unauthorized"})", {{"WWW-Authenticate", "Bearer"}}},
      {"wrong token", "POST", "/mcp", {{"Authorization", "Bearer test-tokem"}, {"Content-Type", "application/json"}},
       kPing, 401, R"({"error":"Unauthorized"})", {}},
      {"token prefix", "POST", "/mcp", {{"Authorization", "Bearer test-toke"}, {"Content-Type", "application/json"}},
       kPing, 401, R"({"error":"Unauthorized"})", {}},
      {"token too long", "POST", "/mcp", {{"Authorization", "Bearer test-tokenx"}, {"Content-Type", "application/json"}},
       kPing, 401, R"({"error":"Unauthorized"})", {}},
      {"auth checked before size", "POST", "/mcp", json, big, 401, R"({"error":"Unauthorized"})", {}},
      {"too large", "POST", "/mcp", authJson, big, 413, R"({"error":"Request body too large"})", kJsonHeaders},
      {"exactly the maximum", "POST", "/mcp", authJson, kPing + std::string(100 - kPing.size(), ' '), 200, kPong, {}},
      {"size checked before content type", "POST", "/mcp", {{"Authorization", kAuth}}, big, 413,
       R"({"error":"Request body too large"})", {}},
      {"text/plain", "POST", "/mcp", {{"Authorization", kAuth}, {"Content-Type", "text/plain"}}, kPing, 415,
       R"({"error":"Content-Type must be application/json"})", kJsonHeaders},
      {"no content type", "POST", "/mcp", {{"Authorization", kAuth}}, kPing, 415,
       R"({"error":"Content-Type must be application/json"})", {}},
      {"capitalised content type", "POST", "/mcp",
       {{"Authorization", kAuth}, {"Content-Type", "Application/JSON; charset=utf-8"}}, kPing, 200, kPong, kJsonHeaders},
      {"lower-case method and query", "post", "/mcp?debug=1", authJson, kPing, 200, kPong, {}},
      {"malformed JSON", "POST", "/mcp", authJson, "{\"jsonrpc\":", 200,
       R"({ "jsonrpc" : "2.0", "id" : null, "error" : { "code" : -32700, "message" : "Parse error: *)", kJsonHeaders},
      {"invalid UTF-8 is a parse error", "POST", "/mcp", authJson, "{\"a\":\"\xff\"}", 200,
       R"({ "jsonrpc" : "2.0", "id" : null, "error" : { "code" : -32700, "message" : "Parse error: *)", {}},
      {"batch", "POST", "/mcp", authJson, "[" + kPing + "]", 200,
       R"({ "jsonrpc" : "2.0", "id" : null, "error" : { "code" : -32600, "message" : "Only single JSON-RPC objects are supported" } })",
       kJsonHeaders},
      {"empty body", "POST", "/mcp", authJson, "", 200,
       R"({ "jsonrpc" : "2.0", "id" : null, "error" : { "code" : -32600, "message" : "Only single JSON-RPC objects are supported" } })",
       {}},
      {"blank body", "POST", "/mcp", authJson, " \r\n", 200,
       R"({ "jsonrpc" : "2.0", "id" : null, "error" : { "code" : -32600, "message" : "Only single JSON-RPC objects are supported" } })",
       {}},
      {"scalar body", "POST", "/mcp", authJson, "5", 200,
       R"({ "jsonrpc" : "2.0", "id" : null, "error" : { "code" : -32600, "message" : "Only single JSON-RPC objects are supported" } })",
       {}},
      {"notification", "POST", "/mcp", authJson, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, "",
       kNoJsonHeaders},
      {"unknown tool", "POST", "/mcp", authJson,
       R"({"jsonrpc":"2.0","id":"t","method":"tools/call","params":{"name":"desktop_capture","arguments":{}}})", 200,
       R"({ "jsonrpc" : "2.0", "id" : "t", "result" : { "content" : [{ "type" : "text", "text" : "Unknown or disabled tool: desktop_capture" }], "isError" : true } })",
       {}},
  };
  // Each case is a separate request on the same server, in list order. The log checks below depend
  // on lines left by particular cases.
  for (const auto& c : cases) CheckReply(ambtest::http_request(server.port(), c.method, c.target, c.body, c.headers), c);

  // The log names every request and never the token.
  server.process().signal(SIGTERM);
  // Waiting for exit ensures the log is complete before it is read.
  ASSERT_TRUE(server.process().wait(5s));
  const std::string log = ambtest::read_file(server.logFile());
  // The method is logged as sent (lower-case) and the query is kept.
  EXPECT_NE(log.find(" post /mcp?debug=1 from 127.0.0.1\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" rejected Origin: http://localhost:3000\n"), std::string::npos);
  // 46 is the length of kPong in bytes, so the server logs the size of the body it sent.
  EXPECT_NE(log.find(" response 46 bytes\n"), std::string::npos);
  // This search also matches the "test-tokenx" sent by the "token too long" case. Refused
  // Authorization values must therefore stay out of the log too, not only the valid one.
  EXPECT_EQ(log.find("test-token"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(server.logFile().c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits; what remains must be owner read and write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Requests are numbered one after another from a first number that a later start of the server
// does not reach again (the wall clock's milliseconds at the start).
// Every request gets a number above the one before: the wall clock in microseconds, or one more.
TEST(HelvaneHttp, NumbersEveryRequestInOrder) {
  THelvaneServer server;
  ASSERT_TRUE(server.started());
  // The four requests end in 200, 403, 404 and 405. This shows that refusals are numbered like
  // successes.
  const std::vector<std::pair<std::string, Headers>> requests = {
      {"/health", {}}, {"/health", {{"Origin", "http://evil.test"}}}, {"/nope", {}}, {"/mcp", {}}};
  std::vector<long long> numbers;
  for (const auto& [target, headers] : requests) {
    const auto reply = ambtest::http_request(server.port(), "GET", target, "", headers);
    const std::string id = reply.headers.count("x-request-id") ? reply.headers.at("x-request-id") : "";
    ASSERT_TRUE(std::regex_match(id, std::regex("REQ-\\d{8,}"))) << id;
    // substr(4) drops "REQ-" before the digits are parsed.
    numbers.push_back(std::stoll(id.substr(4)));
  }
  EXPECT_GT(numbers[0], 1600000000000000LL);  // microseconds after 2020
  // Requests on one kept-alive connection are numbered too.
  const std::string raw = ambtest::raw_exchange(
      server.port(), "GET /health HTTP/1.1\r\n\r\nGET /health HTTP/1.1\r\nConnection: close\r\n\r\n");
  // The raw text is searched, so the header name must match the exact case the server writes,
  // unlike the lower-cased parsed headers.
  const std::regex header("X-Request-Id: REQ-(\\d+)\r\n");
  // Each match is one of the two pipelined replies on the kept-alive connection.
  for (auto it = std::sregex_iterator(raw.begin(), raw.end(), header); it != std::sregex_iterator(); ++it) {
    numbers.push_back(std::stoll((*it)[1]));
  }
  // Four earlier numbers plus two pipelined ones make six. Fewer means the second request on the
  // connection went unanswered.
  ASSERT_EQ(numbers.size(), requests.size() + 2) << raw;
  // The numbers must be strictly increasing across separate connections and within the kept-alive
  // one.
  for (size_t i = 1; i < numbers.size(); ++i) EXPECT_GT(numbers[i], numbers[i - 1]) << i;
}

TEST(HelvaneHttp, CorsAllowsListedOriginsOnly) {
  // The configured origin has two trailing slashes, while requests send one or none, in upper case
  // and with spaces. Matching therefore ignores case, surrounding whitespace and trailing slashes.
  THelvaneServer server(TJson::parse(R"({"cors":{"enabled":true,"allowed_origins":["http://a.test//"]}})"));
  ASSERT_TRUE(server.started());
  const Headers cors = {{"Access-Control-Allow-Origin", "HTTP://A.TEST"},
                        {"Vary", "Origin"},
                        {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
                        {"Access-Control-Allow-Headers",
                         "Accept, Authorization, Content-Type, MCP-Protocol-Version, MCP-Session-Id, Last-Event-ID, "
                         "MCP-Method, MCP-Name"},
                        {"Access-Control-Expose-Headers", "MCP-Protocol-Version, MCP-Session-Id, X-Request-Id"},
                        {"Access-Control-Max-Age", "600"}};
  // Even with CORS enabled, an unlisted origin is refused with no Allow-Origin header. A request
  // without an Origin header gets no CORS headers at all.
  const std::vector<GateCase> cases = {
      {"listed origin, other case, trailing slash", "POST", "/mcp",
       {{"Origin", " HTTP://A.TEST/ "}, {"Authorization", kAuth}, {"Content-Type", "application/json"}}, kPing, 200,
       kPong, cors},
      {"preflight", "OPTIONS", "/mcp", {{"Origin", "HTTP://A.TEST/"}}, "", 204, "",
       With(cors, {{"Allow", "POST, OPTIONS"}})},
      {"cors headers on errors too", "GET", "/mcp", {{"Origin", "HTTP://A.TEST"}}, "", 405,
       R"({"error":"Only HTTP POST is implemented in this draft"})", cors},
      {"unlisted origin", "GET", "/health", {{"Origin", "http://b.test"}}, "", 403, R"({"error":"Origin not allowed"})",
       {{"Access-Control-Allow-Origin", ""}}},
      {"no origin, no cors headers", "GET", "/health", {}, "", 200, R"({"ok":true*)",
       {{"Access-Control-Allow-Origin", ""}, {"Vary", ""}}},
  };
  for (const auto& c : cases) CheckReply(ambtest::http_request(server.port(), c.method, c.target, c.body, c.headers), c);
}

// An empty bearer token lets requests through without Authorization. A maximum of 0 refuses any
// non-empty body with 413. An empty body still passes the size check and fails at JSON-RPC with
// -32600. The endpoint "rpc" is served at /rpc, and /mcp becomes 404.
TEST(HelvaneHttp, EmptyTokenTurnsAuthenticationOffAndZeroMaximumRefusesBodies) {
  THelvaneServer server(
      TJson::parse(R"({"authentication":{"bearer_token":""},"server":{"maximum_request_bytes":0,"endpoint":"rpc"}})"));
  ASSERT_TRUE(server.started());
  const Headers json = {{"Content-Type", "application/json"}};
  EXPECT_EQ(ambtest::http_request(server.port(), "POST", "/rpc", kPing, json).status, 413);
  const auto empty = ambtest::http_request(server.port(), "POST", "/rpc", "", json);
  EXPECT_EQ(empty.status, 200);
  EXPECT_NE(empty.body.find("-32600"), std::string::npos);
  EXPECT_EQ(ambtest::http_request(server.port(), "POST", "/mcp", "", json).status, 404);
}

TEST(HelvaneHttp, RefusesAHugeBodyWithoutReceivingIt) {
  THelvaneServer server;
  ASSERT_TRUE(server.started());
  // Only the head goes out; the reply must come without the body.
  const int fd = ambtest::connect_tcp(server.port());
  ASSERT_GE(fd, 0);
  // The declared length, ten billion, is beyond 32 bits and is never sent. The 413 must come from
  // the head alone.
  ambtest::send_all(fd, "POST /mcp HTTP/1.1\r\nAuthorization: " + kAuth +
                            "\r\nContent-Type: application/json\r\nContent-Length: 10000000000\r\n\r\n");
  // The server must close the connection after refusing. Otherwise this read waits the full 10
  // seconds and the reply may be incomplete.
  const auto reply = ambtest::parse_http_reply(ambtest::recv_until_close(fd, 10s));
  ::close(fd);
  EXPECT_EQ(reply.status, 413);
  EXPECT_EQ(reply.body, R"({"error":"Request body too large"})");
}

// The console lines without their time stamps.
std::vector<std::string> ConsoleLines(const std::string& text) {
  std::vector<std::string> lines;
  const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )");
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // A last line without a newline is still included.
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(start, nl - start);
    std::smatch m;
    lines.push_back(std::regex_search(line, m, stamp) ? line.substr(m.length()) : "(no stamp) " + line);
    // After a trailing newline, start equals the text size and the loop ends. "a\n" gives one
    // line, not a second empty one.
    start = nl + 1;
  }
  return lines;
}

TEST(HelvaneStart, WritesTheStartBanner) {
  struct Case {
    const char* name;
    std::string config;
    std::vector<std::string> lines;  // after the first two
  };
  // The first case shows console_output_mode " RAW " printed as "mode=raw", trimmed and
  // lower-cased. Filesystem stays True by default there. In the second case every module prints
  // False.
  const std::vector<Case> cases = {
      {"processes and terminal on",
       R"({"processes":{"enabled":true,"allow_process_exec":false,"allow_shell_exec":false,"allow_process_start":false,
           "allow_shell_start":false,"mirror_output_to_console":false,"console_output_mode":" RAW "},
           "terminal":{"enabled":true,"mirror_input_to_console":false,"log_input":true,"maximum_observation_bytes":300,
           "observation_quiet_ms":7,"observation_default_wait_ms":8,"maximum_scrollback_lines":0},
           "desktop":{"enabled":true}})",
       {"Modules filesystem=True processes=True terminal=True desktop=True",
        "Process console mirror=False mode=raw",
        "Terminal console mirror output=True input=False mode=prefixed log_output=True log_input=True",
        "Terminal observation max_bytes=300 quiet_ms=7 default_wait_ms=8 scrollback_lines=0",
        "Press Ctrl+C to stop."}},
      {"both off", R"({"filesystem":{"enabled":false}})",
       {"Modules filesystem=False processes=False terminal=False desktop=False", "Press Ctrl+C to stop."}},
  };
  for (const auto& c : cases) {
    THelvaneServer server(TJson::parse(c.config));
    ASSERT_TRUE(server.started()) << c.name;
    // The server is stopped and its output joined so that stdout holds the whole banner before it
    // is compared.
    server.process().signal(SIGTERM);
    ASSERT_TRUE(server.process().wait(5s));
    server.process().join_output();
    // The first two banner lines depend on the port and the temporary folder, so they are built
    // here rather than listed in the cases.
    std::vector<std::string> expected = {
        "Starting Quorvel MCP server on http://127.0.0.1:" + std::to_string(server.port()) + "/mcp",
        "Workspace: " + server.dir().path() + "/workspace"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    const std::vector<std::string> lines = ConsoleLines(server.process().stdout_text());
    ASSERT_GE(lines.size(), expected.size()) << c.name;
    // Only the leading lines are compared; anything printed after the expected ones is ignored.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(expected.size())), expected)
        << c.name;
  }
}

TEST(HelvaneHttp, DeeplyNestedBodyIsAParseErrorAndTheServerLivesOn) {
  THelvaneServer server;
  ASSERT_TRUE(server.started());
  // The prefix before the brackets is 38 characters long. The reported column 550 is therefore the
  // 512th '[', which is the 513th level once the enclosing object is counted.
  const std::string deep =
      R"({"jsonrpc":"2.0","method":"ping","id":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  const auto reply = server.Post(deep);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            R"({ "jsonrpc" : "2.0", "id" : null, "error" : { "code" : -32700, "message" : "Parse error: nesting deeper than 512 levels at line 1, column 550" } })");
  // A normal ping answered afterwards shows that the server survived the deep input.
  EXPECT_EQ(server.Post(kPing).body, kPong);
}

TEST(HelvaneHttp, StopsPromptlyOnSigtermAndSigint) {
  for (int sig : {SIGTERM, SIGINT}) {
    THelvaneServer server;
    ASSERT_TRUE(server.started());
    // An idle kept-alive connection must not hold the shutdown up.
    const int fd = ambtest::connect_tcp(server.port());
    ambtest::send_all(fd, "GET /health HTTP/1.1\r\n\r\n");
    // Waiting for the logged request ensures the connection has been accepted and served before
    // the signal arrives.
    ASSERT_TRUE(server.process().wait_for_stdout("GET /health", 5s));
    const auto start = std::chrono::steady_clock::now();
    server.process().signal(sig);
    ASSERT_TRUE(server.process().wait(5s));
    // Both signals must end the process within 2 seconds and with exit code 0, despite the open
    // connection.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(server.process().exit_code(), 0);
    ::close(fd);
  }
}

struct StartFailure {
  const char* name;
  std::string config;
  std::string message;
};

// Each configuration runs in its own folder. The program must exit non-zero with the message on
// stderr, and must print no "Starting" banner. The token "abc" from the syntax case must not be
// echoed in the error.
TEST(HelvaneStart, ConfigurationErrorsEndTheProgramBeforeListening) {
  const std::vector<StartFailure> cases = {
      {"array root", "[]", "Configuration root must be a JSON object"},
      {"empty file", "", "Configuration root must be a JSON object"},
      {"bound", R"({"processes":{"interactive_prompt_max_chars":1025}})",
       "processes.interactive_prompt_max_chars must be <= 1024"},
      {"syntax", "{\"authentication\":{\"bearer_token\":\"abc\"},}", "syntax error at line 1"},
  };
  for (const auto& c : cases) {
    ambtest::TempDir dir;
    const std::string path = dir.write("helvane.json", c.config);
    const auto result = ambtest::run(HELVANE_BIN, Options({path}, dir.path()), 10s);
    EXPECT_NE(result.exit_code, 0) << c.name;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << c.name << ": " << result.err;
    EXPECT_EQ(result.out.find("Starting"), std::string::npos) << c.name;
    EXPECT_EQ(result.err.find("abc"), std::string::npos) << c.name;
  }
}

// "--help" and a configuration path that does not exist start no server: the usage, or a message
// naming the path, and nothing made in the current folder (a server from the defaults makes its
// workspace and log there before it listens).
TEST(HelvaneStart, HelpAndAMissingPathStartNoServer) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::string out;  // expected in standard output
    std::string err;  // expected in standard error
  };
  ambtest::TempDir dir;
  // "-h" prints the usage even with an extra argument. A missing file is reported with its path
  // resolved against the working folder.
  const std::vector<Case> cases = {
      {"--help", {"--help"}, 0, "Usage: helvane [CONFIGURATION-FILE]", ""},
      {"-h", {"-h", "ignored.json"}, 0, "README.md", ""},
      {"missing file", {"typo-helvane.json"}, 1, "",
       "helvane: configuration file not found: " + dir.path() + "/typo-helvane.json"},
      {"missing folder", {"nowhere/helvane.json"}, 1, "", "configuration file not found"},
  };
  for (const Case& c : cases) {
    const auto result = ambtest::run(HELVANE_BIN, Options(c.args, dir.path()), 10s);
    EXPECT_EQ(result.exit_code, c.exitCode) << c.name << "\n" << result.out << result.err;
    EXPECT_NE(result.out.find(c.out), std::string::npos) << c.name << "\n" << result.out;
    EXPECT_NE(result.err.find(c.err), std::string::npos) << c.name << "\n" << result.err;
    EXPECT_EQ(result.out.find("Starting"), std::string::npos) << c.name;
    // All cases share one folder, so none of them may leave a workspace or a log behind.
    EXPECT_FALSE(std::filesystem::exists(dir.file("workspace"))) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir.file("helvane.log"))) << c.name;
  }
}

// A server that runs with the built-in bearer token says so on standard output.
TEST(HelvaneStart, WarnsOfTheBuiltInToken) {
  // Without an "authentication" section the built-in token is in force and the warning is
  // expected. With "mine" it must not appear.
  for (const bool ownToken : {false, true}) {
    ambtest::TempDir dir;
    const int port = ambtest::free_port();
    const std::string token = ownToken ? R"(,"authentication":{"bearer_token":"mine"})" : "";
    const std::string path = dir.write(
        "helvane.json", R"({"server":{"port":)" + std::to_string(port) + R"(},"logging":{"file":""})" + token + "}");
    ambtest::Process process(HELVANE_BIN, Options({path}, dir.path()));
    // This launch bypasses THelvaneServer, so an accepting port is the sign that start-up has
    // finished.
    ASSERT_TRUE(ambtest::wait_for_port(port, 10s));
    process.signal(SIGTERM);
    ASSERT_TRUE(process.wait(5s));
    // Output is joined before reading so that the warning line cannot be missed.
    process.join_output();
    const bool warned = process.stdout_text().find("Warning: the bearer token is the built-in \"swap-this\"") !=
                        std::string::npos;
    EXPECT_EQ(warned, !ownToken) << process.stdout_text();
  }
}

TEST(HelvaneStart, PortInUseFails) {
  THelvaneServer first;
  ASSERT_TRUE(first.started());
  ambtest::TempDir dir;
  // The second instance is given the first server's port.
  const std::string path =
      dir.write("helvane.json", R"({"server":{"port":)" + std::to_string(first.port()) + R"(},"logging":{"file":""}})");
  const auto result = ambtest::run(HELVANE_BIN, Options({path}, dir.path()), 10s);
  EXPECT_NE(result.exit_code, 0);
  // The error must include the system's text for the failed bind.
  EXPECT_NE(result.err.find("Address already in use"), std::string::npos) << result.err;
}

TEST(HelvaneStart, FindsTheConfigurationBesideOrAboveTheExecutable) {
  ambtest::TempDir dir;
  const std::string bin = dir.path() + "/bin/helvane";
  std::filesystem::create_directories(dir.path() + "/bin");
  // The copy makes the executable's own folder and its parent both lie inside the temporary
  // folder.
  std::filesystem::copy_file(HELVANE_BIN, bin);
  struct Case {
    const char* name;
    std::string configFile;
  };
  // The second case writes bin/helvane.json while the parent's file still exists. Each file names
  // a fresh port, so reaching the second port shows the file beside the executable wins over the
  // one above.
  for (const auto& c : std::vector<Case>{{"parent folder", dir.path() + "/helvane.json"},
                                         {"beside the executable", dir.path() + "/bin/helvane.json"}}) {
    const int port = ambtest::free_port();
    // Removing the folder path and its slash gives the name relative to the temporary folder.
    dir.write(c.configFile.substr(dir.path().size() + 1),
              R"({"server":{"port":)" + std::to_string(port) + R"(},"logging":{"file":""},"processes":{"enabled":false}})");
    // A second argument has no effect; no first argument means the lookup.
    ambtest::Process process(bin, Options({}, dir.path()));
    EXPECT_TRUE(ambtest::wait_for_port(port, 10s)) << c.name;
    EXPECT_EQ(ambtest::http_request(port, "GET", "/health").status, 200) << c.name;
    process.signal(SIGTERM);
    EXPECT_TRUE(process.wait(5s));
  }
  // An explicit path wins, and a second argument is ignored.
  const int port = ambtest::free_port();
  const std::string explicitPath =
      dir.write("other.json", R"({"server":{"port":)" + std::to_string(port) + R"(},"logging":{"file":""}})");
  // "other.json" resolves against the working folder. Both helvane.json files still exist, yet the
  // server listens on the port from other.json.
  ambtest::Process process(bin, Options({"other.json", "--ignored"}, dir.path()));
  EXPECT_TRUE(ambtest::wait_for_port(port, 10s));
  process.signal(SIGTERM);
  EXPECT_TRUE(process.wait(5s));
}

}  // namespace
