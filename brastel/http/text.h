// Byte-level text helpers shared by the server, the client and the configuration reader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brastel::http {

// The six ASCII white-space bytes: space, tab, LF, VT, FF, CR. Bytes of 0x80 and above never are.
inline bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A copy without white space at either end.
std::string trim(std::string_view text);

// ASCII lower-casing; other bytes are kept.
std::string to_lower(std::string_view text);

// Unsigned decimal by the prefix rule: leading white space, an optional sign, digits up to the
// first non-digit (the rest is ignored). A "-" negates modulo 2^64. Fails without digits or on
// overflow; the message never repeats the input.
std::uint64_t parse_u64_prefix(std::string_view text);

// Signed decimal by the same prefix rule, 64-bit range.
std::int64_t parse_i64_prefix(std::string_view text);

}  // namespace brastel::http
