/*
 * Writes a Value as compact JSON with no whitespace, recursing through arrays and objects. Members
 * are written in the map's key order, so equal values give equal text. Strings are escaped only
 * for quote, backslash and bytes below 0x20; bytes of 0x80 and above pass through unchanged, so
 * the output is UTF-8 exactly when the stored strings are. Infinite and NaN numbers become null.
 */
#include <cmath>
#include <cstdio>

#include <sstream>

#include "brastel/json/json.h"

namespace brastel::json {
namespace detail {

namespace {

void dump_number(std::ostream& out, double number) {
  // JSON has no token for these; null keeps the document valid.
  if (!std::isfinite(number)) {
    out << "null";
    return;
  }
  char buffer[64];
  // Whole numbers below 9e15 in magnitude print as integers, e.g. 42.0 as "42"; others get 17
  // significant digits, enough to read back the same double, so 0.1 prints as
  // "0.10000000000000001" and 1e20 as "1e+20".
  if (std::floor(number) == number && std::fabs(number) < 9e15) {
    // "%.0f" keeps the sign of negative zero.
    std::snprintf(buffer, sizeof buffer, "%.0f", number);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.17g", number);
  }
  out << buffer;
}

}  // namespace

void dump_string(std::ostream& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out.put('"');
  // Unchanged bytes are written in runs, flushed only at a byte that needs an escape and at the
  // end.
  std::size_t run = 0;  // start of the pending run of bytes written unchanged
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.write(text.data() + run, static_cast<std::streamsize>(i - run));
    run = i + 1;
    switch (c) {
      case '"': out << "\\\""; break;
      case '\\': out << "\\\\"; break;
      case 0x08: out << "\\b"; break;
      case 0x09: out << "\\t"; break;
      case 0x0A: out << "\\n"; break;
      case 0x0C: out << "\\f"; break;
      case 0x0D: out << "\\r"; break;
      default: {
        const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.write(escaped, sizeof escaped);
      }
    }
  }
  out.write(text.data() + run, static_cast<std::streamsize>(text.size() - run));
  out.put('"');
}

void dump_value(std::ostream& out, const Value& value) {
  switch (value.kind()) {
    case Kind::null: out << "null"; break;
    case Kind::boolean: out << (value.as_bool() ? "true" : "false"); break;
    case Kind::number: dump_number(out, value.as_number()); break;
    case Kind::string: dump_string(out, value.as_string()); break;
    case Kind::array: {
      out.put('[');
      bool first = true;
      for (const Value& item : value.as_array()) {
        if (!first) out.put(',');
        first = false;
        dump_value(out, item);
      }
      out.put(']');
      break;
    }
    case Kind::object: {
      out.put('{');
      bool first = true;
      for (const auto& [key, member] : value.as_object()) {
        if (!first) out.put(',');
        first = false;
        dump_string(out, key);
        out.put(':');
        dump_value(out, member);
      }
      out.put('}');
      break;
    }
  }
}

}  // namespace detail

std::string dump(const Value& value) {
  std::ostringstream out;
  detail::dump_value(out, value);
  // Moving out of the stream hands over its buffer rather than copying it.
  return std::move(out).str();
}

}  // namespace brastel::json
