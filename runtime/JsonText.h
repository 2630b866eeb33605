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

// Writes a value on one line: `{ "a" : 1, "b" : [1, 2] }`, `{}`, `[]`. Control characters are escaped
// (`\u001B`, upper-case hex), "/" and UTF-8 are written as they are, ill-formed UTF-8 becomes U+FFFD so
// the text is always valid JSON. A double is written so that it reads back as the same double and stays a
// fraction (`1.5`, `1.0`, `1e+20`); NaN and infinities, which JSON cannot hold, are written as null.
std::string JsonToText(const TJson& value);

// The text as a quoted JSON string literal, escaped and repaired like JsonToText.
std::string JsonQuoteText(std::string_view text);

// True when the text holds nothing but JSON white space (space, tab, LF, CR) or nothing at all.
bool IsBlankJsonText(std::string_view text);

// Parses one JSON value (strict: no comments, nothing but white space after the value, arrays and
// objects nested at most 512 levels deep). Returns nothing for a blank text; raises EJsonParse
// ("syntax error at line 3, column 7", "nesting deeper than 512 levels at line 1, column 513").
std::optional<TJson> ParseJsonText(std::string_view text);
