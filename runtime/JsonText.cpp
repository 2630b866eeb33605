#include "runtime/JsonText.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace {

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

void AppendQuoted(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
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

void AppendValue(std::string& out, const TJson& value) {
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
        AppendQuoted(out, it.key());
        out += " : ";
        AppendValue(out, it.value());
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
        AppendValue(out, element);
      }
      out += ']';
      return;
    }
    case TJson::value_t::string:
      AppendQuoted(out, value.get_ref<const std::string&>());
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
    case TJson::value_t::binary:  // never built by this system; write as null rather than fail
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

// Raises EJsonParse at the first bracket that opens a level beyond the limit. Brackets inside
// strings do not count; a text that is not JSON at all is left to the parser.
void CheckNesting(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting)
        throw EJsonParse("nesting deeper than " + std::to_string(kMaxNesting) + " levels at " + PositionText(text, i + 1));
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
}

}  // namespace

std::string JsonToText(const TJson& value) {
  std::string out;
  AppendValue(out, value);
  return out;
}

std::string JsonQuoteText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendQuoted(out, text);
  return out;
}

bool IsBlankJsonText(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

std::optional<TJson> ParseJsonText(std::string_view text) {
  if (IsBlankJsonText(text)) return std::nullopt;
  CheckNesting(text);
  try {
    return TJson::parse(text.begin(), text.end());
  } catch (const TJson::parse_error& e) {
    throw EJsonParse("syntax error at " + PositionText(text, e.byte));
  } catch (const TJson::exception&) {
    // Numbers beyond the range of a double are the only other failure of the parser.
    throw EJsonParse("number out of range");
  }
}
