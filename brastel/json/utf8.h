// UTF-8 well-formedness, for the parser's strict strings and for text from outside (the replies
// of the outside servers, SQLite's and the system's messages) that is put into a reply.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brastel::json {

// The length of the well-formed UTF-8 sequence that starts at `i` with a byte of 0x80 or above, or
// 0 when the bytes there are not one: a stray continuation byte, an overlong form, an encoded
// surrogate, a code point above U+10FFFF or a sequence cut short.
inline std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  // The range the second byte must lie in; later bytes are any continuation byte.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // shorter forms are overlong
    if (lead == 0xED) high = 0x9F;  // U+D800 to U+DFFF are surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  if (text.size() - i < length) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

// Text from outside made fit for a reply: at most the first `max_bytes` bytes of `text` are taken,
// ending before a character that the limit would split, and every byte that is not part of a
// well-formed character becomes U+FFFD. Well-formed text within the limit comes back unchanged.
std::string valid_utf8(std::string_view text, std::size_t max_bytes = std::string_view::npos);

}  // namespace brastel::json
