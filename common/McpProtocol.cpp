/*
 * Builds JSON-RPC reply envelopes and MCP tool results as ordered objects, inserting members in
 * the order the header documents. A null id pointer becomes a JSON null id.
 */
#include "common/McpProtocol.h"

TJson NewJsonRpcResult(const TJson* id, std::optional<TJson> result) {
  TJson reply = TJson::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = id ? *id : TJson(nullptr);
  // A missing result becomes an empty object, never null.
  reply["result"] = result ? std::move(*result) : TJson::object();
  return reply;
}

TJson NewJsonRpcError(const TJson* id, int32_t code, const std::string& message, std::optional<TJson> data) {
  TJson error = TJson::object();
  error["code"] = code;
  error["message"] = message;
  if (data) error["data"] = std::move(*data);
  TJson reply = TJson::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = id ? *id : TJson(nullptr);
  reply["error"] = std::move(error);
  return reply;
}

TJson NewToolTextResult(const std::string& text, std::optional<TJson> structuredContent, bool isError) {
  TJson item = TJson::object();
  item["type"] = "text";
  item["text"] = text;
  TJson result = TJson::object();
  result["content"] = TJson::array({std::move(item)});
  // Left out when absent, but an empty object is still written.
  if (structuredContent) result["structuredContent"] = std::move(*structuredContent);
  result["isError"] = isError;
  return result;
}
