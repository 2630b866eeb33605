/*
 * Byte-level ASCII helpers. LowerAsciiLetter changes only A-Z, and both case functions build on
 * it.
 */
#include "runtime/AsciiText.h"

namespace {

char LowerAsciiLetter(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

}  // namespace

std::string TrimBlanks(std::string_view text, bool alsoDelete) {
  const auto trimmed = [alsoDelete](char c) {
    const auto b = static_cast<unsigned char>(c);
    // Compared as unsigned, so UTF-8 bytes (0x80 and up) are kept rather than read as negative
    // values below 0x20.
    return b <= 0x20 || (alsoDelete && b == 0x7F);
  };
  size_t b = 0;
  size_t e = text.size();
  while (b < e && trimmed(text[b])) ++b;
  while (e > b && trimmed(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

bool AsciiEqualsIgnoreCase(std::string_view a, std::string_view b) {
  // Case folding maps one byte to one byte, so texts of different lengths are never equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAsciiLetter(a[i]) != LowerAsciiLetter(b[i])) return false;
  }
  return true;
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerAsciiLetter(c);
  return out;
}
