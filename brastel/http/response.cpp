/*
 * Builds the bytes of an HTTP/1.1 reply from a Response: a status line with a phrase from a fixed
 * table, then the content type, a length taken from the body, Connection: close, the extra headers
 * and the body.
 */
#include "brastel/http/response.h"

namespace brastel::http {

namespace {

// Only the statuses listed get their standard phrase; any other status gets "HTTP" instead.
const char* reason_phrase(std::int32_t status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "HTTP";
  }
}

}  // namespace

std::string serialize_response(const Response& response) {
  std::string out;
  // 160 bytes covers the fixed lines; longer extra headers make the string grow again.
  out.reserve(160 + response.body.size());
  out += "HTTP/1.1 " + std::to_string(response.status) + " " + reason_phrase(response.status) + "\r\n";
  out += "Content-Type: " + response.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  // Every reply closes the connection, as the server answers one request per connection.
  out += "Connection: close\r\n";
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  out += response.body;
  return out;
}

}  // namespace brastel::http
