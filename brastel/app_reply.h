// Request parsing and reply builders shared by the application's handlers.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "brastel/http/response.h"
#include "brastel/http_error.h"
#include "brastel/json/json.h"

namespace brastel {

// The request body as a JSON object, parsed within the request-body memory budget; fails with
// HttpError 400 ("Body must be a JSON object" when it parses to anything else).
json::Value parse_request_object(const std::string& body);
// A reply with the JSON body written compactly.
http::Response json_response(std::int32_t status, const json::Value& body);
// The API's error body: {"detail": ..., "error": code}.
http::Response error_response(std::int32_t status, const std::string& code, const std::string& detail);
// The 502 for vectors from the embedding server whose dimension differs from the index's.
HttpError dimension_mismatch(std::uint64_t returned, std::uint64_t indexed);
// A failed call to an outside server, its message after `prefix`: 503 when the reply budget had no
// room for its reply (retry later), else 502.
HttpError service_failure(const std::exception& error, const std::string& prefix = "");

}  // namespace brastel
