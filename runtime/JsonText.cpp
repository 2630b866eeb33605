#include "runtime/JsonText.h"

#include <sys/random.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

// Binary values are never built otherwise; this subtype marks one that holds a raw number's digits.
constexpr std::uint64_t kRawNumberSubtype = 0x4E;

// Whether text[i] starts the generalized UTF-8 form of a UTF-16 surrogate (ED A0..BF 80..BF), and
// whether that surrogate is a high (leading) one.
bool IsEncodedSurrogate(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  return i + 2 < text.size() && byte(i) == 0xED && byte(i + 1) >= 0xA0 && byte(i + 2) >= 0x80 && byte(i + 2) <= 0xBF;
}

bool IsEncodedHighSurrogate(std::string_view text, size_t i) {
  return IsEncodedSurrogate(text, i) && static_cast<unsigned char>(text[i + 1]) < 0xB0;
}

// Appends the UTF-8 sequence starting at text[i], or U+FFFD in place of an invalid one, and
// returns where the next sequence starts.
size_t AppendUtf8Sequence(std::string& out, std::string_view text, size_t i) {
  const TUtf8Sequence s = DecodeUtf8At(text, i);
  if (!s.WellFormed) {
    out += "\xEF\xBF\xBD";
    return i + s.Length;
  }
  out.append(text.substr(i, s.Length));
  return i + s.Length;
}

void AppendQuoted(std::string& out, std::string_view text, TJsonSurrogates surrogates) {
  static const char kHex[] = "0123456789ABCDEF";
  static const char kLowerHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      if (surrogates == TJsonSurrogates::Escape && IsEncodedSurrogate(text, i)) {
        if (IsEncodedHighSurrogate(text, i) && IsEncodedSurrogate(text, i + 3) && !IsEncodedHighSurrogate(text, i + 3)) {
          // A high surrogate right before a low one never comes from the parser (an escaped pair is
          // read as one character): repair both instead of inventing a pair the text never held.
          for (const size_t end = i + 6; i < end;) i = AppendUtf8Sequence(out, text, i);
          continue;
        }
        // A lone surrogate kept by the parser: write the escape it was read from.
        const unsigned unit = 0xD000u | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
                              (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += kLowerHex[(unit >> shift) & 15];
        i += 3;
        continue;
      }
      i = AppendUtf8Sequence(out, text, i);
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

void AppendDouble(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  out.append(text);
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void AppendValue(std::string& out, const TJson& value, TJsonSurrogates surrogates) {
  switch (value.type()) {
    case TJson::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += "{ ";
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        AppendQuoted(out, it.key(), surrogates);
        out += " : ";
        AppendValue(out, it.value(), surrogates);
      }
      out += " }";
      return;
    }
    case TJson::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ", ";
        first = false;
        AppendValue(out, element, surrogates);
      }
      out += ']';
      return;
    }
    case TJson::value_t::string:
      AppendQuoted(out, value.get_ref<const std::string&>(), surrogates);
      return;
    case TJson::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case TJson::value_t::number_integer:
      out += std::to_string(value.get<int64_t>());
      return;
    case TJson::value_t::number_unsigned:
      out += std::to_string(value.get<uint64_t>());
      return;
    case TJson::value_t::number_float:
      AppendDouble(out, value.get<double>());
      return;
    case TJson::value_t::binary:
      if (IsJsonRawNumber(value)) {
        const auto& digits = value.get_binary();
        out.append(digits.begin(), digits.end());
        return;
      }
      out += "null";  // never built otherwise; write as null rather than fail
      return;
    case TJson::value_t::null:
    case TJson::value_t::discarded:
      out += "null";
      return;
  }
}

std::string PositionText(std::string_view text, size_t byte) {
  // `byte` is the 1-based count of bytes read when the error was found.
  size_t line = 1, column = 1;
  const size_t end = std::min(byte > 0 ? byte - 1 : 0, text.size());
  for (size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Nesting is limited so that copying, writing and freeing a document never recurse deep enough to
// overflow a thread's stack (a body of a few kilobytes of "[" would otherwise end the process).
constexpr int kMaxNesting = 512;

// SipHash-1-3 of the text under a key drawn once per process: a request cannot choose member names
// that all land on one slot of the member index (fixed-seed string hashes have known collisions).
uint64_t KeyedHash(std::string_view text) {
  static const std::array<uint64_t, 2> kKey = [] {
    std::array<uint64_t, 2> key{};
    if (::getrandom(key.data(), sizeof key, 0) != static_cast<ssize_t>(sizeof key)) {
      std::random_device device;
      for (uint64_t& k : key) k = (uint64_t{device()} << 32) ^ device();
    }
    return key;
  }();
  const auto rotl = [](uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  uint64_t v0 = kKey[0] ^ 0x736f6d6570736575ULL, v1 = kKey[1] ^ 0x646f72616e646f6dULL;
  uint64_t v2 = kKey[0] ^ 0x6c7967656e657261ULL, v3 = kKey[1] ^ 0x7465646279746573ULL;
  const auto sipRound = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  const size_t n = text.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t m = 0;
    for (int k = 7; k >= 0; --k) m = (m << 8) | bytes[i + static_cast<size_t>(k)];
    v3 ^= m;
    sipRound();
    v0 ^= m;
  }
  uint64_t last = uint64_t{n & 0xFF} << 56;
  for (size_t k = 0; i + k < n; ++k) last |= uint64_t{bytes[i + k]} << (8 * k);
  v3 ^= last;
  sipRound();
  v0 ^= last;
  v2 ^= 0xFF;
  sipRound();
  sipRound();
  sipRound();
  return v0 ^ v1 ^ v2 ^ v3;
}

// Finds a member of an object being parsed by its name without comparing it to every earlier one:
// a small object is searched in place, a larger one through an open-addressing table of member
// positions, so a wide object parses in linear time. Each slot keeps 32 bits of the name's hash
// beside the position, so probing and growing rarely touch the names themselves.
class TMemberIndex {
 public:
  using TMembers = TJson::object_t;

  // The position of the member with that name, or -1; then the caller appends the member at once
  // and calls Added.
  ptrdiff_t Find(const TMembers& members, const std::string& name) {
    if (members.size() <= kScanLimit) {
      for (size_t i = 0; i < members.size(); ++i)
        if (NameAt(members, i) == name) return static_cast<ptrdiff_t>(i);
      return -1;
    }
    if (slots_.empty()) {
      Grow(64);
      for (size_t i = 0; i < members.size(); ++i) Place(Slot(Tag(NameAt(members, i)), i));
    }
    const uint32_t tag = Tag(name);
    const size_t mask = slots_.size() - 1;
    for (size_t s = tag & mask;; s = (s + 1) & mask) {
      if (slots_[s] == 0) {
        pending_ = s;
        pendingTag_ = tag;
        return -1;
      }
      if (static_cast<uint32_t>(slots_[s] >> 32) == tag) {
        const size_t i = static_cast<size_t>(slots_[s] & 0xFFFFFFFFu) - 1;
        if (NameAt(members, i) == name) return static_cast<ptrdiff_t>(i);
      }
    }
  }

  // Records the member just appended after Find gave -1.
  void Added(const TMembers& members) {
    if (slots_.empty()) return;  // still searched in place
    slots_[pending_] = Slot(pendingTag_, members.size() - 1);
    if (2 * members.size() > slots_.size()) Grow(4 * slots_.size());
  }

 private:
  static constexpr size_t kScanLimit = 16;

  // ordered_map's operator[] takes a name, so positions go through iterators.
  static const std::string& NameAt(const TMembers& members, size_t i) {
    return (members.begin() + static_cast<ptrdiff_t>(i))->first;
  }
  static uint32_t Tag(const std::string& name) {
    const uint64_t h = KeyedHash(name);
    return static_cast<uint32_t>(h ^ (h >> 32));
  }
  // An object of 2^32 members would need a text of tens of gigabytes, beyond any body limit.
  static uint64_t Slot(uint32_t tag, size_t position) { return (uint64_t{tag} << 32) | (position + 1); }

  void Place(uint64_t slot) {
    const size_t mask = slots_.size() - 1;
    size_t s = static_cast<uint32_t>(slot >> 32) & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = slot;
  }

  void Grow(size_t size) {
    std::vector<uint64_t> old(size, 0);
    old.swap(slots_);
    for (uint64_t slot : old)
      if (slot != 0) Place(slot);
  }

  std::vector<uint64_t> slots_;  // hash tag << 32 | (member position + 1); 0 marks a free slot
  size_t pending_ = 0;           // the free slot that Find left for the member about to be added
  uint32_t pendingTag_ = 0;
};

// A recursive-descent reader of one JSON text. It refuses a bracket that opens a level beyond
// kMaxNesting before descending into it, so its own recursion is never deeper than that either.
class TJsonReader {
 public:
  explicit TJsonReader(std::string_view text) : text_(text) {}

  TJson ReadDocument() {
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;  // a byte order mark is skipped
    SkipBlanks();
    TJson value = ReadValue();
    SkipBlanks();
    if (pos_ != text_.size()) {
      // Name the first wrong character of what follows ("{} trailing": the "a"); when that is a
      // whole value of its own, name where it starts.
      const size_t extra = pos_;
      ReadValue();
      Fail(extra);
    }
    return value;
  }

 private:
  // The error names the character at `at` (just past the end for a text that ends too early).
  [[noreturn]] void Fail(size_t at) const { throw EJsonParse("syntax error at " + PositionText(text_, at + 1)); }

  char Peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  // Steps past the bracket that opens an object or array (pos_ is at it), or past the one that
  // closes it.
  void Enter() {
    if (++depth_ > kMaxNesting)
      throw EJsonParse("nesting deeper than " + std::to_string(kMaxNesting) + " levels at " + PositionText(text_, pos_ + 1));
    ++pos_;
  }
  void Leave() {
    --depth_;
    ++pos_;
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  void SkipBlanks() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  TJson ReadValue() {
    switch (Peek()) {
      case '{': return ReadObject();
      case '[': return ReadArray();
      case '"': {
        std::string text;
        ReadString(text);
        return TJson(std::move(text));
      }
      case 't': ReadWord("true"); return TJson(true);
      case 'f': ReadWord("false"); return TJson(false);
      case 'n': ReadWord("null"); return TJson(nullptr);
      default:
        if (Peek() == '-' || IsDigit(Peek())) return ReadNumber();
        Fail(pos_);
    }
  }

  void ReadWord(std::string_view word) {
    for (char c : word) {
      if (Peek() != c) Fail(pos_);
      ++pos_;
    }
  }

  TJson ReadObject() {
    Enter();  // {
    TJson object = TJson::object();
    auto& members = object.get_ref<TJson::object_t&>();
    TMemberIndex index;
    SkipBlanks();
    if (Peek() == '}') {
      Leave();
      return object;
    }
    for (;;) {
      SkipBlanks();
      if (Peek() != '"') Fail(pos_);
      std::string name;
      ReadString(name);
      SkipBlanks();
      if (Peek() != ':') Fail(pos_);
      ++pos_;
      SkipBlanks();
      TJson value = ReadValue();
      const ptrdiff_t earlier = index.Find(members, name);
      if (earlier >= 0) {
        (members.begin() + earlier)->second = std::move(value);
      } else {
        members.emplace_back(std::move(name), std::move(value));
        index.Added(members);
      }
      SkipBlanks();
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (Peek() != '}') Fail(pos_);
      Leave();
      return object;
    }
  }

  TJson ReadArray() {
    Enter();  // [
    TJson array = TJson::array();
    auto& elements = array.get_ref<TJson::array_t&>();
    SkipBlanks();
    if (Peek() == ']') {
      Leave();
      return array;
    }
    for (;;) {
      SkipBlanks();
      elements.push_back(ReadValue());
      SkipBlanks();
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (Peek() != ']') Fail(pos_);
      Leave();
      return array;
    }
  }

  // Reads the four hexadecimal digits after "\u"; pos_ is at the "u" and ends past the digits.
  unsigned ReadHex4() {
    ++pos_;
    unsigned value = 0;
    for (int k = 0; k < 4; ++k, ++pos_) {
      const char c = Peek();
      unsigned digit;
      if (c >= '0' && c <= '9')
        digit = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        digit = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        digit = static_cast<unsigned>(c - 'A' + 10);
      else
        Fail(pos_);
      value = value * 16 + digit;
    }
    return value;
  }

  // pos_ is at the "u" of "\u".
  void ReadUnicodeEscape(std::string& out) {
    unsigned unit = ReadHex4();
    if (unit >= 0xD800 && unit <= 0xDBFF && pos_ + 1 < text_.size() && text_[pos_] == '\\' && text_[pos_ + 1] == 'u') {
      const size_t next = pos_;
      pos_ += 1;
      const unsigned low = ReadHex4();
      if (low >= 0xDC00 && low <= 0xDFFF) {
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      } else {
        pos_ = next;  // the next escape stands on its own
      }
    }
    // A lone surrogate takes the three-byte form like any other code point below U+10000.
    AppendUtf8CodePoint(out, unit);
  }

  void ReadString(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      const size_t start = pos_;
      while (pos_ < text_.size()) {
        const unsigned char c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      out.append(text_.data() + start, pos_ - start);
      if (pos_ >= text_.size()) Fail(pos_);
      const unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return;
      }
      if (c < 0x20) Fail(pos_);
      if (c >= 0x80) {
        const TUtf8Sequence s = DecodeUtf8At(text_, pos_);
        if (!s.WellFormed) Fail(c >= 0xC2 && c <= 0xF4 ? pos_ + s.Length : pos_);
        out.append(text_.data() + pos_, s.Length);
        pos_ += s.Length;
        continue;
      }
      ++pos_;  // backslash
      switch (Peek()) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': ReadUnicodeEscape(out); continue;
        default: Fail(pos_);
      }
      ++pos_;
    }
  }

  TJson ReadNumber() {
    const size_t start = pos_;
    const bool negative = Peek() == '-';
    if (negative) ++pos_;
    if (Peek() == '0') {
      ++pos_;
    } else if (IsDigit(Peek())) {
      while (IsDigit(Peek())) ++pos_;
    } else {
      Fail(pos_);
    }
    bool integral = true;
    if (Peek() == '.') {
      ++pos_;
      integral = false;
      if (!IsDigit(Peek())) Fail(pos_);
      while (IsDigit(Peek())) ++pos_;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++pos_;
      integral = false;
      if (Peek() == '+' || Peek() == '-') ++pos_;
      if (!IsDigit(Peek())) Fail(pos_);
      while (IsDigit(Peek())) ++pos_;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    if (integral) {
      if (negative) {
        int64_t value = 0;
        if (std::from_chars(first, last, value).ec == std::errc()) return TJson(value);
      } else {
        uint64_t value = 0;
        if (std::from_chars(first, last, value).ec == std::errc()) return TJson(value);
      }
      return RawNumber(first, last);
    }
    double value = 0;
    if (std::from_chars(first, last, value).ec == std::errc()) return TJson(value);
    // Out of range: beyond the largest double it keeps its digits; below the smallest it is the
    // nearest double (zero), as a double-based peer reads it.
    const double nearest = std::strtod(std::string(first, last).c_str(), nullptr);
    if (std::isfinite(nearest)) return TJson(nearest);
    return RawNumber(first, last);
  }

  static TJson RawNumber(const char* first, const char* last) {
    return TJson::binary(std::vector<std::uint8_t>(first, last), kRawNumberSubtype);
  }

  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = 0;  // objects and arrays open at pos_
};

}  // namespace

std::string JsonToText(const TJson& value, TJsonSurrogates surrogates) {
  std::string out;
  AppendValue(out, value, surrogates);
  return out;
}

std::string JsonQuoteText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendQuoted(out, text, TJsonSurrogates::Replace);
  return out;
}

bool IsBlankJsonText(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

std::optional<TJson> ParseJsonText(std::string_view text) {
  if (IsBlankJsonText(text)) return std::nullopt;
  return TJsonReader(text).ReadDocument();
}

std::string JsonStringAsText(std::string_view value) {
  if (value.find('\xED') == std::string_view::npos) return std::string(value);
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size();) {
    if (IsEncodedSurrogate(value, i)) {
      out += "\xEF\xBF\xBD";
      i += 3;
    } else {
      out += value[i++];
    }
  }
  return out;
}

bool IsJsonRawNumber(const TJson& value) {
  if (!value.is_binary()) return false;
  const auto& bytes = value.get_binary();
  return bytes.has_subtype() && bytes.subtype() == kRawNumberSubtype;
}

std::string JsonRawNumberText(const TJson& value) {
  if (!IsJsonRawNumber(value)) return std::string();
  const auto& digits = value.get_binary();
  return std::string(digits.begin(), digits.end());
}
