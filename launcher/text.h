// Text helpers of the launcher: trimming, UTF-8 checks and the quoting of values in the
// generated web-server configurations.
#pragma once

#include <string>
#include <vector>

namespace amb {

// Removes Unicode white space and line breaks at both ends.
std::string trimUnicodeSpace(const std::string& s);
// Removes blanks (horizontal white space: tab, space and the Unicode space separators) at both ends;
// line ends are not blanks.
std::string trimBlanks(const std::string& s);
bool validUtf8(const std::string& s);
// Number of Unicode characters (code points) of valid UTF-8 text.
size_t characterCount(const std::string& s);
// Whether the text holds a control character (C0, DEL or, in UTF-8, C1): written into a generated
// configuration, a line break would end the value and start a setting of its own.
bool hasControlCharacter(const std::string& s);
// The parts of the text between separators, in order; empty parts (separators side by side, or at
// either end) are left out.
std::vector<std::string> splitNonEmpty(const std::string& text, char separator);

// A double-quoted value for php-fpm's configuration: backslashes doubled, quotes escaped, and every
// "$" escaped, since php-fpm's reader would otherwise expand "${NAME}" inside the quotes.
std::string phpQuote(const std::string& value);
// A double-quoted value for nginx, quoted the same way. nginx reads "\$" as a literal "$" only in
// some directives (it expands variables in log paths, for one), so paths holding "$" are refused
// before they reach its configuration.
std::string nginxQuote(const std::string& value);

}  // namespace amb
