#include "runtime/Utf8Text.h"

TUtf8Sequence DecodeUtf8At(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  TUtf8Sequence s;
  if (lead < 0x80) {
    s.Length = 1;
    s.WellFormed = true;
    s.CodePoint = lead;
    return s;
  }
  size_t need;
  uint32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;  // overlong below
    if (lead == 0xED) hi = 0x9F;  // surrogates above
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;  // overlong below
    if (lead == 0xF4) hi = 0x8F;  // beyond U+10FFFF above
  } else {
    s.Length = 1;
    return s;
  }
  for (size_t k = 1; k < need; ++k) {
    if (i + k >= text.size()) {
      s.Length = k;
      s.Truncated = true;
      return s;
    }
    const unsigned char c = byte(i + k);
    const bool ok = (k == 1) ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!ok) {
      s.Length = k;
      return s;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  s.Length = need;
  s.WellFormed = true;
  s.CodePoint = cp;
  return s;
}

void AppendUtf8CodePoint(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string RepairUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const TUtf8Sequence s = DecodeUtf8At(text, i);
    if (s.WellFormed) {
      out.append(text.substr(i, s.Length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += s.Length;
  }
  return out;
}
