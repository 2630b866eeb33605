/*
 * Turns JSON text into a Value by recursive descent, with one read position in pos_ that every
 * step advances and that each failure reports. parse_value dispatches on the first byte to the
 * container, string, literal and number readers, and containers call back into it one level
 * deeper. As values are built, charge adds an estimate of their heap to used_: arrays as their
 * block grows, objects per member, and long strings once for their reserved block. A Parser holds
 * no reset, so each instance reads its text once through parse(). Numbers take an exact fast path
 * and fall back to strtod.
 */
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "brastel/json/json.h"
#include "brastel/json/utf8.h"

namespace brastel::json {
namespace detail {

namespace {

// Estimates of the heap behind a value, for the parse budget: what the allocator adds to each
// block, a member of an object (a tree node holding the key and the value), and the longest
// string kept inside the string object itself.
constexpr std::uint64_t kAllocationOverhead = 16;
// An object member is estimated as a tree node of four pointer-sized words plus the key/value pair
// and the allocator's overhead; it is charged even when the key repeats.
constexpr std::uint64_t kMemberBytes = 4 * sizeof(void*) + sizeof(std::pair<const std::string, Value>) + kAllocationOverhead;
// Strings of at most this many written bytes are neither charged nor reserved, as their text is
// counted as kept inside the string object.
constexpr std::uint64_t kInlineStringBytes = 15;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each entry's index is its exponent; all are exact doubles, which is why the fast path stops at
// ten to the 22nd.
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Converts a number already checked against the grammar when that can be done exactly with one
// rounding: at most 2^53 as the digits' integer and a power of ten up to 1e22, both exact doubles,
// so one multiplication or division rounds once and gives what strtod gives. Embedding values
// (a handful of digits each) all take this path; anything else returns false for strtod.
bool exact_decimal(std::string_view number, double& out) {
  // Example: "-12.50e1" gives mantissa 1250 with exponent -2 from the fraction, then -1 after
  // "e1"; 1250 / 10 is 125, returned as -125.
  std::size_t i = 0;
  const bool negative = number[0] == '-';
  if (negative) ++i;
  std::uint64_t mantissa = 0;
  int digits = 0;
  int exponent = 0;
  for (; i < number.size() && is_digit(number[i]); ++i) {
    // Leading zeros do not count towards the 19 digits, so "000012" has two significant digits.
    if (mantissa != 0 || number[i] != '0') {
      // Nineteen decimal digits always fit in 64 bits; a twentieth could overflow.
      if (++digits > 19) return false;
      mantissa = mantissa * 10 + static_cast<std::uint64_t>(number[i] - '0');
    }
  }
  if (i < number.size() && number[i] == '.') {
    for (++i; i < number.size() && is_digit(number[i]); ++i) {
      --exponent;
      if (mantissa != 0 || number[i] != '0') {
        if (++digits > 19) return false;
        mantissa = mantissa * 10 + static_cast<std::uint64_t>(number[i] - '0');
      }
    }
  }
  // The text is already grammar-checked, so anything left here is the exponent; this skips the 'e'
  // or 'E'.
  if (i < number.size()) {  // exponent part
    ++i;
    bool exponent_negative = false;
    if (number[i] == '+' || number[i] == '-') exponent_negative = number[i++] == '-';
    int value = 0;
    for (; i < number.size(); ++i) {
      // Stops before the int can overflow on a long exponent; such exponents lie far outside ±22
      // anyway, so strtod takes them.
      if (value > 1000) return false;
      value = value * 10 + (number[i] - '0');
    }
    exponent += exponent_negative ? -value : value;
  }
  // 2^53 itself is still exact; any larger integer may not be.
  if (mantissa > (std::uint64_t{1} << 53)) return false;
  double result = static_cast<double>(mantissa);
  // A zero mantissa is exact for any exponent, so "0e999" gives 0 and "-0" gives negative zero.
  if (mantissa != 0) {
    if (exponent < -22 || exponent > 22) return false;
    // Dividing by an exact power keeps the single rounding, whereas multiplying by 1e-k would use
    // an inexact factor.
    result = exponent < 0 ? result / kExactPowersOfTen[-exponent] : result * kExactPowersOfTen[exponent];
  }
  out = negative ? -result : result;
  return true;
}

}  // namespace

// Example: U+00E9 gives 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9. Surrogates are not
// checked here; parse_string rejects them before calling.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp <= 0x7F) {
    out.push_back(static_cast<char>(cp));
  } else if (cp <= 0x7FF) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp <= 0xFFFF) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    throw std::runtime_error("Invalid Unicode code point");
  }
}

// Callers set pos_ first when the failing byte lies elsewhere, so the offset names that byte.
void Parser::fail(const std::string& reason) const {
  throw std::runtime_error("JSON parse error at byte " + std::to_string(pos_) + ": " + reason);
}

void Parser::charge(std::uint64_t bytes) {
  // Comparing against the remainder avoids overflowing used_ + bytes; used_ never exceeds budget_.
  if (bytes > budget_ - used_) fail("Too many values for the body size");
  used_ += bytes;
}

void Parser::skip_ws() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    // Only the four JSON whitespace bytes are skipped; any other byte ends the run.
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
    ++pos_;
  }
}

Value Parser::parse() {
  skip_ws();
  Value value = parse_value(0);
  skip_ws();
  // Anything but whitespace after the first value fails, so "1 2" is rejected.
  if (pos_ != text_.size()) fail("Trailing characters");
  return value;
}

Value Parser::parse_value(std::size_t depth) {
  if (pos_ >= text_.size()) fail("Unexpected end of input");
  const char c = text_[pos_];
  switch (c) {
    // Depth counts only containers: the outermost array or object is depth 1, so 512 nested levels
    // pass and the 513th fails.
    case '{': return parse_object(depth + 1);
    case '[': return parse_array(depth + 1);
    case '"': return Value(parse_string());
    case 't': parse_literal("true"); return Value(true);
    case 'f': parse_literal("false"); return Value(false);
    case 'n': parse_literal("null"); return Value();
    default:
      if (c == '-' || is_digit(c)) return parse_number();
      // fail never returns, so no value is needed after it.
      fail("Unexpected character");
  }
}

// Only the first byte was matched by the dispatch; "nul" fails with "Expected null" at the first
// byte that differs or at the end.
void Parser::parse_literal(std::string_view literal) {
  for (char expected : literal) {
    if (pos_ >= text_.size() || text_[pos_] != expected) fail("Expected " + std::string(literal));
    ++pos_;
  }
}

Value Parser::parse_array(std::size_t depth) {
  if (depth > kMaxDepth) fail("Nesting too deep");
  ++pos_;  // '['
  Array items;
  skip_ws();
  // An empty array charges nothing, as its vector holds no block.
  if (pos_ < text_.size() && text_[pos_] == ']') {
    ++pos_;
    return Value(std::move(items));
  }
  while (true) {
    skip_ws();
    // The item is parsed before its slot is charged, so nested values are counted first.
    Value item = parse_value(depth);
    // Capacity is doubled by hand through reserve, so the charged size matches the block that
    // exists instead of the library's own growth. Example: adding a third item moves capacity from
    // 2 to 4, charging 4 Values plus overhead, then returning the 2-Value block.
    if (items.size() == items.capacity()) {
      // While the array grows its old and new blocks both exist; then the old one goes.
      const std::size_t old_capacity = items.capacity();
      const std::size_t grown = old_capacity == 0 ? 1 : 2 * old_capacity;
      charge(grown * sizeof(Value) + kAllocationOverhead);
      items.reserve(grown);
      if (old_capacity != 0) used_ -= old_capacity * sizeof(Value) + kAllocationOverhead;
    }
    items.push_back(std::move(item));
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return Value(std::move(items));
    }
    // After a comma the loop expects a value, so "[1,]" fails with "Unexpected character" at the
    // ']'.
    if (pos_ >= text_.size() || text_[pos_] != ',') fail("Expected ','");
    ++pos_;
  }
}

Value Parser::parse_object(std::size_t depth) {
  if (depth > kMaxDepth) fail("Nesting too deep");
  ++pos_;  // '{'
  Object members;
  skip_ws();
  if (pos_ < text_.size() && text_[pos_] == '}') {
    ++pos_;
    return Value(std::move(members));
  }
  while (true) {
    skip_ws();
    if (pos_ >= text_.size() || text_[pos_] != '"') fail("Expected object key");
    std::string key = parse_string();
    skip_ws();
    if (pos_ >= text_.size() || text_[pos_] != ':') fail("Expected ':'");
    ++pos_;
    skip_ws();
    charge(kMemberBytes);
    // A repeated key keeps the last value, though each occurrence was charged.
    members.insert_or_assign(std::move(key), parse_value(depth));
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return Value(std::move(members));
    }
    if (pos_ >= text_.size() || text_[pos_] != ',') fail("Expected ','");
    ++pos_;
  }
}

unsigned Parser::read_hex4() {
  // A short escape moves pos_ to the end, so the error points there.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    fail("Truncated Unicode escape");
  }
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(text_[pos_]);
    ++pos_;
    // pos_ is already past the bad digit when this fails.
    if (digit < 0) fail("Invalid Unicode escape");
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return value;
}

std::string Parser::parse_string() {
  ++pos_;  // opening quote
  std::string out;
  // The string's bytes as written bound its decoded length: reserve them once, so that a long
  // string takes about its own length (and is counted so) instead of growing by doubling.
  std::uint64_t end = pos_;
  while (end < text_.size() && text_[end] != '"') end += text_[end] == '\\' ? 2 : 1;
  // Example: for the content a\"b the scan steps 1, 2, 1 and stops at the closing quote, so 4
  // bytes are reserved. Decoding never lengthens text: an escape of 6 bytes yields at most 3 and a
  // surrogate pair of 12 yields 4. min covers a final backslash stepping past the end.
  const std::uint64_t written = std::min<std::uint64_t>(end, text_.size()) - pos_;
  if (written > kInlineStringBytes) {
    charge(written + 1 + kAllocationOverhead);
    out.reserve(static_cast<std::size_t>(written));
  }
  while (true) {
    // Copy the run of bytes that need no attention in one go; a byte of 0x80 or above must start
    // a well-formed UTF-8 sequence, which is taken whole.
    std::uint64_t run = pos_;
    while (run < text_.size()) {
      const unsigned char c = static_cast<unsigned char>(text_[run]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      if (c < 0x80) {
        ++run;
        continue;
      }
      // The whole sequence is checked and copied, so a character never straddles a run.
      const std::size_t length = utf8_sequence_length(text_, static_cast<std::size_t>(run));
      if (length == 0) {
        // The error points at the first byte of the ill-formed sequence.
        pos_ = run;
        fail("Invalid UTF-8 in string");
      }
      run += length;
    }
    out.append(text_.data() + pos_, run - pos_);
    pos_ = run;
    if (pos_ >= text_.size()) fail("Unterminated string");
    const unsigned char c = static_cast<unsigned char>(text_[pos_]);
    ++pos_;
    if (c == '"') return out;
    // Raw bytes below 0x20 must be escaped in JSON, so they fail here.
    if (c < 0x20) fail("Control character in string");
    // Backslash.
    if (pos_ >= text_.size()) fail("Truncated escape");
    const char e = text_[pos_];
    ++pos_;
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        std::uint32_t cp = read_hex4();
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (text_.size() - pos_ < 2 || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            fail("Expected low surrogate");
          }
          pos_ += 2;
          const std::uint32_t low = read_hex4();
          if (low < 0xDC00 || low > 0xDFFF) fail("Invalid low surrogate");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          // A low surrogate without a high one before it is rejected, so append_utf8 only ever
          // gets scalar values up to U+10FFFF.
          fail("Unexpected low surrogate");
        }
        append_utf8(out, cp);
        break;
      }
      default: fail("Invalid escape");
    }
  }
}

Value Parser::parse_number() {
  const std::uint64_t start = pos_;
  if (text_[pos_] == '-') {
    ++pos_;
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) fail("Invalid number");
  }
  // Safe to read: parse_value saw a digit here, or the minus branch checked one. After a leading
  // '0' no digits are read, so "01" leaves "1" to fail as trailing text or a missing ','.
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) fail("Invalid fraction");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) fail("Invalid exponent");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  double fast = 0;
  // The same delimited bytes go to both paths, so they agree on what the number is.
  if (exact_decimal(text_.substr(start, pos_ - start), fast)) return Value(fast);
  // strtod needs a terminated copy of exactly the delimited bytes.
  const std::string digits(text_.substr(start, pos_ - start));
  char* end = nullptr;
  const double number = std::strtod(digits.c_str(), &end);
  // Overflow such as 1e400 becomes infinity and fails; underflow to zero or a subnormal is
  // accepted.
  if (end != digits.c_str() + digits.size() || std::isinf(number)) fail("Invalid number");
  return Value(number);
}

}  // namespace detail

Value parse(std::string_view text) { return detail::Parser(text).parse(); }

Value parse_request_body(std::string_view text) {
  // Example: a 1000-byte body may build values estimated at up to 6000 + 1048576 bytes.
  const std::uint64_t budget = 6 * static_cast<std::uint64_t>(text.size()) + (std::uint64_t{1} << 20);
  return detail::Parser(text, budget).parse();
}

}  // namespace brastel::json
