/*
 * Trims, lower-cases and parses decimal text byte by byte, ASCII only. The two number parsers
 * share one digit reader, which stops at the first non-digit and checks each step against a limit
 * the caller gives.
 */
#include "brastel/http/text.h"

#include <limits>
#include <stdexcept>

namespace brastel::http {

std::string trim(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

std::string to_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

// Reads blanks, a sign and the digits; returns the magnitude and whether a "-" was seen.
std::uint64_t read_magnitude(std::string_view text, bool& negative, std::uint64_t limit) {
  std::size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const std::size_t first_digit = i;
  std::uint64_t value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
    // Throws before value * 10 + digit would pass the limit, and the floor division makes the test
    // exact. With limit 2^63 - 1, value 922337203685477580 still takes a 7 but throws on an 8.
    if (value > (limit - digit) / 10) throw std::out_of_range("Number out of range");
    value = value * 10 + digit;
    ++i;
  }
  // Also reached for an empty or blank string, or for a sign with nothing after it.
  if (i == first_digit) throw std::invalid_argument("Invalid number: no digits");
  return value;
}

}  // namespace

std::uint64_t parse_u64_prefix(std::string_view text) {
  bool negative = false;
  const std::uint64_t value = read_magnitude(text, negative, std::numeric_limits<std::uint64_t>::max());
  return negative ? 0 - value : value;
}

std::int64_t parse_i64_prefix(std::string_view text) {
  bool negative = false;
  // The magnitude of the most negative value is one more than the largest positive one.
  const std::uint64_t max_positive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t value = 0;
  std::size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  // Only peeks at the sign to choose the limit; read_magnitude scans the blanks and the sign again
  // itself.
  const bool minus = i < text.size() && text[i] == '-';
  value = read_magnitude(text, negative, minus ? max_positive + 1 : max_positive);
  // Only a "-" with magnitude 2^63 comes back as the minimum, because negating that magnitude as
  // an int64 would overflow.
  if (negative) return value == max_positive + 1 ? std::numeric_limits<std::int64_t>::min()
                                                  : -static_cast<std::int64_t>(value);
  return static_cast<std::int64_t>(value);
}

}  // namespace brastel::http
