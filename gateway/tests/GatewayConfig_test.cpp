/*
 * Tests the gateway's configuration loader, which fills a TGatewayConfig from command-line options
 * and from a JSON file named by --config. Each test checks either the resulting fields or the
 * exact message of the EGatewayConfig that Load throws. Table-driven tests load each case into a
 * fresh TGatewayConfig, so nothing carries over between cases; file cases first write their JSON
 * into a temporary directory. The tests pin down how file and options combine (options override
 * file values, the last --config wins), how endpoints and name-value lists are normalised, and how
 * the JSON readers coerce values.
 */
#include "gateway/GatewayConfig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "testsupport/tempdir.h"

namespace ostrakel {
namespace {

using Args = std::vector<std::string>;

// Prepends --exec /bin/cat so the case passes the check for a required child; an empty list
// otherwise fails with the missing-child message, and only the case's own options then decide the
// outcome.
Args WithChild(Args args) {
  args.insert(args.begin(), {"--exec", "/bin/cat"});
  return args;
}

// Returns the message of an EGatewayConfig, or an empty string when Load succeeds; any other
// exception type is not caught here and fails the test.
std::string LoadError(const Args& args) {
  TGatewayConfig config;
  try {
    config.Load(args);
  } catch (const EGatewayConfig& e) {
    return e.what();
  }
  return "";
}

// An empty message means Load must succeed for these arguments.
struct ErrorCase {
  Args args;
  std::string message;
};

TEST(GatewayConfigTest, CommandLineErrorsCarryTheirGermanMessage) {
  // The table fixes parsing rules: "--port=" with an empty inline value takes the next argument as
  // its value, so "--9" is read as the port; a later --stdio or --exec replaces an earlier one
  // instead of conflicting; --help still parses values and skips only the final validation.
  const std::vector<ErrorCase> cases = {
      {{}, "Es fehlt --stdio \"COMMAND\" oder --exec PROGRAM"},
      {{"--stdio", "cat", "--config"}, "--config erwartet einen Dateinamen"},
      {{"--stdio", "  ", "--exec", "\t"}, "Es fehlt --stdio \"COMMAND\" oder --exec PROGRAM"},
      {WithChild({"--port=0"}), "Ungültiger Port: 0"},
      {WithChild({"--port", "65536"}), "Ungültiger Port: 65536"},
      {WithChild({"--port", "abc"}), "Ungültiger Port: abc"},
      {WithChild({"--port", " 80"}), "Ungültiger Port:  80"},
      {WithChild({"--sessionTimeout", "-1"}), "Ungültiges Session-Timeout: -1"},
      {WithChild({"--requestTimeout", "0"}), "Ungültiges Request-Timeout: 0"},
      {WithChild({"--ssePollTimeout", "x"}), "Ungültiges SSE-Poll-Timeout: x"},
      {WithChild({"--maximumRequestBytes", "0"}), "Ungültige maximale Request-Größe: 0"},
      {WithChild({"--port"}), "--port erwartet einen Wert"},
      {WithChild({"--port=", "--9"}), "Ungültiger Port: --9"},  // the next argument, whatever it is
      {WithChild({"--Port", "1"}), "Unbekannte Option: --Port"},
      {WithChild({"--bogus=1"}), "Unbekannte Option: --bogus"},
      {WithChild({"stray"}), "Unerwartetes Argument: stray"},
      {WithChild({"-x=1"}), "Unerwartetes Argument: -x=1"},
      {WithChild({"--env", "A"}), "--env erwartet NAME=WERT oder NAME: WERT"},
      {WithChild({"--env", "=x"}), "--env erwartet NAME=WERT oder NAME: WERT"},
      {WithChild({"--env", " =x"}), "--env enthält einen leeren Namen"},
      {WithChild({"--header", ":x"}), "--header erwartet NAME=WERT oder NAME: WERT"},
      {WithChild({"--outputTransport", "sse"}), "Nur --outputTransport streamableHttp wird unterstützt"},
      {{"--stdio", "cat", "--exec", "x", "--stdio", "cat"}, ""},
      {{"--exec", "x", "--stdio", "cat"}, ""},
      {WithChild({"--cwd", "/definitely/not/here"}), "Arbeitsverzeichnis nicht gefunden: /definitely/not/here"},
      {WithChild({"--path", "/"}), "Der MCP-Endpunkt darf nicht der Root-Pfad / sein"},
      {WithChild({"--path", "//"}), "Der MCP-Endpunkt darf nicht der Root-Pfad / sein"},
      {WithChild({"--healthEndpoint", "/MCP"}), "Health-Endpunkt kollidiert mit MCP-Endpunkt: /mcp"},
      // Help still parses everything: a bad value fails, only validation is skipped.
      {{"--help", "--port", "0"}, "Ungültiger Port: 0"},
      {{"--help"}, ""},
      {{"--version"}, ""},
  };
  for (const auto& c : cases) {
    std::string joined;
    // Brackets each argument so blank ones such as "  " or "\t" stay visible in the failure
    // output.
    for (const auto& a : c.args) joined += "[" + a + "] ";
    EXPECT_EQ(LoadError(c.args), c.message) << joined;
  }
}

TEST(GatewayConfigTest, StdioAndExecTogetherFromFileFailUnlessTheCommandLineClearsOne) {
  ambtest::TempDir dir;
  std::string file = dir.write("both.json", R"({"stdio": "cat", "exec": "/bin/cat"})");
  // In the file both children are set and nothing on the command line clears either, so validation
  // rejects the pair.
  EXPECT_EQ(LoadError({"--config", file}), "--stdio und --exec dürfen nicht gleichzeitig gesetzt sein");
  // The command-line --stdio replaces the file's children and leaves only one, as the table case
  // with --stdio after --exec shows by emptying Executable and Args.
  EXPECT_EQ(LoadError({"--config", file, "--stdio", "cat"}), "");
}

// A null check only requires Load not to throw.
struct FieldCase {
  Args args;
  std::function<void(const TGatewayConfig&)> check;
};

TEST(GatewayConfigTest, OptionsSetTheirFields) {
  // Unlike --port= and --cwd=, "--arg=" keeps its empty inline value instead of swallowing the
  // next argument, so the following "--arg --directory" yields "--directory" as a child argument.
  const std::vector<FieldCase> cases = {
      {WithChild({}),
       [](const TGatewayConfig& c) {
         EXPECT_EQ(c.ListenHost, "127.0.0.1");
         EXPECT_EQ(c.Port, 8000);
         EXPECT_EQ(c.StreamableHttpPath, "/mcp");
         EXPECT_EQ(c.SessionTimeout, 3600000);
         EXPECT_EQ(c.RequestTimeout, 120000);
         EXPECT_EQ(c.SsePollTimeout, 25000);
         EXPECT_EQ(c.MaximumRequestBytes, 16777216);
         EXPECT_EQ(c.LogLevel, gllInfo);
         EXPECT_FALSE(c.CorsEnabled);
         EXPECT_FALSE(c.StrictAccept);
       }},
      {WithChild({"--arg=", "--arg", "--directory", "--arg=a=b"}),
       [](const TGatewayConfig& c) { EXPECT_EQ(c.Args, (Args{"", "--directory", "a=b"})); }},
      {{"--exec", "p", "--arg", "x", "--executable", "q"},
       [](const TGatewayConfig& c) {
         // The later --executable replaces the program but keeps the arguments collected so far.
         EXPECT_EQ(c.Executable, "q");
         EXPECT_EQ(c.Args, (Args{"x"}));
       }},
      {{"--exec", "p", "--arg", "x", "--stdio", "cat file"},
       [](const TGatewayConfig& c) {
         // Switching to --stdio drops Executable and the arguments gathered for it, and the child
         // then runs through a shell.
         EXPECT_EQ(c.StdioCommand, "cat file");
         EXPECT_TRUE(c.Executable.empty());
         EXPECT_TRUE(c.Args.empty());
         EXPECT_TRUE(c.UsesShell());
       }},
      {WithChild({"--cwd=", "/tmp"}), [](const TGatewayConfig& c) { EXPECT_EQ(c.Cwd, "/tmp"); }},
      {WithChild({"--listen", "0.0.0.0", "--host=::1", "--port=65535", "--path", "api/"}),
       [](const TGatewayConfig& c) {
         // --listen and --host set the same field, so the later one wins; the path gains a leading
         // slash and loses its trailing one.
         EXPECT_EQ(c.ListenHost, "::1");
         EXPECT_EQ(c.Port, 65535);
         EXPECT_EQ(c.StreamableHttpPath, "/api");
       }},
      {WithChild({"--sessionTimeout", "0", "--requestTimeout", "1", "--ssePollTimeout=2",
                  "--maximumRequestBytes", "3"}),
       [](const TGatewayConfig& c) {
         EXPECT_EQ(c.SessionTimeout, 0);
         EXPECT_EQ(c.RequestTimeout, 1);
         EXPECT_EQ(c.SsePollTimeout, 2);
         EXPECT_EQ(c.MaximumRequestBytes, 3);
       }},
      {WithChild({"--env", "A=1", "--env", "B: 2 ", "--env", "A=", "--env", "a=3"}),
       [](const TGatewayConfig& c) {
         // Names keep their case, so "a" is separate from "A"; "A=" with an empty value removes A,
         // and "B: 2 " is split at the colon and trimmed.
         EXPECT_EQ(c.Env.Items(), (std::vector<std::pair<std::string, std::string>>{{"B", "2"}, {"a", "3"}}));
       }},
      {WithChild({"--header", "X-A:1=2", "--header", "X-B: v", "--header", "x-b=w"}),
       [](const TGatewayConfig& c) {
         // Header names merge case-insensitively, keeping the first spelling and the last value;
         // "X-A:1=2" splits at the "=", so the colon stays in the name.
         EXPECT_EQ(c.Headers.Items(),
                   (std::vector<std::pair<std::string, std::string>>{{"X-A:1", "2"}, {"X-B", "w"}}));
       }},
      {WithChild({"--cors", "--cors-origin", "https://o.example"}),
       [](const TGatewayConfig& c) {
         EXPECT_TRUE(c.CorsEnabled);
         EXPECT_EQ(c.CorsOrigins, (Args{"https://o.example"}));
       }},
      {WithChild({"--cors", "--cors=https://o.example"}),
       [](const TGatewayConfig& c) { EXPECT_EQ(c.CorsOrigins, (Args{"*", "https://o.example"})); }},
      {WithChild({"--cors", "--no-cors"}),
       [](const TGatewayConfig& c) {
         EXPECT_FALSE(c.CorsEnabled);
         EXPECT_TRUE(c.CorsOrigins.empty());
       }},
      {WithChild({"--healthEndpoint", "healthz/", "--healthEndpoint=/Ready"}),
       [](const TGatewayConfig& c) { EXPECT_EQ(c.HealthEndpoints, (Args{"/healthz", "/Ready"})); }},
      {WithChild({"--strictAccept=false"}), [](const TGatewayConfig& c) { EXPECT_TRUE(c.StrictAccept); }},
      {WithChild({"--strictAccept", "--no-strictAccept"}),
       [](const TGatewayConfig& c) { EXPECT_FALSE(c.StrictAccept); }},
      {WithChild({"--logLevel", " QUIET ", "--authToken", "t0k", "--logFile", "x.log", "--stateful",
                  "--outputTransport", " StreamableHTTP "}),
       [](const TGatewayConfig& c) {
         // The level is trimmed and matched without case; an unknown level such as "verbose"
         // leaves the default gllInfo.
         EXPECT_EQ(c.LogLevel, gllNone);
         EXPECT_EQ(c.AuthToken, "t0k");
         EXPECT_EQ(c.LogFile, "x.log");
       }},
      {WithChild({"--logLevel", "verbose"}), [](const TGatewayConfig& c) { EXPECT_EQ(c.LogLevel, gllInfo); }},
      {{"--help", "--version"},
       [](const TGatewayConfig& c) {
         // Both flags can be set together; neither makes Load fail without a child.
         EXPECT_TRUE(c.ShowHelp);
         EXPECT_TRUE(c.ShowVersion);
       }},
      // A --config that is another option's value belongs to the child, not to the gateway.
      {WithChild({"--arg", "--config=/no/such/file.json", "--arg", "--config", "--arg", "/nope"}),
       [](const TGatewayConfig& c) {
         // Each token after --arg is taken as a value, so these --config forms are never opened as
         // files.
         EXPECT_EQ(c.Args, (Args{"--config=/no/such/file.json", "--config", "/nope"}));
       }},
      // --config= loads nothing and swallows the next argument.
      {WithChild({"--config=", "whatever"}), [](const TGatewayConfig& c) { EXPECT_EQ(c.Port, 8000); }},
  };
  // Loops by index so a failure names its case; a throw is recorded and skips that case's check.
  for (size_t i = 0; i < cases.size(); ++i) {
    TGatewayConfig config;
    try {
      config.Load(cases[i].args);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "case " << i << ": " << e.what();
      continue;
    }
    if (cases[i].check) {
      SCOPED_TRACE("case " + std::to_string(i));
      cases[i].check(config);
    }
  }
}

TEST(GatewayConfigTest, CorsOnWithoutOriginsAllowsAllAfterValidation) {
  ambtest::TempDir dir;
  std::string file = dir.write("c.json", R"({"exec": "/bin/cat", "cors": []})");
  TGatewayConfig config;
  config.Load({"--config", file});
  // An empty origin list in the file still enables CORS, and validation then fills in "*".
  EXPECT_TRUE(config.CorsEnabled);
  EXPECT_EQ(config.CorsOrigins, (Args{"*"}));
}

TEST(GatewayConfigTest, JsonFileMembersAndTheirRules) {
  ambtest::TempDir dir;
  std::filesystem::create_directories(dir.file("work"));
  std::string file = dir.write("gw.json", R"({
    "listen": "10.0.0.1", "host": "0.0.0.0", "port": "9001",
    "path": "a", "streamableHttpPath": "rpc/",
    "exec": "/bin/x", "executable": "/bin/cat", "cwd": ")" + dir.file("work") + R"(",
    "args": ["one", 2, "three", null],
    "env": {"A": "1", "N": 5, "B": true, "Z": null, "E": ""},
    "sessionTimeout": 0, "requestTimeout": -5, "ssePollTimeout": 1500, "maximumRequestBytes": 2.5,
    "logLevel": "debug", "logFile": "gw.log", "authToken": "secret", "strictAccept": "TRUE",
    "cors": "https://a.example",
    "healthEndpoints": ["healthz", "/ready/"],
    "headers": {"X-One": "1", "x-one": "2", "X-Num": 7}
  })");
  TGatewayConfig config;
  config.Load({"--config", file});
  // Within the file, "host" wins over "listen", "streamableHttpPath" over "path" and "executable"
  // over "exec".
  EXPECT_EQ(config.ListenHost, "0.0.0.0");
  EXPECT_EQ(config.Port, 9001);
  EXPECT_EQ(config.StreamableHttpPath, "/rpc");
  EXPECT_EQ(config.Executable, "/bin/cat");
  EXPECT_EQ(config.Cwd, dir.file("work"));
  // Non-string array entries (2 and null) are dropped, not converted.
  EXPECT_EQ(config.Args, (Args{"one", "three"}));
  // Numbers, booleans and null become their JSON text, while the empty string for "E" drops that
  // name.
  EXPECT_EQ(config.Env.Items(), (std::vector<std::pair<std::string, std::string>>{
                                    {"A", "1"}, {"N", "5"}, {"B", "true"}, {"Z", "null"}}));
  EXPECT_EQ(config.SessionTimeout, 0);
  // Out-of-range or non-integral values (-5, 2.5) are ignored and the defaults stay; strictAccept
  // accepts the string "TRUE".
  EXPECT_EQ(config.RequestTimeout, 120000);
  EXPECT_EQ(config.SsePollTimeout, 1500);
  EXPECT_EQ(config.MaximumRequestBytes, 16777216);
  EXPECT_EQ(config.LogLevel, gllDebug);
  EXPECT_EQ(config.LogFile, "gw.log");
  EXPECT_EQ(config.AuthToken, "secret");
  EXPECT_TRUE(config.StrictAccept);
  EXPECT_TRUE(config.CorsEnabled);
  EXPECT_EQ(config.CorsOrigins, (Args{"https://a.example"}));
  EXPECT_EQ(config.HealthEndpoints, (Args{"healthz", "/ready/"}));  // not normalised
  // As on the command line, header names merge case-insensitively: the first spelling with the
  // last value, and the number 7 becomes "7".
  EXPECT_EQ(config.Headers.Items(),
            (std::vector<std::pair<std::string, std::string>>{{"X-One", "2"}, {"X-Num", "7"}}));
}

TEST(GatewayConfigTest, JsonFileOutOfRangeValuesAreIgnoredAndOptionsWin) {
  ambtest::TempDir dir;
  std::string file = dir.write("gw.json",
                               R"({"stdio": "cat", "port": 70000, "cors": 5, "logLevel": 3,
                                   "args": ["x"], "sessionTimeout": -1})");
  TGatewayConfig config;
  config.Load({"--config=" + file, "--port", "8123"});
  // The option after --config overrides the file's port.
  EXPECT_EQ(config.Port, 8123);
  // Values of the wrong type or range (cors 5, logLevel 3, sessionTimeout -1) are ignored rather
  // than reported.
  EXPECT_FALSE(config.CorsEnabled);
  EXPECT_EQ(config.LogLevel, gllInfo);
  EXPECT_EQ(config.SessionTimeout, 3600000);
  TGatewayConfig other;
  other.Load({"--config", file});
  // Without the option the port stays at its default, so 70000 was dropped, not clamped.
  EXPECT_EQ(other.Port, 8000);
}

TEST(GatewayConfigTest, FileProblems) {
  ambtest::TempDir dir;
  EXPECT_EQ(LoadError({"--config", dir.file("missing.json")}),
            "Konfigurationsdatei nicht gefunden: " + dir.file("missing.json"));
  EXPECT_EQ(LoadError({"--config", dir.write("arr.json", "[1]")}),
            "Gateway-Konfiguration muss ein JSON-Objekt sein");
  // Broken or empty JSON is not a configuration error (exit code 1, not 2).
  for (const char* content : {"{", ""}) {
    TGatewayConfig config;
    std::string bad = dir.write("bad.json", content);
    // The first load only checks that something is thrown; the second checks that its type is not
    // EGatewayConfig.
    EXPECT_THROW(config.Load({"--config", bad}), std::exception);
    try {
      config.Load({"--config", bad});
    } catch (const EGatewayConfig&) {
      ADD_FAILURE() << "parse failure reported as configuration error";
    } catch (const std::exception&) {
    }
  }
  // The last --config wins; a relative name is taken against the current directory.
  std::string good = dir.write("good.json", R"({"exec": "/bin/cat", "port": 8111})");
  TGatewayConfig config;
  // The missing file named first raises no error, so only the final --config is opened.
  config.Load({"--config", dir.file("missing.json"), "--config", good});
  EXPECT_EQ(config.Port, 8111);
}

TEST(GatewayConfigTest, NormalizeEndpointAndNameValues) {
  const std::vector<std::pair<std::string, std::string>> paths = {
      {"", "/mcp"}, {"  ", "/mcp"}, {"mcp/", "/mcp"}, {"//", "/"}, {"/", "/"}, {" /a/b// ", "/a/b"}};
  // Blank input gives "/mcp", surrounding spaces and trailing slashes are removed and a leading
  // slash added, but a path of only slashes becomes "/".
  for (const auto& [in, out] : paths) EXPECT_EQ(TGatewayConfig::NormalizeEndpoint(in), out) << in;
  // With false, names differing only in case stay as separate entries.
  TNameValueList env(false);
  env.Set("PATH", "/bin");
  env.Set("path", "/x");
  EXPECT_EQ(env.Items().size(), 2u);
  // With true, names merge case-insensitively, keeping the first spelling and the last value.
  TNameValueList headers(true);
  headers.Set("X-A", "1");
  headers.Set("x-a", "2");
  ASSERT_EQ(headers.Items().size(), 1u);
  EXPECT_EQ(headers.Items()[0], (std::pair<std::string, std::string>{"X-A", "2"}));
}

TEST(GatewayConfigTest, JsonReaders) {
  TJson obj = TJson::parse(R"({"s": "t", "n": 12, "ns": "12", "bad": "12x", "f": 3.0, "h": 2.5,
                                "b": true, "bs": "FALSE", "z": 0, "big": 18446744073709551615})");
  // Only a JSON string counts; a number or a null object gives the default.
  EXPECT_EQ(JsonStringValue(&obj, "s", "d"), "t");
  EXPECT_EQ(JsonStringValue(&obj, "n", "d"), "d");
  EXPECT_EQ(JsonStringValue(nullptr, "s", "d"), "d");
  EXPECT_EQ(JsonIntValue(&obj, "n", -1), 12);
  // A string of only digits is parsed, but "12x" is rejected whole.
  EXPECT_EQ(JsonIntValue(&obj, "ns", -1), 12);
  EXPECT_EQ(JsonIntValue(&obj, "bad", -1), -1);
  // An integral float is accepted, but a fraction, a boolean or the largest 64-bit unsigned value
  // gives the default.
  EXPECT_EQ(JsonIntValue(&obj, "f", -1), 3);
  EXPECT_EQ(JsonIntValue(&obj, "h", -1), -1);
  EXPECT_EQ(JsonIntValue(&obj, "b", -1), -1);
  EXPECT_EQ(JsonIntValue(&obj, "big", -1), -1);
  EXPECT_TRUE(JsonBoolValue(&obj, "b", false));
  // A boolean string is matched without case, and the number 0 reads as false.
  EXPECT_FALSE(JsonBoolValue(&obj, "bs", true));
  EXPECT_FALSE(JsonBoolValue(&obj, "z", true));
  EXPECT_TRUE(JsonBoolValue(&obj, "s", true));
  EXPECT_FALSE(JsonBoolValue(&obj, "missing", false));
}

}  // namespace
}  // namespace ostrakel
