/*
 * Exercises the JSON library through its public calls. parse and parse_request_body turn text into
 * Value trees, or throw std::runtime_error with a reason and a byte offset. dump writes a Value
 * back as compact text, and valid_utf8 and detail::append_utf8 handle UTF-8 on their own. The
 * tests check exact error texts, bit-for-bit agreement of number parsing with strtod, round trips
 * through dump and parse, and which accessors change a Value's kind. parse_error turns a throw
 * into a comparable string, and repeated and keyed_members build large bodies of a chosen size.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "brastel/json/json.h"
#include "brastel/json/utf8.h"

namespace json = brastel::json;

namespace {

// Returns the exception's message for text that fails, or the marker "(parsed)" when parse returns
// normally, so each case is a single string comparison; only std::runtime_error is caught, so any
// other exception type escapes and fails the test.
std::string parse_error(const std::string& text) {
  try {
    json::parse(text);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(parsed)";
}

TEST(JsonParse, ErrorsCarryReasonAndBytePosition) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The offset is where the parser stood when it gave up: in "[1,]" the ']' at offset 3 cannot
  // start a value, while "01" parses the 0 and reports the leftover '1' at offset 1 as trailing;
  // overflow such as "1e999" is reported at 5, past the whole number.
  const Case cases[] = {
      {"", "JSON parse error at byte 0: Unexpected end of input"},
      {"   ", "JSON parse error at byte 3: Unexpected end of input"},
      {"[1,]", "JSON parse error at byte 3: Unexpected character"},
      {"{\"a\":1,}", "JSON parse error at byte 7: Expected object key"},
      {"{", "JSON parse error at byte 1: Expected object key"},
      {"{1:2}", "JSON parse error at byte 1: Expected object key"},
      {"{\"a\" 1}", "JSON parse error at byte 5: Expected ':'"},
      {"{\"a\":1 \"b\":2}", "JSON parse error at byte 7: Expected ','"},
      {"[1 2]", "JSON parse error at byte 3: Expected ','"},
      {"[1", "JSON parse error at byte 2: Expected ','"},
      {"tru", "JSON parse error at byte 3: Expected true"},
      {"fals3", "JSON parse error at byte 4: Expected false"},
      {"nul", "JSON parse error at byte 3: Expected null"},
      {" 1 2", "JSON parse error at byte 3: Trailing characters"},
      {"@", "JSON parse error at byte 0: Unexpected character"},
      {"\"abc", "JSON parse error at byte 4: Unterminated string"},
      {"\"a\tb\"", "JSON parse error at byte 3: Control character in string"},
      {"\"\\", "JSON parse error at byte 2: Truncated escape"},
      {"\"\\x\"", "JSON parse error at byte 3: Invalid escape"},
      {"\"\\u12\"", "JSON parse error at byte 6: Truncated Unicode escape"},
      {"\"\\u12G4\"", "JSON parse error at byte 6: Invalid Unicode escape"},
      {"\"\\uDE00\"", "JSON parse error at byte 7: Unexpected low surrogate"},
      {"\"\\uD83D x\"", "JSON parse error at byte 7: Expected low surrogate"},
      {"\"\\uD83D\\u0041\"", "JSON parse error at byte 13: Invalid low surrogate"},
      {"-", "JSON parse error at byte 1: Invalid number"},
      {"-a", "JSON parse error at byte 1: Invalid number"},
      {"01", "JSON parse error at byte 1: Trailing characters"},
      {"1.", "JSON parse error at byte 2: Invalid fraction"},
      {"1.e5", "JSON parse error at byte 2: Invalid fraction"},
      {"1e", "JSON parse error at byte 2: Invalid exponent"},
      {"1e+", "JSON parse error at byte 3: Invalid exponent"},
      {"1e999", "JSON parse error at byte 5: Invalid number"},
      {"[-1e400]", "JSON parse error at byte 7: Invalid number"},
  };
  // Streaming the input into the failure report shows which case broke.
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text;
}

TEST(JsonParse, StringsMustBeWellFormedUtf8) {
  // The shortest and longest form of every length, and the code points next to the surrogates.
  const char* const well_formed[] = {
      "\xC2\x80",         "\xDF\xBF",         "\xE0\xA0\x80",     "\xED\x9F\xBF", "\xEE\x80\x80",
      "\xEF\xBF\xBF",     "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF", "caf\xC3\xA9",  "\xE2\x82\xAC 5",
  };
  for (const char* text : well_formed) {
    // Each sequence is checked both as a string value and as an object key, so both places that
    // read strings must accept it.
    EXPECT_EQ(json::parse("\"" + std::string(text) + "\"").as_string(), text) << text;
    EXPECT_EQ(json::parse("{\"" + std::string(text) + "\":1}").as_object().begin()->first, text) << text;
  }
  struct Case {
    std::string text;
    std::size_t at;  // the offset of the sequence's first byte
  };
  // The reported offset is that of the sequence's first byte, not of the byte that revealed the
  // fault: in the "cut short by an ASCII byte" case the error is at 1 although the ASCII byte sits
  // at 3.
  const Case ill_formed[] = {
      {"\"\x80\"", 1},                  // a continuation byte alone
      {"\"ab\xBF\"", 3},                //
      {"\"\xC0\x80\"", 1},              // overlong forms
      {"\"\xC1\xBF\"", 1},              //
      {"\"\xE0\x9F\xBF\"", 1},          //
      {"\"\xF0\x8F\xBF\xBF\"", 1},      //
      {"\"\xED\xA0\x80\"", 1},          // surrogates
      {"\"\xED\xBF\xBF\"", 1},          //
      {"\"\xF4\x90\x80\x80\"", 1},      // beyond U+10FFFF
      {"\"\xF5\x80\x80\x80\"", 1},      //
      {"\"x\xFF\"", 2},                 // never a UTF-8 byte
      {"\"\xFE\"", 1},                  //
      {"\"\xC3\"", 1},                  // cut short by the closing quote
      {"\"\xE2\x82\"", 1},              //
      {"\"\xE2\x82" "A\"", 1},          // cut short by an ASCII byte
      {"\"\xF0\x9F\x98\"", 1},          //
      {"\"\xE2\x82", 1},                // cut short by the end of the text
      {"\"\xC3\xA9\\n\xC3\"", 5},       // after an escape
      {"{\"k\xFF\":1}", 3},             // in a key
      {"[\"ok\",{\"a\":\"\xFF\"}]", 12},  // deep inside
  };
  for (const Case& c : ill_formed) {
    // Every ill-formed case shares the same reason text, so only the offset tells the cases apart.
    EXPECT_EQ(parse_error(c.text), "JSON parse error at byte " + std::to_string(c.at) + ": Invalid UTF-8 in string")
        << c.text;
  }
  // Escapes are unaffected: they can only make well-formed text.
  EXPECT_EQ(json::parse("\"\\u00ff\"").as_string(), "\xC3\xBF");
}

TEST(JsonParse, NestingIsBoundedInsteadOfExhaustingTheStack) {
  // A million levels is far beyond the bound, so the error must come from the bound; only the
  // reason is checked, not its position.
  const std::size_t deep = 1000000;
  EXPECT_NE(parse_error(std::string(deep, '[')).find("Nesting too deep"), std::string::npos);
  // A run of braces fails at byte 1, where the second '{' stands in place of a key, before depth
  // can matter.
  EXPECT_NE(parse_error(std::string(deep, '{')).find("Expected object key"), std::string::npos);
  std::string nested_objects;
  // Each "{\"a\":" opens one object inside a value, showing that the bound counts objects as well
  // as arrays and is reached within 600 levels; without it the text would end with "Unexpected end
  // of input".
  for (int i = 0; i < 600; ++i) nested_objects += "{\"a\":";
  EXPECT_NE(parse_error(nested_objects).find("Nesting too deep"), std::string::npos);
  // Ordinary depths still parse.
  const std::string ok = std::string(100, '[') + std::string(100, ']');
  // 100 levels parse, and dump reproduces the compact text byte for byte.
  EXPECT_EQ(json::dump(json::parse(ok)), ok);
}

// Repeats `item` (joined by commas) inside `open` … `close` until the text reaches `bytes`.
std::string repeated(const std::string& open, const std::string& item, const std::string& close, size_t bytes) {
  // Example: repeated("[", "0", "]", 6) starts as "[0" (2 bytes); 2+1+1+1 = 5 fits, giving "[0,0";
  // 4+1+1+1 = 7 does not, so the result is "[0,0]" of 5 bytes. The result never exceeds bytes
  // unless open, item and close alone already do.
  std::string text = open + item;
  while (text.size() + 1 + item.size() + close.size() <= bytes) text += "," + item;
  return text + close;
}

std::string keyed_members(size_t bytes) {
  std::string text = "{";
  // Adds members "0":0, "1":0, and so on until the text reaches bytes, so unlike repeated it may
  // overshoot by one member plus the brace; every key is distinct, so no duplicates collapse the
  // object.
  for (size_t i = 0; text.size() < bytes; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  return text + "}";
}

TEST(JsonParse, RequestBodyMayNotCostManyTimesItsSize) {
  constexpr size_t kMiB = 1 << 20;
  // Bodies of many tiny values: about 28 times their size as values, refused with a 400-style parse error.
  for (const std::string& dense : {repeated("[", "0", "]", 4 * kMiB), repeated("[", "{}", "]", 4 * kMiB),
                                   repeated("[", "\"\"", "]", 4 * kMiB), keyed_members(4 * kMiB),
                                   "{\"documents\":" + repeated("[", "\"d\"", "]", 4 * kMiB) + "}"}) {
    // Starting from "(parsed)" makes an accepted body fail both checks below.
    std::string message = "(parsed)";
    try {
      json::parse_request_body(dense);
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
    // rfind from position 0 tests that the message begins with the prefix.
    EXPECT_EQ(message.rfind("JSON parse error at byte ", 0), 0u) << message;
    EXPECT_NE(message.find(": Too many values for the body size"), std::string::npos) << message;
    // Parsed without a budget (an outside server's reply), the same text is accepted.
    EXPECT_NO_THROW(json::parse(dense));
  }
  // Ordinary bodies pass whatever their size: one long text costs about its own length, values of
  // a few dozen bytes each are fine, and a small body of small values is within the allowance.
  const std::string text(16 * kMiB, 'x');
  // One 16 MiB string is a single value, so this body passes the same budget that refuses 4 MiB of
  // tiny values.
  EXPECT_EQ(json::parse_request_body("{\"id\":\"a\",\"text\":\"" + text + "\"}").at("text").as_string(), text);
  // Each item is 62 bytes of text plus its comma, a value every 63 bytes.
  const std::string words = repeated("[", "\"" + std::string(60, 'w') + "\"", "]", 4 * kMiB);
  const std::string numbers = repeated("[", "0.125", "]", 60000);
  for (const std::string* body : {&words, &numbers}) {
    // The item count is one more than the number of commas, which holds because no item contains a
    // comma.
    const auto items = static_cast<size_t>(std::count(body->begin(), body->end(), ',')) + 1;
    EXPECT_EQ(json::parse_request_body(*body).as_array().size(), items);
  }
}

TEST(JsonParse, Values) {
  const json::Value v = json::parse(" {\"b\": 1.5, \"a\": [true, null, \"x\"], \"a2\": {}} ");
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.at("b").as_number(), 1.5);
  ASSERT_TRUE(v.at("a").is_array());
  EXPECT_TRUE(v.at("a").as_array()[0].as_bool());
  EXPECT_TRUE(v.at("a").as_array()[1].is_null());
  EXPECT_EQ(v.at("a").as_array()[2].as_string(), "x");
  // dump drops the whitespace and writes keys in sorted order: "a", then "a2", then "b".
  EXPECT_EQ(json::dump(v), "{\"a\":[true,null,\"x\"],\"a2\":{},\"b\":1.5}");

  // A duplicate key keeps its last value.
  EXPECT_EQ(json::parse("{\"a\":1,\"a\":2}").at("a").as_number(), 2);
  EXPECT_EQ(json::parse("\"\\uD83D\\uDE00\"").as_string(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(json::parse("\"\\u00e9\\u0000\\/\\b\\f\\n\\r\\t\\\"\\\\\"").as_string(),
            std::string("\xC3\xA9\0/\b\f\n\r\t\"\\", 11));
  EXPECT_EQ(json::parse("-0").as_number(), 0.0);
  EXPECT_TRUE(std::signbit(json::parse("-0").as_number()));
  // Underflow to zero is accepted, while overflow such as "1e999" is an error above.
  EXPECT_EQ(json::parse("1e-400").as_number(), 0.0);                      // underflow is accepted
  EXPECT_GT(json::parse("4e-320").as_number(), 0.0);                      // subnormal too
  EXPECT_EQ(json::parse("12.5E+1").as_number(), 125.0);
}

// memcmp compares all bytes, so a differing sign of zero or a last-bit rounding difference counts
// as a mismatch; EXPECT_EQ would treat -0.0 and 0.0 as equal.
TEST(JsonParse, NumbersMatchStrtodBitForBit) {
  const char* texts[] = {"0.1", "-0.0", "1e-320", "4.9406564584124654e-324", "2.4703282292062328e-324",
                         "2.2250738585072011e-308", "2.2250738585072014e-308", "1.7976931348623157e308",
                         "1.7976931348623158e308", "123456789012345678901234567890", "9007199254740993",
                         "0.30000000000000004", "1e-400", "-1e-400", "3.14159265358979323846264338327950288"};
  for (const char* text : texts) {
    const double expected = std::strtod(text, nullptr);
    const double parsed = json::parse(text).as_number();
    EXPECT_EQ(std::memcmp(&parsed, &expected, sizeof parsed), 0) << text;
  }
}

TEST(JsonParse, RandomNumbersMatchStrtodBitForBit) {
  // The fixed seed makes the 200000 generated texts the same on every run.
  std::mt19937_64 rng(12345);
  std::uniform_int_distribution<int> digit(0, 9), length(1, 22), exponent(-340, 340), shape(0, 5);
  for (int n = 0; n < 200000; ++n) {
    // shape(rng) == 0 is a 1-in-6 chance, so about a sixth of texts are negative and, on the next
    // line, about a sixth have integer part "0".
    std::string text = shape(rng) == 0 ? "-" : "";
    const int int_digits = shape(rng) == 0 ? 0 : length(rng);
    if (int_digits == 0) {
      text += "0";
    } else {
      // '1' + digit % 9 gives 1 to 9, so the integer part never has a leading zero, which the
      // parser rejects ("01" above).
      text += static_cast<char>('1' + digit(rng) % 9);
      for (int i = 1; i < int_digits; ++i) text += static_cast<char>('0' + digit(rng));
    }
    // Four in six texts get a fraction of 1 to 22 digits.
    if (shape(rng) < 4) {
      text += ".";
      for (int i = length(rng); i > 0; --i) text += static_cast<char>('0' + digit(rng));
    }
    // Two in six texts get an exponent. When the inner shape(rng) < 3, the exponent is reduced
    // modulo 30 to -29..29, which keeps many results in the ordinary range. Otherwise it spans
    // -340..340, reaching subnormals and overflow.
    if (shape(rng) < 2) text += "e" + std::to_string(shape(rng) < 3 ? exponent(rng) % 30 : exponent(rng));
    const double expected = std::strtod(text.c_str(), nullptr);
    // Texts that overflow to infinity are skipped, since parse rejects them with "Invalid number".
    if (std::isinf(expected)) continue;
    const double parsed = json::parse(text).as_number();
    // ASSERT_EQ stops at the first mismatch instead of reporting up to 200000 failures.
    ASSERT_EQ(std::memcmp(&parsed, &expected, sizeof parsed), 0) << text;
  }
}

TEST(JsonWrite, NumbersStringsAndContainers) {
  struct Case {
    json::Value value;
    std::string text;
  };
  const Case cases[] = {
      {json::Value(), "null"},
      {json::Value(true), "true"},
      {json::Value(false), "false"},
      {3, "3"},
      {-7, "-7"},
      {3.25, "3.25"},
      {-0.0, "-0"},
      {0.1, "0.10000000000000001"},
      {0.5, "0.5"},
      {1e15, "1000000000000000"},
      {8999999999999999.0, "8999999999999999"},
      {9e15, "9000000000000000"},
      {1e16, "10000000000000000"},
      {1e20, "1e+20"},
      {0.60000002384185791, "0.60000002384185791"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
      {"a\"b\\c/\x7f\xC3\xA9", "\"a\\\"b\\\\c/\x7f\xC3\xA9\""},
      {std::string("\x01\x08\x09\x0a\x0c\x0d\x1f\0", 8), "\"\\u0001\\b\\t\\n\\f\\r\\u001f\\u0000\""},
      {json::Array{}, "[]"},
      {json::Object{}, "{}"},
      {json::Array{1, "x", json::Array{}}, "[1,\"x\",[]]"},
      {json::Object{{"b", 2}, {"a", json::Object{{"z", 1}, {"\x01", 0}}}}, "{\"a\":{\"\\u0001\":0,\"z\":1},\"b\":2}"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::dump(c.value), c.text);
}

TEST(JsonWrite, RoundTripKeepsEveryByte) {
  std::string all;
  // All 128 ASCII bytes, including NUL and every control byte, so every escape path is exercised.
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  all += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a character of every longer length
  EXPECT_EQ(json::parse(json::dump(json::Value(all))).as_string(), all);
  // The writer passes every byte of 0x80 and above through as it is; only the parser judges them.
  EXPECT_EQ(json::dump(json::Value(std::string("\xFF\x80"))), "\"\xFF\x80\"");
  const double numbers[] = {0.1, 1.0 / 3, 123456789.125, -2.5e-300, 1.7976931348623157e308};
  // Seventeen significant digits are enough for each of these doubles to come back exactly.
  for (double d : numbers) EXPECT_EQ(json::parse(json::dump(json::Value(d))).as_number(), d);
}

TEST(JsonValue, AccessorsChangeKindOnlyWhereDocumented) {
  json::Value array = json::Array{1, 2};
  // operator[] with a key turns a non-object into an object holding only that key, discarding the
  // array's elements.
  array["k"] = "v";
  EXPECT_EQ(json::dump(array), "{\"k\":\"v\"}");
  json::Value object = json::Object{{"a", 1}};
  // push_back likewise turns an object into an array, and its members are lost.
  object.push_back(true);
  EXPECT_EQ(json::dump(object), "[true]");
  json::Value null_value;
  // Reading a missing key through operator[] inserts it with a null value, as the dump shows.
  EXPECT_TRUE(null_value["missing"].is_null());
  EXPECT_EQ(json::dump(null_value), "{\"missing\":null}");

  const json::Value v = json::parse("{\"n\":5,\"s\":\"text\"}");
  // string_or gives the default when the field is not a string, when it is missing, and when the
  // value itself is not an object.
  EXPECT_EQ(v.string_or("n", "dflt"), "dflt");
  EXPECT_EQ(v.string_or("s", "dflt"), "text");
  EXPECT_EQ(v.string_or("none", "dflt"), "dflt");
  EXPECT_EQ(json::Value(5).string_or("s", "dflt"), "dflt");

  try {
    v.at("none");
    // ADD_FAILURE fails the test if at did not throw.
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Missing JSON field: none");
  }
  try {
    json::Value(json::Array{}).at("x");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    // at on a non-object throws a different message than a missing key does.
    EXPECT_STREQ(e.what(), "JSON value is not an object");
  }
}

TEST(JsonUtf8, EncodesEveryLengthAndRejectsBeyondRange) {
  std::string out;
  // Each call appends the largest code point of one encoded length, one to four bytes.
  json::detail::append_utf8(out, 0x41);
  json::detail::append_utf8(out, 0x7FF);
  json::detail::append_utf8(out, 0xFFFF);
  json::detail::append_utf8(out, 0x10FFFF);
  EXPECT_EQ(out, "A\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF");
  try {
    // Code points above 0x10FFFF throw instead of being encoded.
    json::detail::append_utf8(out, 0x110000);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid Unicode code point");
  }
}

TEST(JsonUtf8, ValidUtf8CutsOnCharactersAndReplacesIllFormedBytes) {
  const std::string x1023(1023, 'x');
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string text;
    size_t max_bytes;
    std::string expected;
  };
  // The limit counts input bytes, and the cut falls at the last character boundary within it. With
  // 1023 x's and a two-byte character, the character would end at byte 1025, so a limit of 1024
  // drops it whole. Output stays a prefix: in the 5-byte case the 4-byte character ends at 6, so
  // the later 'z' is dropped too. A replacement can make the output longer than the limit: the
  // 1023-x case with one bad byte yields 1026 bytes. npos means no limit.
  const Case cases[] = {
      {"plain", 1024, "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", std::string::npos, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      // A character the limit would split is left out whole.
      {x1023 + "\xC3\xA9", 1024, x1023},
      {x1023 + "\xC3\xA9", 1025, x1023 + "\xC3\xA9"},
      {"ab\xE2\x82\xAC", 4, "ab"},
      {"ab\xF0\x9F\x98\x80z", 5, "ab"},
      // Bytes that are no character become U+FFFD, one each.
      {"\xFF\xFE", 1024, fffd + fffd},
      {"a\x80" "b", 1024, "a" + fffd + "b"},
      {"\xC0\xAF", 1024, fffd + fffd},                                // overlong
      {"\xED\xA0\x80", 1024, fffd + fffd + fffd},                    // surrogate
      {"\xF4\x90\x80\x80", 1024, fffd + fffd + fffd + fffd},        // beyond U+10FFFF
      {"end\xE2\x82", std::string::npos, "end" + fffd + fffd},       // cut short in the text itself
      {x1023 + "\xFF", 1024, x1023 + fffd},
      {"", 1024, ""},
      {"abc", 0, ""},
  };
  for (const Case& c : cases) {
    const std::string out = json::valid_utf8(c.text, c.max_bytes);
    // substr(0, 40) keeps the long runs of x out of the failure message.
    EXPECT_EQ(out, c.expected) << c.text.substr(0, 40);
    // What comes out is a string the strict parser takes.
    EXPECT_NO_THROW(json::parse(json::dump(json::Value(out)))) << c.text.substr(0, 40);
  }
}

}  // namespace
