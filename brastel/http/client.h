// The one-request HTTP/1.1 POST client used for the outside embedding and reranking servers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brastel/http/reply_budget.h"
#include "brastel/http/url.h"

namespace brastel::http {

struct ClientResponse {
  ClientResponse() = default;
  ClientResponse(std::int32_t status_, std::map<std::string, std::string> headers_, std::string body_)
      : status(status_), headers(std::move(headers_)), body(std::move(body_)) {}

  // The share of the reply budget the body's buffer holds. Declared first, so that it ends last,
  // once the body is freed.
  ReplyBudget::Lease memory;
  std::int32_t status = 0;                     // at least 1 once read
  std::map<std::string, std::string> headers;  // lower-cased names, trimmed values, last one wins
  std::string body;                            // decoded body
};

// Extra request headers, sent in the order given.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// How a client sends one request: (base URL, path, JSON body, extra headers) → reply.
using Transport = std::function<ClientResponse(const Url& url, const std::string& path,
                                               const std::string& body, const HeaderList& headers)>;

// How long a request may wait on the outside server and how much of its reply is taken. A server
// that accepts a connection and then never answers, answers a byte at a time or answers without
// end would otherwise hold the calling thread (and, for an ingest, the write lock) for good, and
// the last would fill the daemon's memory.
struct ClientLimits {
  // For the whole connect step, every resolved address included.
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  // For each wait on the server once connected: to take more of the request, or to send the next
  // bytes of its reply.
  std::chrono::milliseconds silence{std::chrono::seconds(120)};
  // For the whole call, from the first connection attempt to the last byte of the reply.
  std::chrono::milliseconds total{std::chrono::seconds(300)};
  // The most bytes the reply may take as read off the wire, head included. The call fails as soon
  // as the reply's Content-Length or the bytes read go past it.
  std::uint64_t max_response_bytes = std::uint64_t{32} << 20;
  // What the buffers of all calls sharing it may hold at once; none: only max_response_bytes.
  std::shared_ptr<ReplyBudget> budget = nullptr;
};

// POSTs a JSON body over a fresh connection and reads the reply to the end, into one buffer that
// grows to at most max_response_bytes and becomes the body (no second copy). Any status is
// returned; only network, framing and parsing errors fail, and a limit passed; a reply the budget
// has no room for fails with ReplyBudgetExceeded. Errors name the server as `server`
// ("llama-server" for the embedding server, "reranker" for the reranking one): "Could not resolve
// <server> host within <t>" (the name lookup counts toward the connect deadline), "Could not
// connect to <server> within <t>", "<server> accepted no request bytes for <t>", "<server> sent
// no response bytes for <t>", "<server> did not finish its response within <t>" or "<server>
// response larger than <n> bytes".
ClientResponse post_json(const Url& url, const std::string& path, const std::string& body,
                         const HeaderList& headers, const ClientLimits& limits = {},
                         std::string_view server = "llama-server");

// post_json with these limits, as a Transport.
Transport post_json_transport(ClientLimits limits, std::string server = "llama-server");

// Splits a complete reply as read off the wire into status, headers and decoded body; the body is
// `raw` itself, with the head cut off and the chunks decoded in place.
ClientResponse parse_client_response(std::string raw, std::string_view server = "llama-server");

// The body of a reply in chunked transfer coding.
std::string decode_chunked(std::string_view raw);

}  // namespace brastel::http
