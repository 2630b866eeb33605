// A plain http:// base URL of an outside service.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brastel::http {

struct Url {
  std::string host;       // without brackets for IPv6
  std::int32_t port = 80;
  std::string base_path;  // from the first "/" after the host, or empty
};

// Fails with "Only http:// llama URLs are supported in brastel v0", "Invalid HTTP URL",
// "Invalid IPv6 URL", "Invalid IPv6 URL port", "Invalid HTTP URL host/port" or a number error.
Url parse_http_url(std::string_view text);

}  // namespace brastel::http
