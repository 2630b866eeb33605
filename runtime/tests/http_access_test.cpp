#include "runtime/HttpAccess.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

THttpRequest WithHeader(const std::string& name, const std::string& value) {
  THttpRequest request;
  request.headers.emplace_back(name, value);
  return request;
}

TEST(HttpAccess, ConstantTimeEqualsIsPlainEquality) {
  struct Case {
    std::string sent, secret;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"Bearer s3cret", "Bearer s3cret", true},
      {"", "", true},
      {"Bearer s3cre", "Bearer s3cret", false},   // a prefix
      {"Bearer s3cret2", "Bearer s3cret", false},  // longer
      {"Bearer s3cres", "Bearer s3cret", false},
      {"bearer s3cret", "Bearer s3cret", false},
      {"x", "", false},
      {"", "x", false},
      // The secret repeated: the sent text is compared byte for byte, not cyclically.
      {"abab", "ab", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ConstantTimeEquals(c.sent, c.secret), c.equal) << c.sent << " / " << c.secret;
}

TEST(HttpAccess, BearerTokenMustMatchExactly) {
  EXPECT_TRUE(IsBearerAuthorized(THttpRequest(), ""));  // no token set
  EXPECT_FALSE(IsBearerAuthorized(THttpRequest(), "tok"));
  EXPECT_TRUE(IsBearerAuthorized(WithHeader("authorization", "Bearer tok"), "tok"));
  EXPECT_FALSE(IsBearerAuthorized(WithHeader("Authorization", "Bearer  tok"), "tok"));
  EXPECT_FALSE(IsBearerAuthorized(WithHeader("Authorization", "Basic tok"), "tok"));
}

TEST(HttpAccess, OriginIsTrimmedAndLosesTrailingSlashes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://app.example", "https://app.example"},
      {" \thttps://app.example// ", "https://app.example"},
      {"https://APP.example/path/", "https://APP.example/path"},
      {"///", ""},
  };
  for (const auto& [header, origin] : cases) EXPECT_EQ(NormalizedRequestOrigin(WithHeader("Origin", header)), origin);
  EXPECT_EQ(NormalizedRequestOrigin(THttpRequest()), "");
}

TEST(HttpAccess, CorsHeadersReplaceEarlierOnes) {
  THttpResponse response;
  response.SetHeader("Vary", "Accept");
  SetCorsHeaders(response, "*", "GET, POST", "Accept, Authorization");
  EXPECT_EQ(response.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(response.Header("Vary"), "Origin");
  EXPECT_EQ(response.Header("Access-Control-Allow-Methods"), "GET, POST");
  EXPECT_EQ(response.Header("Access-Control-Allow-Headers"), "Accept, Authorization");
  EXPECT_EQ(response.Header("Access-Control-Expose-Headers"), "MCP-Protocol-Version, MCP-Session-Id, X-Request-Id");
  EXPECT_EQ(response.Header("Access-Control-Max-Age"), "600");
  EXPECT_EQ(response.Headers().size(), 6u);
}

}  // namespace
