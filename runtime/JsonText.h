// The JSON document model of the tool server and the gateway, and its one-line text form.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "runtime/Utf8Text.h"

// Objects keep their members in insertion order; integers, unsigned integers and doubles stay apart.
using TJson = nlohmann::ordered_json;

// A JSON text that could not be parsed. The message names the position only, never the text itself
// (configuration files hold secrets).
class EJsonParse : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How JsonToText writes a lone surrogate that a string holds (see ParseJsonText).
enum class TJsonSurrogates {
  Replace,  // like any other ill-formed UTF-8, so the text holds nothing but well-formed Unicode
  Escape,   // as the escape it was read from (`\ud83d`, lower-case hex), so a message passes unchanged
};

// Writes a value on one line: `{ "a" : 1, "b" : [1, 2] }`, `{}`, `[]`. Control characters are escaped
// (`\u001B`, upper-case hex), "/" and UTF-8 are written as they are, ill-formed UTF-8 becomes U+FFFD
// so the text is always valid JSON. A double is written so that it reads back as the same double and
// stays a fraction (`1.5`, `1.0`, `1e+20`); NaN and infinities, which JSON cannot hold, are written as
// null. A raw number (see below) is written with its digits as they were read.
std::string JsonToText(const TJson& value, TJsonSurrogates surrogates = TJsonSurrogates::Replace);

// The text as a quoted JSON string literal, escaped and repaired like JsonToText.
std::string JsonQuoteText(std::string_view text);

// True when the text holds nothing but JSON white space (space, tab, LF, CR) or nothing at all.
bool IsBlankJsonText(std::string_view text);

// Parses one JSON value (strict: no comments, nothing but white space after the value, arrays and
// objects nested at most 512 levels deep) in time proportional to the text's length. Returns nothing
// for a blank text; raises EJsonParse ("syntax error at line 3, column 7", "nesting deeper than 512
// levels at line 1, column 513").
//
// Every valid JSON text parses, and writing the result (surrogates escaped) gives back the same
// values, except that a number too close to zero for a double becomes 0.0, as double-based peers read it:
// - A member name given twice in one object keeps its first place and takes its last value.
// - A string may hold a lone UTF-16 surrogate (`"\ud83d"`, which peers write when they cut a string
//   inside an emoji). It is kept as the three-byte generalized UTF-8 form of the code unit (ED A0 80
//   to ED BF BF), which well-formed UTF-8 never holds; JsonToText with TJsonSurrogates::Escape writes
//   it back as the escape. Whoever turns a string into text for a program, a file or a model takes it
//   through JsonStringAsText, which makes each such surrogate one U+FFFD.
// - An integer beyond 64 bits or a number beyond the range of a double (`1e400`) becomes a raw number:
//   it keeps its digits, it is not a number to the document model (is_number() is false), and code
//   that needs a number sees it with IsJsonRawNumber as a value out of range. A negative integer
//   within 64 bits is a signed integer, any other integer an unsigned one, anything else a double.
std::optional<TJson> ParseJsonText(std::string_view text);

// The text of a JSON string with every lone surrogate replaced by U+FFFD.
std::string JsonStringAsText(std::string_view value);

// Whether the value is a raw number made by ParseJsonText, and its digits as they were read
// ("123456789012345678901234567890", "-1e400"); empty for any other value.
bool IsJsonRawNumber(const TJson& value);
std::string JsonRawNumberText(const TJson& value);
