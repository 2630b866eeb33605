// Reply builders shared by the application's handlers.
#pragma once

#include <cstdint>
#include <string>

#include "brastel/http/response.h"
#include "brastel/json/json.h"

namespace brastel {

// A reply with the JSON body written compactly.
http::Response json_response(std::int32_t status, const json::Value& body);
// The API's error body: {"detail": ..., "error": code}.
http::Response error_response(std::int32_t status, const std::string& code, const std::string& detail);

}  // namespace brastel
