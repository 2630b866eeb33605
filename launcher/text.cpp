/*
 * Works on UTF-8 text byte by byte. A lead-byte rule gives each sequence's length, and decodeAt
 * turns a sequence into a code point. trimWith uses both to strip matching code points from each
 * end; trimUnicodeSpace and trimBlanks supply the predicate. The quoting helpers escape
 * backslashes and quotes first, phpQuote then escapes dollar signs, and nginxQuote reuses it.
 */
#include "launcher/text.h"

namespace amb {

namespace {

size_t sequenceLength(unsigned char c) {
  // Lead byte 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and 11110xxx gives 4; a
  // continuation byte (10xxxxxx) or 0xF8 and up gives 0. For example, 0xE2 >> 4 is 14, so 3.
  return c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
}

// Decodes the code point starting at i; invalid bytes decode as themselves, one byte long.
size_t decodeAt(const std::string& s, size_t i, char32_t& out) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len = sequenceLength(c);
  if (len == 0 || i + len > s.size()) len = 1;
  char32_t v = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  // Each further byte adds six bits: E2 80 AF gives 0x2, then 0x80, then 0x2000 | 0x2F = 0x202F.
  for (size_t k = 1; k < len; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  out = v;
  return len;
}

bool isSpaceSeparator(char32_t c) {
  return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool isBlank(char32_t c) { return c == 0x09 || isSpaceSeparator(c); }

bool isSpaceOrNewline(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029 || isSpaceSeparator(c);
}

template <typename Pred>
std::string trimWith(const std::string& s, Pred pred) {
  size_t begin = 0;
  while (begin < s.size()) {
    char32_t c;
    size_t len = decodeAt(s, begin, c);
    if (!pred(c)) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    char32_t c;
    // When the bytes from start do not decode to exactly the run up to end, only the final byte is
    // tested, as itself.
    if (decodeAt(s, start, c) != end - start) start = end - 1, c = static_cast<unsigned char>(s[end - 1]);
    if (!pred(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string escapeQuotes(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string trimUnicodeSpace(const std::string& s) { return trimWith(s, isSpaceOrNewline); }
std::string trimBlanks(const std::string& s) { return trimWith(s, isBlank); }

bool validUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = sequenceLength(static_cast<unsigned char>(s[i]));
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

size_t characterCount(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

bool hasControlCharacter(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // The C1 controls U+0080 to U+009F are encoded as C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9F)
      return true;
  }
  return false;
}

std::string phpQuote(const std::string& value) {
  std::string out;
  // Escaping runs first, so the backslash added before a dollar sign is not doubled again: $a
  // becomes \$a.
  for (char c : escapeQuotes(value)) {
    if (c == '$') out += '\\';
    out += c;
  }
  return "\"" + out + "\"";
}

std::string nginxQuote(const std::string& value) { return phpQuote(value); }

std::vector<std::string> splitNonEmpty(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The <= bound lets the piece after the last separator be read. start = end + 1 then passes the
  // size and ends the loop; empty text yields no parts.
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace amb
