// The exception that carries an HTTP status through request handling; the router turns it into
// a JSON error reply with the code "request_error".
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace brastel {

class HttpError : public std::runtime_error {
 public:
  HttpError(const std::string& message, std::int32_t status) : std::runtime_error(message), status(status) {}

  std::int32_t status;
};

}  // namespace brastel
