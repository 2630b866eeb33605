/*
 * Turns raw terminal bytes into plain text for tool replies and finds cut points that do not split
 * UTF-8 characters. TerminalOutputForMcpText drops escape sequences and control bytes with a small
 * state machine, then passes what it kept to NormalizeTerminalLineEnds. TerminalUtf8SafeCut stands
 * alone and works on byte offsets.
 */
#include "helvane/terminal/TerminalText.h"

#include <cstdint>

#include "runtime/Utf8Text.h"

namespace helvane {

std::string NormalizeTerminalLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Example: "a\r\nb\rc" becomes "a\nb\nc": a CR becomes LF and swallows the LF right after it.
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
  // The state starts as kText on every call, so nothing carries over from a previous chunk.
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
          // Any other byte after ESC is taken as a two-byte sequence and dropped with the ESC.
          state = kText;
        }
        break;
      case kCsi:
        // Parameter and intermediate bytes are dropped until a final byte in 0x40..0x7E ends the
        // sequence.
        if (b >= 0x40 && b <= 0x7E) state = kText;
        break;
      case kOsc:
        // An OSC string ends at BEL or at ESC followed by a backslash.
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

size_t TerminalUtf8SafeCut(std::string_view bytes, size_t cut) {
  // A cut of 0, or one at or past the end, needs no adjustment.
  if (cut >= bytes.size() || cut == 0) return cut;
  // Walk back over at most three continuation bytes to the lead byte of the character at the cut.
  size_t lead = cut;
  int back = 0;
  // Example: a 3-byte character at offsets 63..65 and cut 64: bytes[64] is a continuation byte,
  // lead steps back to 63, the character ends at 66 which is past the cut, so 63 is returned.
  while (lead > 0 && back < 3 && (static_cast<uint8_t>(bytes[lead]) & 0xC0) == 0x80) {
    --lead;
    ++back;
  }
  if (back == 0) return cut;  // the cut already falls before a non-continuation byte
  const TUtf8Sequence s = DecodeUtf8At(bytes, lead);
  // Ill-formed bytes, or a character ending at or before the cut, leave the cut where it is.
  if ((!s.WellFormed && !s.Truncated) || lead + s.Length <= cut) return cut;
  if (lead > 0) return lead;
  // With the character starting at offset 0, stepping back would return 0 and stall reads, so the
  // whole character, or the part present, is returned.
  return s.Length;  // the whole first character, or as much of it as there is
}

}  // namespace helvane
