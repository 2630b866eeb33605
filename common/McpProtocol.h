// JSON-RPC 2.0 reply envelopes and MCP tool results, with fixed member names and order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/JsonText.h"

// { "jsonrpc" : "2.0", "id" : <copy of id, or null>, "result" : <result, or {}> }
TJson NewJsonRpcResult(const TJson* id, std::optional<TJson> result = std::nullopt);

// { "jsonrpc" : "2.0", "id" : <copy of id, or null>, "error" : { "code", "message"[, "data"] } }
TJson NewJsonRpcError(const TJson* id, int32_t code, const std::string& message,
                      std::optional<TJson> data = std::nullopt);

// { "content" : [{ "type" : "text", "text" : text }][, "structuredContent" : ...], "isError" : flag }
TJson NewToolTextResult(const std::string& text, std::optional<TJson> structuredContent, bool isError);
