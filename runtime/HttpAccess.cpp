/*
 * Decides HTTP access: the normalized Origin, a bearer-token check whose time depends only on the
 * sent length, and the CORS reply headers.
 */
#include "runtime/HttpAccess.h"

#include "runtime/AsciiText.h"

std::string NormalizedRequestOrigin(const THttpRequest& request) {
  std::string origin = TrimBlanks(request.Header("Origin"));
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

bool ConstantTimeEquals(std::string_view sent, std::string_view secret) {
  // A length mismatch marks the result unequal up front, but the loop still runs over every sent
  // byte.
  unsigned diff = sent.size() == secret.size() ? 0u : 1u;
  const size_t n = secret.size();
  for (size_t i = 0; i < sent.size(); ++i) {
    // The secret is indexed modulo its length so the loop never reads past it; an empty secret
    // compares each byte with 0.
    const unsigned char expected = n != 0 ? static_cast<unsigned char>(secret[i % n]) : 0;
    diff |= static_cast<unsigned>(static_cast<unsigned char>(sent[i]) ^ expected);
  }
  return diff == 0;
}

bool IsBearerAuthorized(const THttpRequest& request, std::string_view token) {
  // An empty token turns the check off, and every request passes.
  if (token.empty()) return true;
  return ConstantTimeEquals(request.Header("Authorization"), "Bearer " + std::string(token));
}

void SetCorsHeaders(THttpResponse& response, std::string_view allowedOrigin, std::string_view methods,
                    std::string_view allowedHeaders) {
  response.SetHeader("Access-Control-Allow-Origin", allowedOrigin);
  response.SetHeader("Vary", "Origin");
  response.SetHeader("Access-Control-Allow-Methods", methods);
  response.SetHeader("Access-Control-Allow-Headers", allowedHeaders);
  response.SetHeader("Access-Control-Expose-Headers", "MCP-Protocol-Version, MCP-Session-Id, X-Request-Id");
  response.SetHeader("Access-Control-Max-Age", "600");
}
