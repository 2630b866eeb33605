#include "gateway/JsonRpcIdScanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrakel {
namespace {

TEST(JsonRpcIdScanner, FindsTheIdOfAResponseWhereverItStands) {
  struct Case {
    std::string text;
    std::string id;  // empty: no call to fail
  };
  const std::string big(5000, 'x');
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":7,"result":{}})", "7"},
      {R"({"result":{"data":")" + big + R"("},"jsonrpc":"2.0","id":"a\"b"})", R"("a\"b")"},
      {"{ \"error\" : {\"code\":1}, \"id\" : -12.5e3 }", "-12.5e3"},
      {R"({"id":null,"result":1})", "null"},
      // Ids, methods and results inside nested values do not count.
      {R"({"result":{"id":9,"method":"x"},"id":3})", "3"},
      {R"({"result":[{"id":9}],"error":{"id":"e"},"id":"top"})", R"("top")"},
      {R"({"result":"\"id\":5, \\","id":4})", "4"},
      // Not a response: a request, a notification, no result or error, an array, a bad id.
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", ""},
      {R"({"result":1,"method":"x","id":1})", ""},
      {R"({"jsonrpc":"2.0","id":1})", ""},
      {R"([{"id":1,"result":1}])", ""},
      {R"({"id":{"n":1},"result":1})", ""},
      {R"({"id":[1],"result":1})", ""},
      {R"({"id":")" + std::string(2000, 'i') + R"(","result":1})", ""},
      // The line was cut off inside the id.
      {R"({"result":1,"id":"abc)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    TJsonRpcIdScanner whole;
    whole.Feed(c.text);
    EXPECT_EQ(whole.ResponseIdText(), c.id);
    TJsonRpcIdScanner bytes;
    for (char ch : c.text) bytes.Feed(std::string_view(&ch, 1));
    EXPECT_EQ(bytes.ResponseIdText(), c.id);
  }
}

TEST(JsonRpcIdScanner, ANumberIdEndsAtTheEndOfTheText) {
  TJsonRpcIdScanner scanner;
  scanner.Feed(R"({"result":1,"id":42)");
  scanner.Feed("}");
  EXPECT_EQ(scanner.ResponseIdText(), "42");
}

}  // namespace
}  // namespace ostrakel
