/*
 * Builds the gateway's settings from defaults, then an optional JSON file, then the command line,
 * so each later source overrides the earlier ones. Load resets the defaults and reads the file
 * named by the last --config. It then applies the options from left to right and checks the
 * combination, skipping that check when help or version was requested. Both passes over the
 * command line use the same tokenizer, so a consumed value is never read as an option. In the
 * environment and header lists, an empty value removes the name.
 */
#include "gateway/GatewayConfig.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>

#include "gateway/GatewayText.h"
#include "runtime/JsonText.h"

namespace ostrakel {

namespace {

const char* const kVersion = "0.1.2";

// Options that take a value; all other known options are flags.
bool TakesValue(const std::string& name) {
  // Exact, case-sensitive match. A name found in neither this table nor the flag table makes
  // ParseArguments reject the token.
  static const char* const kValueOptions[] = {
      "--config",         "--stdio",          "--exec",           "--executable",
      "--arg",            "--cwd",            "--env",            "--listen",
      "--host",           "--port",           "--streamableHttpPath", "--path",
      "--sessionTimeout", "--requestTimeout", "--ssePollTimeout", "--maximumRequestBytes",
      "--cors-origin",    "--healthEndpoint", "--header",         "--authToken",
      "--logLevel",       "--logFile",        "--outputTransport"};
  for (const char* option : kValueOptions) {
    if (name == option) return true;
  }
  return false;
}

// A flag written with '=' keeps the text after it in Value. Only --cors reads that text, so
// "--cors=ORIGIN" names one origin while "--help=x" acts as --help.
bool IsFlag(const std::string& name) {
  static const char* const kFlags[] = {"--help",         "-h",           "--version",
                                       "--cors",         "--no-cors",    "--strictAccept",
                                       "--no-strictAccept", "--stateful"};
  for (const char* option : kFlags) {
    if (name == option) return true;
  }
  return false;
}

// One option as the command line presents it.
struct TOptionToken {
  std::string Argument;  // the whole argument
  // The text before the first '=' of a "--" argument, otherwise the whole argument; both tables
  // are looked up by this.
  std::string Name;
  std::string Value;     // inline value, or the value taken from the next argument
  bool HasEquals = false;
  // Unknown tokens are kept, so that ParseArguments can report them.
  bool Known = false;
  bool MissingValue = false;  // a value option at the end of the line
};

// Splits the command line into options exactly once, so that a value consumed by one option is
// never read as an option itself (the --config search and the parser share this walk).
std::vector<TOptionToken> Tokenize(const std::vector<std::string>& arguments) {
  std::vector<TOptionToken> tokens;
  for (size_t i = 0; i < arguments.size(); ++i) {
    TOptionToken token;
    token.Argument = arguments[i];
    const std::string& arg = arguments[i];
    size_t eq = arg.find('=');
    // The '=' split applies only to arguments that start with "--", so "-h=x" stays one unknown
    // name.
    if (StartsWith(arg, "--") && eq != std::string::npos && eq >= 2) {
      token.Name = arg.substr(0, eq);
      token.Value = arg.substr(eq + 1);
      token.HasEquals = true;
    } else {
      token.Name = arg;
    }
    if (TakesValue(token.Name)) {
      token.Known = true;
      // An inline value counts only when it is non-empty, so "--port=" still takes the next
      // argument. "--arg=" is the exception: it passes an empty argument and consumes nothing.
      bool needsNext = token.Value.empty() && !(token.Name == "--arg" && token.HasEquals);
      if (needsNext) {
        if (i + 1 < arguments.size()) {
          // The next argument is taken whatever it looks like, and the loop skips past it. So
          // "--arg --directory" yields one token whose Value is "--directory".
          token.Value = arguments[++i];
        } else {
          // Recorded rather than thrown, so Load can scan for --config first; ParseArguments
          // throws for it later.
          token.MissingValue = true;
        }
      }
    } else if (IsFlag(token.Name)) {
      token.Known = true;
    }
    tokens.push_back(std::move(token));
  }
  return tokens;
}

// Both bounds are inclusive. Text that does not parse, or that falls outside the bounds, throws
// with the offending text appended; "--port 0" fails against minimum 1.
int64_t ParseIntegerOption(const std::string& value, int64_t minimum, int64_t maximum,
                           const std::string& message) {
  long long parsed = 0;
  if (!ParseInt64(value, parsed) || parsed < minimum || parsed > maximum) {
    throw EGatewayConfig(message + value);
  }
  return parsed;
}

// A string enables CORS for that one origin. A boolean either enables all origins ("*") or
// disables CORS. An array enables CORS for its string items and skips the rest. Any other type
// changes nothing. An empty array enables CORS with no origins, and Validate later turns that into
// "*".
void ParseCors(TGatewayConfig& config, const TJson& value) {
  if (value.is_string()) {
    config.CorsEnabled = true;
    config.CorsOrigins = {JsonStringAsText(value.get_ref<const std::string&>())};
  } else if (value.is_boolean()) {
    config.CorsEnabled = value.get<bool>();
    config.CorsOrigins.clear();
    if (config.CorsEnabled) config.CorsOrigins.push_back("*");
  } else if (value.is_array()) {
    config.CorsEnabled = true;
    config.CorsOrigins.clear();
    for (const auto& item : value) {
      if (item.is_string()) config.CorsOrigins.push_back(JsonStringAsText(item.get_ref<const std::string&>()));
    }
  }
}

}  // namespace

// --- TNameValueList ---------------------------------------------------------------------------

bool TNameValueList::Matches(const std::string& a, const std::string& b) const {
  return IgnoreCase_ ? AsciiEqualsIgnoreCase(a, b) : a == b;
}

// Updates the first matching entry in place, keeping its position and its original spelling of the
// name. An empty value erases the entry instead, and an unknown name with an empty value is not
// added. With case folding, Set("A","1") then Set("a","2") leaves a single entry A=2.
void TNameValueList::Set(const std::string& name, const std::string& value) {
  for (auto it = Items_.begin(); it != Items_.end(); ++it) {
    if (Matches(it->first, name)) {
      if (value.empty()) {
        Items_.erase(it);
      } else {
        it->second = value;
      }
      return;
    }
  }
  if (!value.empty()) Items_.emplace_back(name, value);
}

const std::string* TNameValueList::Find(const std::string& name) const {
  for (const auto& item : Items_) {
    if (Matches(item.first, name)) return &item.second;
  }
  return nullptr;
}

// --- JSON readers ------------------------------------------------------------------------------

std::string JsonStringValue(const TJson* object, const std::string& name, const std::string& def) {
  // Returns def when the pointer is null, is not an object, lacks the key, or holds a non-string
  // member; "listen": 80 therefore leaves def.
  if (object == nullptr || !object->is_object()) return def;
  auto it = object->find(name);
  if (it == object->end() || !it->is_string()) return def;
  return JsonStringAsText(it->get_ref<const std::string&>());
}

int64_t JsonIntValue(const TJson* object, const std::string& name, int64_t def) {
  if (object == nullptr || !object->is_object()) return def;
  auto it = object->find(name);
  if (it == object->end()) return def;
  // The JSON library reports unsigned numbers as integers too, so they are excluded here and
  // range-checked below.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    // A value such as 18446744073709551615 falls back to def rather than wrapping into a negative
    // number.
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return def;
    return static_cast<int64_t>(v);
  }
  if (it->is_number_float()) {
    // Only a float that is exactly a whole number converts; 1.5 is not an integer setting.
    double d = it->get<double>();
    // The ±9.2e18 bounds sit just inside the int64 range, so the cast is defined: 3000.0 gives
    // 3000, while 1e19 gives def.
    if (!std::isfinite(d) || d != std::floor(d) || d < -9.2e18 || d > 9.2e18) return def;
    return static_cast<int64_t>(d);
  }
  if (it->is_string()) {
    long long parsed = 0;
    // The text is trimmed before parsing, so " 42 " gives 42. Unparsable strings, booleans and
    // other types all give def.
    if (ParseInt64(TrimBlanks(it->get<std::string>()), parsed)) return parsed;
  }
  return def;
}

bool JsonBoolValue(const TJson* object, const std::string& name, bool def) {
  if (object == nullptr || !object->is_object()) return def;
  auto it = object->find(name);
  if (it == object->end()) return def;
  if (it->is_boolean()) return it->get<bool>();
  // Any nonzero number counts as true, 0.5 included. Strings are trimmed and lowercased, so "TRUE"
  // works while "yes" gives def.
  if (it->is_number()) return it->get<double>() != 0.0;
  if (it->is_string()) {
    std::string text = AsciiLower(TrimBlanks(it->get<std::string>()));
    if (text == "true") return true;
    if (text == "false") return false;
  }
  return def;
}

void LoadJsonStringArray(const TJson& object, const std::string& name, std::vector<std::string>& list,
                         bool clear) {
  // The list is cleared before the key is looked up, so an absent or non-array member still
  // empties it.
  if (clear) list.clear();
  if (!object.is_object()) return;
  auto it = object.find(name);
  if (it == object.end() || !it->is_array()) return;
  for (const auto& item : *it) {
    if (item.is_string()) list.push_back(JsonStringAsText(item.get_ref<const std::string&>()));
  }
}

void LoadJsonNameValues(const TJson& object, const std::string& name, TNameValueList& list, bool clear) {
  if (clear) list.Clear();
  if (!object.is_object()) return;
  auto it = object.find(name);
  if (it == object.end() || !it->is_object()) return;
  for (const auto& [key, value] : it->items()) {
    // Lone surrogates become U+FFFD and a raw number keeps its digits (see ParseJsonText).
    std::string text;
    // Any other value is stored as its compact JSON text (true becomes "true"). Invalid UTF-8 is
    // replaced rather than causing an exception.
    if (value.is_string())
      text = JsonStringAsText(value.get_ref<const std::string&>());
    else if (IsJsonRawNumber(value))
      text = JsonRawNumberText(value);
    else
      text = value.dump(-1, ' ', false, TJson::error_handler_t::replace);
    list.Set(JsonStringAsText(key), text);
  }
}

// --- TGatewayConfig ----------------------------------------------------------------------------

TGatewayConfig::TGatewayConfig() { ResetDefaults(); }

// Timeouts are in milliseconds, as the help text states: 3600000 is one hour, 120000 is two
// minutes, 25000 is 25 s. 16777216 bytes is 16 MiB. Load calls this first, so a reused object
// starts again from these values.
void TGatewayConfig::ResetDefaults() {
  ListenHost = "127.0.0.1";
  Port = 8000;
  StreamableHttpPath = "/mcp";
  SessionTimeout = 3600000;
  RequestTimeout = 120000;
  SsePollTimeout = 25000;
  MaximumRequestBytes = 16777216;
  StdioCommand.clear();
  Executable.clear();
  Args.clear();
  Cwd.clear();
  Env.Clear();
  CorsEnabled = false;
  CorsOrigins.clear();
  HealthEndpoints.clear();
  Headers.Clear();
  LogLevel = gllInfo;
  LogFile.clear();
  AuthToken.clear();
  StrictAccept = false;
  ShowHelp = false;
  ShowVersion = false;
}

void TGatewayConfig::Load(const std::vector<std::string>& arguments) {
  ResetDefaults();
  std::string file;
  // --config is resolved before any other option, so the file's values sit beneath every
  // command-line option. When several are given, the last one names the file.
  for (const TOptionToken& token : Tokenize(arguments)) {
    if (token.Name != "--config") continue;
    if (token.HasEquals) {
      file = token.Argument.substr(token.Argument.find('=') + 1);
    } else if (token.MissingValue) {
      throw EGatewayConfig("--config erwartet einen Dateinamen");
    } else {
      file = token.Value;
    }
  }
  // A relative name is made absolute against the current directory, so messages show the full
  // path.
  if (!file.empty()) LoadJsonFile(std::filesystem::absolute(file).string());
  ParseArguments(arguments);
  // Help and version skip validation, so they work without --stdio or --exec.
  if (!ShowHelp && !ShowVersion) Validate();
}

void TGatewayConfig::LoadJsonFile(const std::string& path) {
  std::error_code ec;
  // A missing path and a directory both give the not-found error. The error_code overloads report
  // a failed query as false instead of throwing.
  if (!std::filesystem::exists(path, ec) || std::filesystem::is_directory(path, ec)) {
    throw EGatewayConfig("Konfigurationsdatei nicht gefunden: " + path);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Konfigurationsdatei kann nicht geöffnet werden: " + path);
  std::stringstream content;
  content << in.rdbuf();
  // A parse error travels on (exit code 1). Its message names the position only, never the text
  // around it: the file may hold the bearer token.
  std::optional<TJson> parsed = ParseJsonText(content.str());
  // When ParseJsonText yields no value, a fixed message is thrown that quotes none of the file's
  // text.
  if (!parsed) throw EJsonParse("syntax error at line 1, column 1: the file holds no JSON value");
  TJson doc = std::move(*parsed);
  if (!doc.is_object()) throw EGatewayConfig("Gateway-Konfiguration muss ein JSON-Objekt sein");
  const TJson* obj = &doc;

  // Each alias is read after its partner, with the partner's result as the default, so when both
  // are present the later key wins: host over listen, streamableHttpPath over path, executable
  // over exec.
  ListenHost = JsonStringValue(obj, "listen", ListenHost);
  ListenHost = JsonStringValue(obj, "host", ListenHost);
  int64_t port = JsonIntValue(obj, "port", Port);
  // A port outside 1..65535, such as 70000, is ignored silently and the previous port kept. --port
  // throws for the same value.
  if (port >= 1 && port <= 65535) Port = static_cast<uint16_t>(port);
  StreamableHttpPath = NormalizeEndpoint(JsonStringValue(obj, "path", StreamableHttpPath));
  StreamableHttpPath = NormalizeEndpoint(JsonStringValue(obj, "streamableHttpPath", StreamableHttpPath));
  // Setting one launch mode here does not clear the other. A file that sets both stdio and exec is
  // rejected by Validate unless a command-line option clears one of them.
  StdioCommand = JsonStringValue(obj, "stdio", StdioCommand);
  Executable = JsonStringValue(obj, "exec", Executable);
  Executable = JsonStringValue(obj, "executable", Executable);
  Cwd = JsonStringValue(obj, "cwd", Cwd);
  LoadJsonStringArray(doc, "args", Args, true);
  LoadJsonNameValues(doc, "env", Env, true);
  int64_t value = JsonIntValue(obj, "sessionTimeout", SessionTimeout);
  // A session timeout of 0 is accepted; the other limits must be positive. A rejected value keeps
  // the previous one and raises no error.
  if (value >= 0) SessionTimeout = value;
  value = JsonIntValue(obj, "requestTimeout", RequestTimeout);
  if (value > 0) RequestTimeout = value;
  value = JsonIntValue(obj, "ssePollTimeout", SsePollTimeout);
  if (value > 0) SsePollTimeout = value;
  value = JsonIntValue(obj, "maximumRequestBytes", MaximumRequestBytes);
  if (value > 0) MaximumRequestBytes = value;
  // The current level's name is passed as the default, so without the key the level is rebuilt
  // from that name.
  LogLevel = ParseGatewayLogLevel(JsonStringValue(obj, "logLevel", GatewayLogLevelName(LogLevel)));
  LogFile = JsonStringValue(obj, "logFile", LogFile);
  AuthToken = JsonStringValue(obj, "authToken", AuthToken);
  StrictAccept = JsonBoolValue(obj, "strictAccept", StrictAccept);
  if (auto it = doc.find("cors"); it != doc.end()) ParseCors(*this, *it);
  LoadJsonStringArray(doc, "healthEndpoints", HealthEndpoints, true);
  LoadJsonNameValues(doc, "headers", Headers, true);
}

void TGatewayConfig::ParseArguments(const std::vector<std::string>& arguments) {
  // Tokenizes exactly as Load did and applies the options left to right, so a later option beats
  // an earlier one and any file value.
  for (const TOptionToken& token : Tokenize(arguments)) {
    const std::string& name = token.Name;
    if (!token.Known) {
      // A plain word or an unknown single-dash name, such as "server.js" or "-x", is reported as
      // an unexpected argument rather than an unknown option.
      if (StartsWith(name, "--")) throw EGatewayConfig("Unbekannte Option: " + name);
      throw EGatewayConfig("Unerwartetes Argument: " + token.Argument);
    }
    if (token.MissingValue) throw EGatewayConfig(name + " erwartet einen Wert");
    const std::string& v = token.Value;
    if (name == "--help" || name == "-h") {
      ShowHelp = true;
    } else if (name == "--version") {
      ShowVersion = true;
    } else if (name == "--config") {
      // Read by Load before the options; the value is only consumed here.
    } else if (name == "--stdio") {
      // Choosing shell mode drops the executable and any --arg values collected so far, so "--arg
      // a --stdio cmd" ends with no arguments. --exec clears only the shell command.
      StdioCommand = v;
      Executable.clear();
      Args.clear();
    } else if (name == "--exec" || name == "--executable") {
      Executable = v;
      StdioCommand.clear();
    } else if (name == "--arg") {
      Args.push_back(v);
    } else if (name == "--cwd") {
      Cwd = v;
    } else if (name == "--env") {
      AddNameValue(Env, v, name);
    } else if (name == "--listen" || name == "--host") {
      ListenHost = v;
    } else if (name == "--port") {
      Port = static_cast<uint16_t>(ParseIntegerOption(v, 1, 65535, "Ungültiger Port: "));
    } else if (name == "--streamableHttpPath" || name == "--path") {
      StreamableHttpPath = NormalizeEndpoint(v);
    } else if (name == "--sessionTimeout") {
      SessionTimeout = ParseIntegerOption(v, 0, std::numeric_limits<int64_t>::max(),
                                          "Ungültiges Session-Timeout: ");
    } else if (name == "--requestTimeout") {
      RequestTimeout = ParseIntegerOption(v, 1, std::numeric_limits<int64_t>::max(),
                                          "Ungültiges Request-Timeout: ");
    } else if (name == "--ssePollTimeout") {
      SsePollTimeout = ParseIntegerOption(v, 1, std::numeric_limits<int64_t>::max(),
                                          "Ungültiges SSE-Poll-Timeout: ");
    } else if (name == "--maximumRequestBytes") {
      MaximumRequestBytes = ParseIntegerOption(v, 1, std::numeric_limits<int64_t>::max(),
                                               "Ungültige maximale Request-Größe: ");
    } else if (name == "--cors") {
      // A bare --cors means all origins and replaces the list. --cors=ORIGIN appends, so "--cors
      // --cors=A" gives {"*", "A"}.
      CorsEnabled = true;
      if (v.empty()) {
        CorsOrigins = {"*"};
      } else {
        CorsOrigins.push_back(v);
      }
    } else if (name == "--cors-origin") {
      CorsEnabled = true;
      // A lone "*" is dropped first, so "--cors --cors-origin A" gives just {"A"}; further origins
      // are appended.
      if (CorsOrigins.size() == 1 && CorsOrigins[0] == "*") CorsOrigins.clear();
      CorsOrigins.push_back(v);
    } else if (name == "--no-cors") {
      CorsEnabled = false;
      CorsOrigins.clear();
    } else if (name == "--healthEndpoint") {
      HealthEndpoints.push_back(NormalizeEndpoint(v));
    } else if (name == "--header") {
      AddNameValue(Headers, v, name);
    } else if (name == "--authToken") {
      AuthToken = v;
    } else if (name == "--logLevel") {
      LogLevel = ParseGatewayLogLevel(v);
    } else if (name == "--logFile") {
      LogFile = v;
    } else if (name == "--strictAccept") {
      StrictAccept = true;
    } else if (name == "--no-strictAccept") {
      StrictAccept = false;
    } else if (name == "--stateful") {
      // Accepted for compatibility; sessions are always on.
    } else if (name == "--outputTransport") {
      // The value is compared trimmed and lowercased, so " StreamableHTTP " passes. It is only
      // checked and never stored.
      if (AsciiLower(TrimBlanks(v)) != "streamablehttp") {
        throw EGatewayConfig("Nur --outputTransport streamableHttp wird unterstützt");
      }
    }
  }
}

void TGatewayConfig::Validate() {
  // A whitespace-only command counts as absent, so exactly one launch mode must be non-blank.
  bool hasStdio = !TrimBlanks(StdioCommand).empty();
  bool hasExec = !TrimBlanks(Executable).empty();
  if (!hasStdio && !hasExec) throw EGatewayConfig("Es fehlt --stdio \"COMMAND\" oder --exec PROGRAM");
  if (hasStdio && hasExec) throw EGatewayConfig("--stdio und --exec dürfen nicht gleichzeitig gesetzt sein");
  if (!Cwd.empty()) {
    std::error_code ec;
    if (!std::filesystem::is_directory(Cwd, ec)) {
      throw EGatewayConfig("Arbeitsverzeichnis nicht gefunden: " + Cwd);
    }
  }
  // NormalizeEndpoint keeps "/" and reduces "///" to "/", so both are caught here, while an empty
  // path has already become "/mcp".
  if (StreamableHttpPath == "/") throw EGatewayConfig("Der MCP-Endpunkt darf nicht der Root-Pfad / sein");
  for (const std::string& health : HealthEndpoints) {
    // Case is ignored in this check, so a health endpoint /MCP collides with /mcp.
    if (AsciiEqualsIgnoreCase(health, StreamableHttpPath)) {
      throw EGatewayConfig("Health-Endpunkt kollidiert mit MCP-Endpunkt: " + StreamableHttpPath);
    }
  }
  // Reached by "cors": [] or by an array without string items: CORS then answers every origin.
  if (CorsEnabled && CorsOrigins.empty()) CorsOrigins.push_back("*");
}

bool TGatewayConfig::UsesShell() const { return !TrimBlanks(StdioCommand).empty(); }

// Trims blanks and falls back to /mcp when nothing is left. It then adds a leading slash and
// strips trailing slashes while more than one character remains: " mcp/ " gives "/mcp".
std::string TGatewayConfig::NormalizeEndpoint(const std::string& text) {
  std::string path = TrimBlanks(text);
  if (path.empty()) return "/mcp";
  if (path[0] != '/') path.insert(path.begin(), '/');
  while (path.size() >= 2 && path.back() == '/') path.pop_back();
  return path;
}

void TGatewayConfig::AddNameValue(TNameValueList& list, const std::string& text, const std::string& option) {
  // '=' takes precedence, and ':' is used only when no '=' exists. "A=b:c" gives A with value
  // "b:c"; "X-Key: v" gives X-Key with value "v".
  size_t sep = text.find('=');
  if (sep == std::string::npos) sep = text.find(':');
  // A separator at position 0 means there is no name. A name made only of blanks, such as " =v",
  // passes this check and is rejected after trimming.
  if (sep == std::string::npos || sep == 0) {
    throw EGatewayConfig(option + " erwartet NAME=WERT oder NAME: WERT");
  }
  std::string name = TrimBlanks(text.substr(0, sep));
  std::string value = TrimBlanks(text.substr(sep + 1));
  if (name.empty()) throw EGatewayConfig(option + " enthält einen leeren Namen");
  // An empty value after trimming, as in "--env FOO=", removes FOO from the list, including an
  // entry from the file.
  list.Set(name, value);
}

void TGatewayConfig::PrintVersion() {
  std::printf("ostrakel %s\n", kVersion);
  std::fflush(stdout);
}

void TGatewayConfig::PrintHelp() {
  PrintVersion();
  std::fputs(
      "\n"
      "Generischer MCP stdio -> stateful Streamable-HTTP Gateway.\n"
      "\n"
      "Kernmodus (Kommando über die System-Shell):\n"
      "  ostrakel --stdio \"node server.js stdio\" --stateful --port 8766\n"
      "\n"
      "Robuste direkte Prozessform:\n"
      "  ostrakel --exec /usr/bin/node --arg server.js --arg=--directory --arg /srv/daten \\\n"
      "           --port 8766\n"
      "\n"
      "Wichtige Optionen:\n"
      "  --stdio COMMAND                 Kommando über System-Shell starten\n"
      "  --exec PROGRAM --arg VALUE     Programm direkt und ohne Shell starten\n"
      "  --executable PROGRAM           Wie --exec\n"
      "  --cwd DIRECTORY                Arbeitsverzeichnis des Child-Servers\n"
      "  --env NAME=VALUE               Zusätzliche/geänderte Umgebungsvariable\n"
      "  --listen HOST                  Bind-Adresse, Standard 127.0.0.1\n"
      "  --host HOST                    Wie --listen\n"
      "  --port PORT                    Listen-Port, Standard 8000\n"
      "  --streamableHttpPath PATH      MCP-Pfad, Standard /mcp\n"
      "  --path PATH                    Wie --streamableHttpPath\n"
      "  --stateful                     Akzeptierte Kompatibilitätsoption\n"
      "  --outputTransport NAME         Nur streamableHttp wird unterstützt\n"
      "  --sessionTimeout MS            Idle-Timeout, 0 deaktiviert es\n"
      "  --requestTimeout MS            Timeout je JSON-RPC-Request\n"
      "  --ssePollTimeout MS            Wartezeit eines GET-Long-Polls, Standard 25000\n"
      "  --maximumRequestBytes BYTES    Größter POST-Body, Standard 16777216\n"
      "  --cors[=ORIGIN]                CORS aktivieren; ohne Wert alle Origins\n"
      "  --cors-origin ORIGIN           Erlaubte Origin wiederholbar ergänzen\n"
      "  --no-cors                      CORS abschalten\n"
      "  --healthEndpoint PATH          Einfacher Health-Endpunkt, wiederholbar\n"
      "  --header NAME:VALUE            Zusätzlicher HTTP-Response-Header\n"
      "  --authToken TOKEN              Bearer-Token für den Gateway-Zugriff\n"
      "  --strictAccept                 Accept und MCP-Protocol-Version streng prüfen\n"
      "  --no-strictAccept              Strenge Prüfung abschalten (Standard)\n"
      "  --logLevel debug|info|none     Logging\n"
      "  --logFile FILE                 Log zusätzlich in diese Datei schreiben\n"
      "  --config FILE                  JSON-Konfiguration laden\n"
      "  --help / --version\n"
      "  -h                             Wie --help\n",
      stdout);
  std::fflush(stdout);
}

}  // namespace ostrakel
