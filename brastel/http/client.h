// The one-request HTTP/1.1 POST client used for the outside embedding and reranking servers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brastel/http/url.h"

namespace brastel::http {

struct ClientResponse {
  std::int32_t status = 0;                     // at least 1 once read
  std::map<std::string, std::string> headers;  // lower-cased names, trimmed values, last one wins
  std::string body;                            // decoded body
};

// Extra request headers, sent in the order given.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// How a client sends one request: (base URL, path, JSON body, extra headers) → reply.
using Transport = std::function<ClientResponse(const Url& url, const std::string& path,
                                               const std::string& body, const HeaderList& headers)>;

// How long a request may wait on the outside server. A server that accepts a connection and then
// never answers would otherwise hold the calling thread (and, for an ingest, the write lock) for
// good.
struct ClientDeadlines {
  // For the whole connect step, every resolved address included.
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  // For each wait on the server once connected: to take more of the request, or to send the next
  // bytes of its reply. A reply that keeps coming may take longer in all.
  std::chrono::milliseconds silence{std::chrono::seconds(120)};
};

// POSTs a JSON body over a fresh connection and reads the reply to the end. Any status is returned;
// only network, framing and parsing errors fail, and a deadline passed: "Could not connect to
// llama-server within <t>", "llama-server accepted no request bytes for <t>" or "llama-server sent
// no response bytes for <t>".
ClientResponse post_json(const Url& url, const std::string& path, const std::string& body,
                         const HeaderList& headers, const ClientDeadlines& deadlines = {});

// post_json with these deadlines, as a Transport.
Transport post_json_transport(ClientDeadlines deadlines);

// Splits a complete reply as read off the wire into status, headers and decoded body.
ClientResponse parse_client_response(std::string_view raw);

// The body of a reply in chunked transfer coding.
std::string decode_chunked(std::string_view raw);

}  // namespace brastel::http
