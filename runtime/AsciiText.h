#pragma once

#include <string>
#include <string_view>

// The text without its leading and trailing blanks: spaces and ASCII control bytes (0x00-0x20).
// Bytes of other characters, UTF-8 sequences included, are kept as they are.
std::string TrimBlanks(std::string_view text);
