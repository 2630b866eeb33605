// An in-process stand-in for the HTTP transport of the service clients: it records each request it
// is handed and answers with a fixed status and body that a test may change between calls.
#pragma once

#include <string>
#include <utility>

#include "brastel/http/client.h"
#include "brastel/http/url.h"

namespace brastel_test {

struct RecordingTransport {
  explicit RecordingTransport(std::string reply_body = "") : body(std::move(reply_body)) {}

  int status = 200;
  std::string body;
  int calls = 0;
  brastel::http::Url url;
  std::string path;
  std::string request;
  brastel::http::HeaderList headers;

  // The transport to hand to a client; it refers to this object, which must outlive the client's calls.
  brastel::http::Transport fn() {
    return [this](const brastel::http::Url& u, const std::string& p, const std::string& b,
                  const brastel::http::HeaderList& h) {
      ++calls;
      url = u;
      path = p;
      request = b;
      headers = h;
      return brastel::http::ClientResponse{status, {}, body};
    };
  }
};

}  // namespace brastel_test
