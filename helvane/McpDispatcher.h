// Validates one JSON-RPC 2.0 request object and answers the MCP methods initialize, ping,
// tools/list and tools/call. Stateless: every request stands on its own.
#pragma once

#include <optional>
#include <string>

#include "helvane/ToolRegistry.h"
#include "runtime/JsonText.h"

class TMcpDispatcher {
 public:
  explicit TMcpDispatcher(TToolRegistry& registry) : registry_(registry) {}

  // The reply envelope, or nothing for a notification (isNotification is then true).
  // request may be nullptr or any JSON value.
  std::optional<TJson> DispatchRequest(const TJson* request, bool& isNotification, const std::string& requestId);
  TJson HandleInitialize(const TJson* params);
  TJson HandleToolCall(const TJson* params, const std::string& requestId);

 private:
  TToolRegistry& registry_;
};
