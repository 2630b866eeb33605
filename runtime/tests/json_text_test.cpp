#include "runtime/JsonText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

struct WriteCase {
  const char* name;
  TJson value;
  std::string text;
};

TEST(JsonText, WritesTheSpacedOneLineForm) {
  const std::vector<WriteCase> cases = {
      {"empty object", TJson::object(), "{}"},
      {"empty array", TJson::array(), "[]"},
      {"ping reply", TJson{{"jsonrpc", "2.0"}, {"id", 1}, {"result", TJson::object()}},
       R"({ "jsonrpc" : "2.0", "id" : 1, "result" : {} })"},
      {"array of object", TJson::parse(R"({"content":[{"type":"text","text":"hi"}],"isError":false})"),
       R"({ "content" : [{ "type" : "text", "text" : "hi" }], "isError" : false })"},
      {"array", TJson::array({1, 2, TJson::array()}), "[1, 2, []]"},
      {"member order kept", TJson::parse(R"({"z":1,"a":2})"), R"({ "z" : 1, "a" : 2 })"},
      {"scalars", TJson::array({true, false, nullptr}), "[true, false, null]"},
      {"negative integer", TJson(int64_t{-9223372036854775807LL - 1}), "-9223372036854775808"},
      {"unsigned beyond int64", TJson(uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {"fraction", TJson(1.5), "1.5"},
      {"integral double stays a double", TJson(1.0), "1.0"},
      {"large double", TJson(1e20), "1e+20"},
      {"nan cannot be written", TJson(std::nan("")), "null"},
      {"infinity cannot be written", TJson(std::numeric_limits<double>::infinity()), "null"},
      {"escapes", TJson("q\" b\\ \b\t\n\f\r"), R"("q\" b\\ \b\t\n\f\r")"},
      {"other controls upper-case hex", TJson(std::string("\x1b\x01\x1f", 3)), R"("\u001B\u0001\u001F")"},
      {"nul byte", TJson(std::string("a\0b", 3)), R"("a\u0000b")"},
      {"slash, DEL and UTF-8 raw", TJson("/\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"),
       "\"/\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"escaped member name", TJson{{"a\"b\n", 1}}, R"({ "a\"b\n" : 1 })"},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonToText(c.value), c.text) << c.name;
}

TEST(JsonText, RepairsIllFormedUtf8WithReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\xff", fffd},                                    // never a UTF-8 byte
      {"a\x80z", "a" + fffd + "z"},                      // lone continuation byte
      {"\xc3", fffd},                                    // truncated at the end
      {"\xe2\x82z", fffd + "z"},                         // truncated three-byte sequence: one replacement
      {"\xc0\xaf", fffd + fffd},                         // overlong form
      {"\xed\xa0\x80", fffd + fffd + fffd},              // surrogate
      {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},   // beyond U+10FFFF
      {"\xf0\x9f\x98", fffd},                            // truncated four-byte sequence
      {"ok \xc3\xa9", "ok \xc3\xa9"},                    // well-formed stays
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(RepairUtf8(in), out) << in;
    EXPECT_EQ(JsonToText(TJson(in)), "\"" + out + "\"") << in;
    // Whatever went in, the text is valid JSON again.
    EXPECT_EQ(TJson::parse(JsonToText(TJson(in))).get<std::string>(), out);
  }
}

TEST(JsonText, NumbersReadBackAsTheSameKindAndValue) {
  for (const char* text : {"0", "-1", "9223372036854775807", "18446744073709551615", "0.1", "1.5", "-2.5e-300",
                           "1e+20", "123456789.123456789", "1.0"}) {
    const TJson parsed = TJson::parse(text);
    const TJson again = TJson::parse(JsonToText(parsed));
    EXPECT_EQ(again.type(), parsed.type()) << text;
    EXPECT_EQ(again, parsed) << text;
  }
}

TEST(JsonText, ParsesOrExplainsWhereTheTextIsWrong) {
  EXPECT_FALSE(ParseJsonText("").has_value());
  EXPECT_FALSE(ParseJsonText(" \r\n\t").has_value());
  EXPECT_EQ(*ParseJsonText(R"( {"a":[1,2]} )"), TJson::parse(R"({"a":[1,2]})"));
  // 512 levels are fine, and brackets inside strings (escaped quotes included) do not count.
  const std::string deepest = std::string(511, '[') + "{\"k\":\"\\\"[[[[\"}" + std::string(511, ']');
  EXPECT_EQ(JsonToText(*ParseJsonText(deepest)).size(), deepest.size() + 4);
  EXPECT_TRUE(ParseJsonText("[\"" + std::string(1000, '[') + "\"]").has_value());

  struct ErrorCase {
    std::string text;
    std::string message;
  };
  const std::vector<ErrorCase> cases = {
      {"{\"token\": secret-value}", "syntax error at line 1, column 11"},
      {"{\n  \"a\": 1,\n  \"b\": tru\n}", "syntax error at line 3, column 11"},
      {"{} trailing", "syntax error at line 1, column 6"},
      {"[1e400]", "number out of range"},
      {std::string(513, '['), "nesting deeper than 512 levels at line 1, column 513"},
      {"{\"a\":" + std::string(600, '[') + std::string(600, ']') + "}", "nesting deeper than 512 levels at line 1, column 517"},
  };
  for (const auto& c : cases) {
    try {
      ParseJsonText(c.text);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const EJsonParse& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.substr(0, c.message.size()), c.message) << c.text;
      // The message never repeats the text (it may be a secret).
      EXPECT_EQ(message.find("secret"), std::string::npos);
      EXPECT_EQ(message.find("tru"), std::string::npos);
      EXPECT_EQ(message.find("trailing"), std::string::npos);
    }
  }
}

TEST(JsonText, QuotesText) {
  EXPECT_EQ(JsonQuoteText("a\"\x1b"), R"("a\"\u001B")");
  EXPECT_EQ(JsonQuoteText(""), R"("")");
}

}  // namespace
