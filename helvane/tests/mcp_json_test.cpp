/*
 * Tests the McpJson readers that take a named member from an arguments object and fall back to a
 * default when the source is null or not an object, the member is missing, or its kind or form is
 * not accepted. kObject holds one member per conversion case, looked up by name, and the readers
 * are checked against it and against values that only ParseJsonText produces. Lookup is
 * case-sensitive: "Case" exists so that "case" misses.
 */
#include "helvane/McpJson.h"

#include <gtest/gtest.h>

namespace {

const TJson kObject = TJson::parse(R"({
  "text": "abc", "five": 5, "neg": -7, "half": 2.5, "threehalf": 3.5, "minus_half": -2.5, "frac": 2.7,
  "strnum": "12", "strneg": "-12", "strbad": "12x", "strspace": " 12", "strplus": "+12", "strfrac": "1.5",
  "huge": 1e300, "bigu": 18446744073709551615, "t": true, "f": false, "zero": 0, "zf": 0.0, "nz": 0.5,
  "sTRUE": "TRUE", "sfalse": "False", "syes": "yes", "s0": "0", "s00": "0.0", "s2": "2", "sinf": "inf", "sempty": "",
  "null": null, "arr": [1], "obj": {"k": 1}, "Case": 1
})");

TEST(McpJson, JsonStringTakesOnlyStrings) {
  EXPECT_EQ(JsonString(kObject, "text", "d"), "abc");
  EXPECT_EQ(JsonUTF8String(kObject, "text", "d"), "abc");
  // Numbers, booleans, null, arrays, objects and missing or wrongly cased names all give the
  // default; JsonString never converts.
  for (const char* name : {"five", "t", "null", "arr", "obj", "missing", "case"})
    EXPECT_EQ(JsonString(kObject, name, "d"), "d") << name;
  EXPECT_EQ(JsonString(nullptr, "text", "d"), "d");
  EXPECT_EQ(JsonString(TJson::array(), "text", "d"), "d");
}

// Fractions round to the nearest integer with ties to even: 2.5 gives 2, 3.5 gives 4, -2.5 gives
// -2, 2.7 gives 3. Strings count only as plain decimal integers with an optional minus; leading
// space, "+", a fraction, trailing letters or "" fall back, as do booleans and numbers outside
// int64 such as 1e300 or 2^64-1.
TEST(McpJson, JsonIntegerConvertsNumbersAndDecimalStrings) {
  const std::vector<std::pair<const char*, int64_t>> cases = {
      {"five", 5},       {"neg", -7},        {"half", 2},      {"threehalf", 4},   {"minus_half", -2},
      {"frac", 3},       {"strnum", 12},     {"strneg", -12},  {"strbad", 99},     {"strspace", 99},
      {"strplus", 99},   {"strfrac", 99},    {"huge", 99},     {"bigu", 99},       {"t", 99},
      {"null", 99},      {"arr", 99},        {"obj", 99},      {"missing", 99},    {"sempty", 99},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(JsonInteger(kObject, name, 99), expected) << name;
  EXPECT_EQ(JsonInteger(nullptr, "five", 99), 99);
}

// Rounding is as in JsonInteger, but out-of-range numbers and digit strings saturate to INT64_MAX
// or INT64_MIN instead of falling back; malformed strings and booleans still give the default.
TEST(McpJson, JsonIntegerClampedSaturatesValuesBeyondTheRange) {
  const TJson args = TJson::parse(R"({
    "five": 5, "half": 2.5, "strnum": "-12", "huge": 1e300, "tiny": -1e300, "bigu": 18446744073709551615,
    "strhuge": "99999999999999999999", "strtiny": "-99999999999999999999", "strbad": "9x", "t": true
  })");
  const std::vector<std::pair<const char*, int64_t>> cases = {
      {"five", 5},          {"half", 2},          {"strnum", -12},      {"huge", INT64_MAX}, {"tiny", INT64_MIN},
      {"bigu", INT64_MAX},  {"strhuge", INT64_MAX}, {"strtiny", INT64_MIN}, {"strbad", 99},    {"t", 99},
      {"missing", 99},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(JsonIntegerClamped(args, name, 99), expected) << name;
  EXPECT_EQ(JsonIntegerClamped(TJson::array(), "five", 99), 99);
}

// Booleans are taken as they are, and any nonzero number is true (0.5 true, 0.0 false). Strings
// count as "true" or "false" in any case, or as numbers by value ("0.0" false, "2" true), while
// "yes", "inf" and "" fall back.
TEST(McpJson, JsonBooleanConvertsBooleansNumbersAndWords) {
  const std::vector<std::pair<const char*, int>> cases = {
      // 1 true, 0 false, -1 the default
      {"t", 1},     {"f", 0},      {"five", 1},   {"zero", 0},   {"zf", 0},     {"nz", 1},
      {"sTRUE", 1}, {"sfalse", 0}, {"syes", -1},  {"s0", 0},     {"s00", 0},    {"s2", 1},
      {"sinf", -1}, {"sempty", -1}, {"null", -1}, {"arr", -1},   {"obj", -1},   {"missing", -1},
  };
  for (const auto& [name, expected] : cases) {
    // Default cases run with both defaults, proving the value was not read at all.
    if (expected < 0) {
      EXPECT_TRUE(JsonBoolean(kObject, name, true)) << name;
      EXPECT_FALSE(JsonBoolean(kObject, name, false)) << name;
    } else {
      EXPECT_EQ(JsonBoolean(kObject, name, expected == 0), expected == 1) << name;
    }
  }
}

// Values that only the request parser makes: a lone surrogate becomes U+FFFD where the string turns
// into text, and a number beyond every integer and double is a number out of range.
TEST(McpJson, LoneSurrogatesAndNumbersOutOfRangeReadLikeTheirKind) {
  const TJson args = *ParseJsonText(R"({
    "cut": "ok \ud83d", "big": 123456789012345678901234567890, "minus": -123456789012345678901234567890,
    "inf": 1e400, "strbig": "123456789012345678901234567890"
  })");
  EXPECT_EQ(JsonString(args, "cut", "d"), "ok \xEF\xBF\xBD");
  EXPECT_EQ(JsonUTF8String(args, "cut", "d"), "ok \xEF\xBF\xBD");
  const std::vector<std::pair<const char*, int64_t>> clamped = {
      {"big", INT64_MAX}, {"minus", INT64_MIN}, {"inf", INT64_MAX}, {"strbig", INT64_MAX}};
  for (const auto& [name, expected] : clamped) {
    // Past int64 even as digit text, JsonInteger falls back while JsonIntegerClamped saturates;
    // 1e400 saturates upward like 1e300.
    EXPECT_EQ(JsonInteger(args, name, 99), 99) << name;
    EXPECT_EQ(JsonIntegerClamped(args, name, 99), expected) << name;
    EXPECT_EQ(JsonString(args, name, "d"), name == std::string("strbig") ? "123456789012345678901234567890" : "d");
  }
  for (const char* name : {"big", "minus", "inf"}) {
    // These out-of-range numbers still count as nonzero, hence true, and are never objects.
    EXPECT_TRUE(JsonBoolean(args, name, false)) << name;
    EXPECT_EQ(JsonObject(args, name), nullptr);
  }
}

TEST(McpJson, ObjectAndArrayMembersAreBorrowedOrAbsent) {
  ASSERT_NE(JsonObject(kObject, "obj"), nullptr);
  // The pointer refers into kObject itself, so it stays valid only as long as the source object
  // does.
  EXPECT_EQ(JsonObject(kObject, "obj"), &kObject["obj"]);
  EXPECT_EQ(JsonObject(kObject, "arr"), nullptr);
  EXPECT_EQ(JsonObject(kObject, "null"), nullptr);
  ASSERT_NE(JsonArray(kObject, "arr"), nullptr);
  EXPECT_EQ(JsonArray(kObject, "obj"), nullptr);
  EXPECT_EQ(JsonArray(nullptr, "arr"), nullptr);
}

}  // namespace
