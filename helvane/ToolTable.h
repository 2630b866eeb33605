// The tools of one provider, each declared once: its name, description, input schema, handler and
// whether it is offered under the current configuration. The provider's AddTools, HandlesTool and
// CallTool read the table, so a tool cannot be listed without being callable or the other way round.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "runtime/JsonText.h"

class TToolTable {
 public:
  // Runs the tool: arguments (always an object) and the request id in, the tool result out; a
  // refusal is raised.
  using THandler = std::function<TJson(const TJson& arguments, const std::string& requestId)>;

  struct TEntry {
    std::string name;
    std::string description;
    // The input schema, built when the tools are listed (it may show configured defaults and limits).
    std::function<TJson()> schema;
    THandler handler;
    // Whether the configuration offers the tool; empty means always.
    std::function<bool()> offered;
  };

  // Declares the next tool; tools are listed in declaration order.
  void Add(TEntry entry);
  // Appends the definition ({ "name", "description", "inputSchema" }) of every offered tool.
  void AddTools(TJson& tools) const;
  // True when the name (compared exactly) is an offered tool.
  bool Handles(const std::string& name) const;
  // The handler of an offered tool; nullptr for any other name.
  const THandler* Find(const std::string& name) const;
  // Runs an offered tool; any other name is refused with "Unknown or disabled tool: <name>".
  TJson Call(const std::string& name, const TJson& arguments, const std::string& requestId) const;

 private:
  static bool Offered(const TEntry& entry) { return !entry.offered || entry.offered(); }

  std::vector<TEntry> entries_;
};
