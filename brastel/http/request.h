// A parsed HTTP request as handed to the request handler.
#pragma once

#include <map>
#include <string>

namespace brastel::http {

struct Request {
  std::string method;                          // as sent, case kept
  std::string target;                          // as sent, query string included, not decoded
  std::map<std::string, std::string> headers;  // lower-cased names, trimmed values, last one wins
  std::string body;                            // exactly Content-Length bytes, or empty
};

}  // namespace brastel::http
