// Small text helpers shared by the gateway units: prefixes, SSE data and strict integers.
// Trimming and ASCII letter case (TrimBlanks, AsciiLower, AsciiEqualsIgnoreCase) come from the
// runtime, included here.
#pragma once

#include <string>
#include <string_view>

#include "runtime/AsciiText.h"

namespace ostrakel {

bool StartsWith(std::string_view text, std::string_view prefix);
// A JSON text made fit for one SSE "data:" line: every CR and LF is removed. In valid JSON they
// can only be white space between tokens (inside a string they are escaped), and a raw one would
// cut the event in two for every SSE reader.
std::string SseDataText(std::string_view jsonText);
// Text from outside (a child's output, a client's request) made fit for one log line: every byte
// below 0x20 and DEL is written as \x and two hex digits (ESC as \x1b), so that nobody outside can
// end, forge or garble a log line. Everything else, UTF-8 included, stays as it is.
std::string LogSafeText(std::string_view text);
// Strict decimal 64-bit integer with an optional sign; false on anything else (blanks included).
bool ParseInt64(std::string_view text, long long& value);

}  // namespace ostrakel
