#include "helvane/terminal/TerminalText.h"

#include <cstdint>

namespace helvane {

std::string NormalizeTerminalLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string TerminalOutputForMcpText(std::string_view raw) {
  enum { kText, kEscape, kCsi, kOsc, kOscEscape, kSkipOne } state = kText;
  std::string kept;
  kept.reserve(raw.size());
  for (char ch : raw) {
    uint8_t b = static_cast<uint8_t>(ch);
    switch (state) {
      case kText:
        if (b == 0x1B) {
          state = kEscape;
        } else if (b == '\t' || b == '\n' || b == '\r' || b >= 0x20) {
          kept.push_back(ch);
        }
        break;
      case kEscape:
        if (b == '[') {
          state = kCsi;
        } else if (b == ']') {
          state = kOsc;
        } else if (b == '#' || b == '(' || b == ')' || b == '*' || b == '+' || b == '-' || b == '.' || b == '/') {
          state = kSkipOne;
        } else {
          state = kText;
        }
        break;
      case kCsi:
        if (b >= 0x40 && b <= 0x7E) state = kText;
        break;
      case kOsc:
        if (b == 0x07) {
          state = kText;
        } else if (b == 0x1B) {
          state = kOscEscape;
        }
        break;
      case kOscEscape:
        if (b == '\\') {
          state = kText;
        } else if (b != 0x1B) {
          state = kOsc;
        }
        break;
      case kSkipOne:
        state = kText;
        break;
    }
  }
  return NormalizeTerminalLineEnds(kept);
}

namespace {

// Length of the well-formed UTF-8 sequence at position i, or 0 when it is ill-formed or cut off.
size_t WellFormedLength(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t b = at(i);
  if (b < 0x80) return 1;
  size_t n;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
  }
  return n;
}

}  // namespace

std::string TerminalValidUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t n = WellFormedLength(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

size_t TerminalUtf8SafeCut(std::string_view bytes, size_t cut) {
  if (cut >= bytes.size() || cut == 0) return cut;
  // Walk back over at most three continuation bytes to the lead byte of the character at the cut.
  size_t lead = cut;
  int back = 0;
  while (lead > 0 && back < 3 && (static_cast<uint8_t>(bytes[lead]) & 0xC0) == 0x80) {
    --lead;
    ++back;
  }
  if (back == 0) return cut;  // the cut already falls before a non-continuation byte
  size_t n = WellFormedLength(bytes, lead);
  // Only a character that the bytes hold whole and that straddles the cut is kept together.
  if (n > 0 && lead + n > cut && lead > 0) return lead;
  return cut;
}

}  // namespace helvane
