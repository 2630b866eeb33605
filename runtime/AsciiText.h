// ASCII text rules shared by the tool server and the gateway: trimming, letter case. Bytes of
// other characters, UTF-8 sequences included, are never changed or matched by them.
#pragma once

#include <string>
#include <string_view>

// The text without its leading and trailing blanks: spaces and ASCII control bytes (0x00-0x20),
// and DEL (0x7F) too when alsoDelete is set.
std::string TrimBlanks(std::string_view text, bool alsoDelete = false);

// Equal when only the letter case of ASCII letters differs.
bool AsciiEqualsIgnoreCase(std::string_view a, std::string_view b);
// The text with the ASCII letters A-Z in lower case.
std::string AsciiLower(std::string_view text);
