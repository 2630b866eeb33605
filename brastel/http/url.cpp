#include "brastel/http/url.h"

#include <limits>
#include <stdexcept>

#include "brastel/http/text.h"

namespace brastel::http {

namespace {

std::int32_t parse_port(std::string_view text) {
  // Follows the prefix rule, so blanks and a sign before the digits and any text after them pass
  // here; the 1..65535 check comes later, in parse_http_url.
  const std::int64_t value = parse_i64_prefix(text);
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    throw std::out_of_range("Number out of range");
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace

Url parse_http_url(std::string_view text) {
  constexpr std::string_view kScheme = "http://";
  // The scheme match is case-sensitive; substr also copes with text shorter than the scheme.
  if (text.substr(0, kScheme.size()) != kScheme) {
    throw std::runtime_error("Only http:// llama URLs are supported in brastel v0");
  }
  std::string_view rest = text.substr(kScheme.size());
  Url url;
  std::string_view authority = rest;
  const std::size_t slash = rest.find('/');
  if (slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    url.base_path = std::string(rest.substr(slash));
  }
  if (authority.empty()) throw std::runtime_error("Invalid HTTP URL");

  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) throw std::runtime_error("Invalid IPv6 URL");
    // "[::1]:8080/v1" gives host "::1" and port 8080, while "[]" gives an empty host, which is
    // refused below.
    url.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw std::runtime_error("Invalid IPv6 URL port");
      url.port = parse_port(after.substr(1));
    }
  } else {
    const std::size_t colon = authority.find(':');
    // Exactly one colon means host:port; with two or more, the authority cannot be told apart from
    // an unbracketed IPv6 address.
    if (colon != std::string_view::npos && authority.find(':', colon + 1) == std::string_view::npos) {
      url.host = std::string(authority.substr(0, colon));
      url.port = parse_port(authority.substr(colon + 1));
    } else {
      url.host = std::string(authority);  // no port, or a bare IPv6 address
    }
  }
  if (url.host.empty() || url.port < 1 || url.port > 65535) {
    throw std::runtime_error("Invalid HTTP URL host/port");
  }
  return url;
}

}  // namespace brastel::http
