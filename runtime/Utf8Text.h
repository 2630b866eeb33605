// UTF-8 decoding for every program of the runtime: one reading of what is well-formed, and one
// repair that puts U+FFFD in place of what is not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// What starts at one position of a text.
struct TUtf8Sequence {
  // Bytes taken: the whole character, or the maximal ill-formed subpart that one U+FFFD replaces.
  size_t Length = 0;
  bool WellFormed = false;
  // The subpart is the start of a character that the end of the text cut off.
  bool Truncated = false;
  // The character's code point; U+FFFD for an ill-formed subpart.
  uint32_t CodePoint = 0xFFFD;
};

// Decodes the sequence at text[i] (i < text.size()). Overlong forms, surrogates and values beyond
// U+10FFFF are ill-formed, as is a continuation byte without a lead byte.
TUtf8Sequence DecodeUtf8At(std::string_view text, size_t i);

// Appends the code point (at most U+10FFFF) in UTF-8. A surrogate code point takes the three-byte
// form like any other below U+10000; callers that must write well-formed UTF-8 leave them out.
void AppendUtf8CodePoint(std::string& out, uint32_t cp);

// Replaces every ill-formed UTF-8 sequence by U+FFFD, one per maximal ill-formed subpart (so a
// character cut short is one replacement, whatever number of its bytes are present).
std::string RepairUtf8(std::string_view text);
