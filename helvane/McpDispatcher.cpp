/*
 * Validates a JSON-RPC envelope, returns nothing for a notification, and routes the four methods
 * to fixed handshake data, an empty ping reply or the tool registry. Any exception thrown while a
 * method is handled becomes a -32602 error that carries its message.
 */
#include "helvane/McpDispatcher.h"

#include <stdexcept>

#include "common/McpProtocol.h"
#include "helvane/McpJson.h"

std::optional<TJson> TMcpDispatcher::DispatchRequest(const TJson* request, bool& isNotification,
                                                     const std::string& requestId) {
  isNotification = false;
  // No id can be read from a non-object, so the error carries a null id.
  if (!request || !request->is_object()) return NewJsonRpcError(nullptr, -32600, "Request must be an object");

  const auto idIt = request->find("id");
  const TJson* id = idIt == request->end() ? nullptr : &*idIt;
  if (JsonString(request, "jsonrpc", "") != "2.0") return NewJsonRpcError(id, -32600, "jsonrpc must be \"2.0\"");
  const std::string method = JsonString(request, "method", "");
  if (method.empty()) return NewJsonRpcError(id, -32600, "Missing method");
  // Checked only after validation, so a malformed message without an id still gets an error reply
  // instead of silence.
  if (!id) {
    isNotification = true;
    return std::nullopt;
  }

  const TJson* params = JsonObject(request, "params");
  try {
    TJson result;
    if (method == "initialize") {
      result = HandleInitialize(params);
    } else if (method == "ping") {
      result = TJson::object();
    } else if (method == "tools/list") {
      result = registry_.ListTools();
    } else if (method == "tools/call") {
      result = HandleToolCall(params, requestId);
    } else {
      return NewJsonRpcError(id, -32601, "Method not found: " + method);
    }
    return NewJsonRpcResult(id, std::move(result));
  } catch (const std::exception& e) {
    return NewJsonRpcError(id, -32602, e.what());
  }
}

// Ignores params; the reply is fixed and declares a tools capability whose list never changes.
TJson TMcpDispatcher::HandleInitialize(const TJson*) {
  TJson tools = TJson::object();
  tools["listChanged"] = false;
  TJson capabilities = TJson::object();
  capabilities["tools"] = std::move(tools);
  TJson serverInfo = TJson::object();
  serverInfo["name"] = "Quorvel-Helvane";
  serverInfo["version"] = "0.17.0-draft";
  TJson result = TJson::object();
  result["protocolVersion"] = "2025-11-25";
  result["capabilities"] = std::move(capabilities);
  result["serverInfo"] = std::move(serverInfo);
  result["instructions"] =
      "Only tools enabled in the server configuration are advertised. Filesystem paths and process working "
      "directories remain restricted to the configured workspace. Desktop tools expose basic Windows window "
      "management, visual observation, and raw keyboard primitives when enabled; they do not claim general GUI "
      "automation.";
  return result;
}

TJson TMcpDispatcher::HandleToolCall(const TJson* params, const std::string& requestId) {
  // These throws reach the client through DispatchRequest as -32602 errors.
  if (!params) throw std::runtime_error("Missing params");
  const std::string name = JsonString(params, "name", "");
  if (name.empty()) throw std::runtime_error("Missing tool name");
  const TJson* arguments = JsonObject(params, "arguments");
  // A missing or non-object arguments value becomes an empty object, so providers always receive
  // an object.
  const TJson copy = arguments ? *arguments : TJson::object();
  return registry_.CallTool(name, copy, requestId);
}
