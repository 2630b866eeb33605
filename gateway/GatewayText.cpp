/*
 * Per-byte text scans, plus a strict integer parser that checks every character before strtoll
 * sees it.
 */
#include "gateway/GatewayText.h"

#include <cerrno>
#include <cstdlib>

namespace ostrakel {

bool StartsWith(std::string_view text, std::string_view prefix) {
  // substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
  // of throwing.
  return text.substr(0, prefix.size()) == prefix;
}

std::string SseDataText(std::string_view jsonText) {
  std::string out;
  out.reserve(jsonText.size());
  for (char c : jsonText) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

std::string LogSafeText(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // A newline, byte 0x0a, becomes \x0a: kHex[0] and then kHex[10].
    if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    } else {
      out += c;
    }
  }
  return out;
}

bool ParseInt64(std::string_view text, long long& value) {
  if (text.empty()) return false;
  size_t i = 0;
  if (text[0] == '+' || text[0] == '-') i = 1;
  // A lone sign such as "-" has no digits, so it is refused.
  if (i == text.size()) return false;
  for (size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return false;
  }
  std::string copy(text);
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(copy.c_str(), &end, 10);
  // The digits were already checked, so only the range is left to test: "9223372036854775808" sets
  // ERANGE and is refused.
  if (errno == ERANGE || end != copy.c_str() + copy.size()) return false;
  value = v;
  return true;
}

}  // namespace ostrakel
