// The base of every tool provider, and the helpers that build tool definitions with JSON-Schema
// input schemas (members in a fixed order).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "helvane/ToolArguments.h"
#include "runtime/JsonText.h"

class TToolProvider {
 public:
  TToolProvider() = default;
  // Providers declare their tools with handlers bound to themselves, so they never move.
  TToolProvider(const TToolProvider&) = delete;
  TToolProvider& operator=(const TToolProvider&) = delete;
  virtual ~TToolProvider() = default;

  // Appends this provider's tool definitions, in its own order, to the array.
  virtual void AddTools(TJson& tools) const = 0;
  // True when the provider owns the tool name and currently offers it (exact comparison).
  virtual bool HandlesTool(const std::string& name) const = 0;
  // Runs the tool and returns a tool result (normally NewToolTextResult). A failure is raised as an
  // exception derived from std::exception; its message becomes the result text with isError true.
  // arguments is always an object; requestId is the HTTP request's "REQ-%.8d" id.
  virtual TJson CallTool(const std::string& name, const TJson& arguments, const std::string& requestId) = 0;

  // Called once when the server shuts down (SIGTERM, SIGINT), before the connection threads are
  // waited for and before the provider is destroyed, possibly while calls are still running on
  // other threads: end background work now (stop every job's process tree, release calls that
  // wait). The default does nothing.
  virtual void Shutdown() {}
};

// { "name", "description", "inputSchema"[, "_meta"] }
TJson BuildTool(const std::string& name, const std::string& description, TJson inputSchema,
                std::optional<TJson> meta = std::nullopt);
// { "type" : "object", "properties", "required" (always present), "additionalProperties" : false }
TJson ObjectSchema(TJson properties, const std::vector<std::string>& required = {});
// { "type" : "string"[, "description"] } (the description only when not empty, likewise below)
TJson StringProperty(const std::string& description);
// { "type" : "integer", "default", "minimum", "maximum"[, "description"] }
TJson IntegerProperty(int64_t defaultValue, int64_t minimum, int64_t maximum, const std::string& description);
// The same of an argument entry: its default, minimum and maximum.
TJson IntegerProperty(const TIntegerArgument& argument, const std::string& description);
// { "type" : "integer", "minimum", "maximum"[, "description"] }
TJson IntegerRangeProperty(int64_t minimum, int64_t maximum, const std::string& description);
// { "type" : "boolean", "default"[, "description"] }
TJson BooleanProperty(bool defaultValue, const std::string& description);
// { "type" : "array", "items"[, "description"] }
TJson ArrayProperty(TJson items, const std::string& description);
