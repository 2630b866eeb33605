// Small text helpers shared by the gateway units: trimming, ASCII case rules.
#pragma once

#include <string>
#include <string_view>

namespace ostrakel {

// Removes every character with a code up to 32 from both ends.
std::string GatewayTrim(std::string_view text);
std::string LowerAscii(std::string_view text);
bool SameTextAscii(std::string_view a, std::string_view b);
bool StartsWith(std::string_view text, std::string_view prefix);
// Strict decimal 64-bit integer with an optional sign; false on anything else (blanks included).
bool ParseInt64(std::string_view text, long long& value);

}  // namespace ostrakel
