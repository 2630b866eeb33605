#include "runtime/JsonText.h"

#include <gtest/gtest.h>

#include <chrono>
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
      {"[1,]", "syntax error at line 1, column 4"},
      {"{\"a\" 1}", "syntax error at line 1, column 6"},
      {"{\"a\":1,}", "syntax error at line 1, column 8"},
      {"\"open", "syntax error at line 1, column 6"},
      {"\"bad \\x escape\"", "syntax error at line 1, column 7"},
      {"\"short \\u12\"", "syntax error at line 1, column 12"},
      {"\"raw \x01 control\"", "syntax error at line 1, column 6"},
      {"\"ill-formed \xc3( byte\"", "syntax error at line 1, column 14"},
      {"\"raw surrogate \xed\xa0\x80\"", "syntax error at line 1, column 17"},
      {"01", "syntax error at line 1, column 2"},
      {"-", "syntax error at line 1, column 2"},
      {"1.e5", "syntax error at line 1, column 3"},
      {"1e+", "syntax error at line 1, column 4"},
      {"[1] [2]", "syntax error at line 1, column 5"},
      {"\xEF\xBB\xBF", "syntax error at line 1, column 4"},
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

TEST(JsonText, ByteOrderMarkIsSkipped) {
  EXPECT_EQ(*ParseJsonText("\xEF\xBB\xBF{\"a\":1}"), TJson::parse(R"({"a":1})"));
}

// A member name given twice keeps its first place and takes its last value, in small objects
// (searched in place) and in wide ones (searched through the index).
TEST(JsonText, DuplicateMembersKeepTheFirstPlaceAndTheLastValue) {
  EXPECT_EQ(JsonToText(*ParseJsonText(R"({"a":1,"b":2,"a":3})")), R"({ "a" : 3, "b" : 2 })");
  EXPECT_EQ(JsonToText(*ParseJsonText(R"({"a":{"x":1},"a":[],"a":null})")), R"({ "a" : null })");
  std::string wide = "{";
  for (int i = 0; i < 5000; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  wide += R"("k17":"again","k4999":"last","k0":"first"})";
  const TJson parsed = *ParseJsonText(wide);
  ASSERT_EQ(parsed.size(), 5000u);
  EXPECT_EQ(parsed.begin().key(), "k0");
  EXPECT_EQ(parsed["k0"], "first");
  EXPECT_EQ(parsed["k17"], "again");
  EXPECT_EQ(parsed["k18"], 18);
  EXPECT_EQ(std::next(parsed.begin(), 4999).key(), "k4999");
  EXPECT_EQ(parsed["k4999"], "last");
  // The same as the document model's own parser decides.
  EXPECT_EQ(parsed, TJson::parse(wide));
}

// Parsing takes time proportional to the text: a flat object of 400,000 small members (about 6 MB)
// was compared member by member before and took minutes. The bound is loose on purpose: a sanitizer
// build on a machine at a load of 40 took 12 s; the benchmark holds the real figure.
TEST(JsonText, WideObjectParsesInLinearTime) {
  std::string wide = "{";
  for (int i = 0; i < 400000; ++i) wide += "\"member" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  wide += R"("end":true})";
  const auto start = std::chrono::steady_clock::now();
  const TJson parsed = *ParseJsonText(wide);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(parsed.size(), 400001u);
  EXPECT_EQ(parsed["member399999"], 399999);
  EXPECT_LT(elapsed, std::chrono::seconds(60));
}

struct SurrogateCase {
  const char* text;     // a JSON string literal
  std::string value;    // what the parser keeps
  const char* written;  // what the writer gives back
};

// Lone surrogates are valid JSON: they are kept and written back as the same escape, and become
// U+FFFD only where the string is taken as text.
TEST(JsonText, LoneSurrogatesSurviveAParseAndAWrite) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<SurrogateCase> cases = {
      {R"("\ud83d")", "\xED\xA0\xBD", R"("\ud83d")"},
      {R"("cut \uD83D")", "cut \xED\xA0\xBD", R"("cut \ud83d")"},
      {R"("a\udc00b")", "a\xED\xB0\x80" "b", R"("a\udc00b")"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {R"("\ud83d\u0041")", "\xED\xA0\xBD" "A", R"("\ud83dA")"},
      {R"("\ud83d\ud83d\ude00")", "\xED\xA0\xBD\xF0\x9F\x98\x80", "\"\\ud83d\xF0\x9F\x98\x80\""},
      {R"("\ude00\ud83d")", "\xED\xB8\x80\xED\xA0\xBD", R"("\ude00\ud83d")"},
      {R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
  };
  for (const auto& c : cases) {
    const TJson parsed = *ParseJsonText(c.text);
    EXPECT_EQ(parsed.get<std::string>(), c.value) << c.text;
    const std::string written = JsonToText(parsed, TJsonSurrogates::Escape);
    EXPECT_EQ(written, c.written) << c.text;
    EXPECT_EQ(*ParseJsonText(written), parsed) << c.text;
    // The default writer gives well-formed Unicode only, repairing a kept surrogate like other bytes.
    EXPECT_EQ(JsonToText(parsed), JsonQuoteText(RepairUtf8(c.value))) << c.text;
  }
  EXPECT_EQ(JsonStringAsText(ParseJsonText(R"("cut \ud83d!")")->get<std::string>()), "cut " + fffd + "!");
  EXPECT_EQ(JsonStringAsText(ParseJsonText(R"("\ude00\ud83d")")->get<std::string>()), fffd + fffd);
  EXPECT_EQ(JsonStringAsText("plain \xC3\xA9"), "plain \xC3\xA9");
  // Member names too.
  EXPECT_EQ(JsonToText(*ParseJsonText(R"({"k\ud800":"\udfff"})"), TJsonSurrogates::Escape),
            R"({ "k\ud800" : "\udfff" })");
  // Bytes that are not a lone surrogate's form stay repaired: a surrogate pair in six bytes never
  // comes from the parser, and writing it as two escapes would make a character the text never held.
  EXPECT_EQ(JsonToText(TJson("\xED\xA0\xBD\xED\xB8\x80"), TJsonSurrogates::Escape),
            "\"" + RepairUtf8("\xED\xA0\xBD\xED\xB8\x80") + "\"");
}

struct NumberCase {
  const char* text;
  bool raw;
  const char* written;
};

// Numbers beyond 64-bit integers or beyond doubles keep their digits; the others keep their kind.
TEST(JsonText, NumbersOutOfRangeKeepTheirDigits) {
  const std::vector<NumberCase> cases = {
      {"123456789012345678901234567890", true, "123456789012345678901234567890"},
      {"-123456789012345678901234567890", true, "-123456789012345678901234567890"},
      {"18446744073709551616", true, "18446744073709551616"},
      {"18446744073709551615", false, "18446744073709551615"},
      {"-9223372036854775808", false, "-9223372036854775808"},
      {"-9223372036854775809", true, "-9223372036854775809"},
      {"1e400", true, "1e400"},
      {"-1.5E+999", true, "-1.5E+999"},
      {"1e-400", false, "0.0"},
      {"1e308", false, "1e+308"},
      {"-0", false, "0"},
  };
  for (const auto& c : cases) {
    const TJson parsed = *ParseJsonText(c.text);
    EXPECT_EQ(IsJsonRawNumber(parsed), c.raw) << c.text;
    EXPECT_EQ(parsed.is_number(), !c.raw) << c.text;
    EXPECT_EQ(JsonToText(parsed), c.written) << c.text;
    EXPECT_EQ(JsonRawNumberText(parsed), c.raw ? c.text : "") << c.text;
  }
  EXPECT_EQ(JsonToText(*ParseJsonText(R"({"id":18446744073709551616,"x":[1e400]})")),
            R"({ "id" : 18446744073709551616, "x" : [1e400] })");
  EXPECT_TRUE(ParseJsonText("12")->is_number_unsigned());
  EXPECT_TRUE(ParseJsonText("-12")->is_number_integer());
  EXPECT_FALSE(IsJsonRawNumber(TJson::binary({1, 2})));
  EXPECT_EQ(JsonToText(TJson::binary({1, 2})), "null");
}

TEST(JsonText, QuotesText) {
  EXPECT_EQ(JsonQuoteText("a\"\x1b"), R"("a\"\u001B")");
  EXPECT_EQ(JsonQuoteText(""), R"("")");
}

}  // namespace
