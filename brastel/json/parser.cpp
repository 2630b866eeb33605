#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <stdexcept>

#include "brastel/json/json.h"

namespace brastel::json {
namespace detail {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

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

void Parser::fail(const std::string& reason) const {
  throw std::runtime_error("JSON parse error at byte " + std::to_string(pos_) + ": " + reason);
}

void Parser::skip_ws() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
    ++pos_;
  }
}

Value Parser::parse() {
  skip_ws();
  Value value = parse_value(0);
  skip_ws();
  if (pos_ != text_.size()) fail("Trailing characters");
  return value;
}

Value Parser::parse_value(std::size_t depth) {
  if (pos_ >= text_.size()) fail("Unexpected end of input");
  const char c = text_[pos_];
  switch (c) {
    case '{': return parse_object(depth + 1);
    case '[': return parse_array(depth + 1);
    case '"': return Value(parse_string());
    case 't': parse_literal("true"); return Value(true);
    case 'f': parse_literal("false"); return Value(false);
    case 'n': parse_literal("null"); return Value();
    default:
      if (c == '-' || is_digit(c)) return parse_number();
      fail("Unexpected character");
  }
}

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
  if (pos_ < text_.size() && text_[pos_] == ']') {
    ++pos_;
    return Value(std::move(items));
  }
  while (true) {
    skip_ws();
    items.push_back(parse_value(depth));
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return Value(std::move(items));
    }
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
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    fail("Truncated Unicode escape");
  }
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(text_[pos_]);
    ++pos_;
    if (digit < 0) fail("Invalid Unicode escape");
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return value;
}

std::string Parser::parse_string() {
  ++pos_;  // opening quote
  std::string out;
  while (true) {
    // Copy the run of bytes that need no attention in one go.
    std::uint64_t run = pos_;
    while (run < text_.size()) {
      const unsigned char c = static_cast<unsigned char>(text_[run]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++run;
    }
    out.append(text_.data() + pos_, run - pos_);
    pos_ = run;
    if (pos_ >= text_.size()) fail("Unterminated string");
    const unsigned char c = static_cast<unsigned char>(text_[pos_]);
    ++pos_;
    if (c == '"') return out;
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
  // strtod needs a terminated copy of exactly the delimited bytes.
  const std::string digits(text_.substr(start, pos_ - start));
  char* end = nullptr;
  const double number = std::strtod(digits.c_str(), &end);
  if (end != digits.c_str() + digits.size() || std::isinf(number)) fail("Invalid number");
  return Value(number);
}

}  // namespace detail

Value parse(std::string_view text) { return detail::Parser(text).parse(); }

}  // namespace brastel::json
