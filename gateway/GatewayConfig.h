// Every setting of the gateway: built-in defaults, an optional JSON file, then command-line options.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/GatewayLog.h"

namespace ostrakel {

// A configuration error; the program turns it into exit code 2.
class EGatewayConfig : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// NAME=VALUE entries in insertion order; a name occurs at most once under the list's case rule.
class TNameValueList {
 public:
  explicit TNameValueList(bool ignoreCase) : IgnoreCase_(ignoreCase) {}
  // Replaces the value of an existing name, appends a new one; an empty value removes the name.
  void Set(const std::string& name, const std::string& value);
  const std::string* Find(const std::string& name) const;
  void Clear() { Items_.clear(); }
  bool Empty() const { return Items_.empty(); }
  const std::vector<std::pair<std::string, std::string>>& Items() const { return Items_; }

 private:
  bool Matches(const std::string& a, const std::string& b) const;
  bool IgnoreCase_;
  std::vector<std::pair<std::string, std::string>> Items_;
};

class TGatewayConfig {
 public:
  TGatewayConfig();

  std::string ListenHost;
  uint16_t Port = 8000;
  std::string StreamableHttpPath;
  int64_t SessionTimeout = 0;
  int64_t RequestTimeout = 0;
  int64_t SsePollTimeout = 0;
  int64_t MaximumRequestBytes = 0;
  std::string StdioCommand;
  std::string Executable;
  std::vector<std::string> Args;
  std::string Cwd;
  TNameValueList Env{false};
  bool CorsEnabled = false;
  std::vector<std::string> CorsOrigins;      // compared ignoring case
  std::vector<std::string> HealthEndpoints;  // compared ignoring case
  TNameValueList Headers{true};
  TGatewayLogLevel LogLevel = gllInfo;
  std::string LogFile;
  std::string AuthToken;
  bool StrictAccept = false;
  bool ShowHelp = false;
  bool ShowVersion = false;

  void ResetDefaults();
  // Defaults, the file named by --config, the options, then validation (skipped for help/version).
  void Load(const std::vector<std::string>& arguments);
  void LoadJsonFile(const std::string& path);
  void ParseArguments(const std::vector<std::string>& arguments);
  void Validate();
  bool UsesShell() const;

  static std::string NormalizeEndpoint(const std::string& text);
  static void AddNameValue(TNameValueList& list, const std::string& text, const std::string& option);
  static void PrintVersion();
  static void PrintHelp();
};

// Typed readers of one member of a JSON object (a null pointer stands for no object).
using TJson = nlohmann::ordered_json;
std::string JsonStringValue(const TJson* object, const std::string& name, const std::string& def);
int64_t JsonIntValue(const TJson* object, const std::string& name, int64_t def);
bool JsonBoolValue(const TJson* object, const std::string& name, bool def);
void LoadJsonStringArray(const TJson& object, const std::string& name, std::vector<std::string>& list,
                         bool clear);
void LoadJsonNameValues(const TJson& object, const std::string& name, TNameValueList& list, bool clear);

}  // namespace ostrakel
