// Who may use an HTTP endpoint of the tool server or the gateway: the origin a browser names, the
// CORS headers that answer it, and the bearer token.
#pragma once

#include <string>
#include <string_view>

#include "runtime/HttpMessage.h"

// The request's "Origin" header with blanks and control characters trimmed at both ends and every
// trailing "/" removed; empty without the header.
std::string NormalizedRequestOrigin(const THttpRequest& request);

// Compares a secret with what a client sent in time that depends only on the length of what was
// sent, never on where the two first differ, so a token cannot be guessed byte by byte.
bool ConstantTimeEquals(std::string_view sent, std::string_view secret);

// True when the token is empty, or the "Authorization" header is exactly "Bearer " + token
// (letter case counts, nothing trimmed).
bool IsBearerAuthorized(const THttpRequest& request, std::string_view token);

// The six CORS headers answering an allowed origin ("*" or the origin itself): the origin, "Vary",
// the methods and request headers allowed, the headers exposed to the page and a ten-minute cache.
void SetCorsHeaders(THttpResponse& response, std::string_view allowedOrigin, std::string_view methods,
                    std::string_view allowedHeaders);
