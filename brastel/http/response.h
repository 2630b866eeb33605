// An HTTP reply as produced by the request handler.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace brastel::http {

struct Response {
  std::int32_t status = 200;
  std::string content_type = "application/json; charset=utf-8";
  std::map<std::string, std::string> headers;  // extra header lines, written in byte order of the names
  std::string body;
};

// The reply's bytes on the wire.
std::string serialize_response(const Response& response);

}  // namespace brastel::http
