/*
 * Reads typed members from JSON objects with lenient conversions and a caller default. Every
 * getter goes through Member, which gives null for a non-object or an absent name, so a null
 * object, a wrong type or an unparsable value yields the default rather than an exception.
 * Integers accept integer, unsigned, float and decimal-string forms, and JsonIntegerClamped
 * saturates out-of-range values instead. The reference overloads forward to the pointer ones.
 */
#include "helvane/McpJson.h"

#include <charconv>
#include <cmath>
#include <optional>

#include "runtime/AsciiText.h"

namespace {

const TJson* Member(const TJson* object, const std::string& name) {
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find(name);
  return it == object->end() ? nullptr : &*it;
}

// Example: 2.5 rounds to 2, 3.5 to 4, and NaN or infinity gives nothing.
std::optional<int64_t> RoundToInt64(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  const double rounded = std::nearbyint(value);  // the default rounding mode: halves to even
  // 2^63 itself is out of range; every double below it converts exactly.
  if (rounded < -9223372036854775808.0 || rounded >= 9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(rounded);
}

std::optional<int64_t> ParseDecimalInteger(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // A lone "-" has no digits and is refused; from_chars takes a leading minus but not "+", and the
  // whole text must be used, so " 7" and "7x" fail.
  const size_t digits = text[0] == '-' ? 1 : 0;
  if (digits == text.size()) return std::nullopt;
  int64_t value = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> ParseNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars accepts "inf" and "nan", which the finiteness check rejects; overflow sets an error
  // code.
  if (res.ec != std::errc() || res.ptr != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

std::string JsonString(const TJson* object, const std::string& name, const std::string& defaultValue) {
  const TJson* m = Member(object, name);
  // A lone surrogate the parser kept (see ParseJsonText) becomes U+FFFD here, where the string turns into text.
  return m && m->is_string() ? JsonStringAsText(m->get_ref<const std::string&>()) : defaultValue;
}

std::string JsonUTF8String(const TJson* object, const std::string& name, const std::string& defaultValue) {
  return JsonString(object, name, defaultValue);
}

int64_t JsonInteger(const TJson* object, const std::string& name, int64_t defaultValue) {
  const TJson* m = Member(object, name);
  if (!m) return defaultValue;
  switch (m->type()) {
    case TJson::value_t::number_integer:
      return m->get<int64_t>();
    case TJson::value_t::number_unsigned: {
      const uint64_t u = m->get<uint64_t>();
      // Unsigned values above INT64_MAX give the default rather than wrapping.
      return u > static_cast<uint64_t>(INT64_MAX) ? defaultValue : static_cast<int64_t>(u);
    }
    case TJson::value_t::number_float:
      return RoundToInt64(m->get<double>()).value_or(defaultValue);
    case TJson::value_t::string:
      // Example: "42" gives 42, while "4.2" or "" gives the default.
      return ParseDecimalInteger(m->get<std::string>()).value_or(defaultValue);
    default:
      return defaultValue;
  }
}

int64_t JsonIntegerClamped(const TJson& object, const std::string& name, int64_t defaultValue) {
  const TJson* m = Member(&object, name);
  if (m) {
    // Raw numbers lie beyond every integer and double, so only the leading sign picks the bound.
    if (IsJsonRawNumber(*m)) return JsonRawNumberText(*m)[0] == '-' ? INT64_MIN : INT64_MAX;
    if (m->is_number_unsigned() && m->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return INT64_MAX;
    if (m->is_number_float()) {
      const double d = m->get<double>();
      // Floats beyond the int64 range saturate; NaN fails both tests and falls through to
      // JsonInteger, which gives the default.
      if (d >= 9223372036854775808.0) return INT64_MAX;
      if (d < -9223372036854775808.0) return INT64_MIN;
    }
    if (m->is_string()) {
      const std::string& text = m->get_ref<const std::string&>();
      const size_t first = !text.empty() && text[0] == '-' ? 1 : 0;
      bool digits = first < text.size();
      // Only all-digit text with an optional leading minus counts here; "99999999999999999999"
      // saturates to INT64_MAX, and in-range text falls through.
      for (size_t i = first; digits && i < text.size(); ++i) digits = text[i] >= '0' && text[i] <= '9';
      int64_t value = 0;
      if (digits && std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc::result_out_of_range)
        return first == 1 ? INT64_MIN : INT64_MAX;
    }
  }
  // Anything not saturated above, including a missing member, gets the ordinary JsonInteger
  // conversion.
  return JsonInteger(&object, name, defaultValue);
}

bool JsonBoolean(const TJson* object, const std::string& name, bool defaultValue) {
  const TJson* m = Member(object, name);
  if (!m) return defaultValue;
  if (m->is_boolean()) return m->get<bool>();
  // Numbers are true when nonzero: 0 and 0.0 are false, and 0.1 is true.
  if (m->is_number()) return m->get<double>() != 0;
  if (IsJsonRawNumber(*m)) return true;  // beyond every integer and double, so never 0
  if (m->is_string()) {
    const std::string text = m->get<std::string>();
    // Strings give true or false in any ASCII case, or a numeric text such as "0" or "2.5";
    // anything else gives the default.
    if (AsciiEqualsIgnoreCase(text, "true")) return true;
    if (AsciiEqualsIgnoreCase(text, "false")) return false;
    if (auto n = ParseNumber(text)) return *n != 0;
  }
  return defaultValue;
}

const TJson* JsonObject(const TJson* object, const std::string& name) {
  const TJson* m = Member(object, name);
  // A member of another type counts as absent.
  return m && m->is_object() ? m : nullptr;
}

const TJson* JsonArray(const TJson* object, const std::string& name) {
  const TJson* m = Member(object, name);
  return m && m->is_array() ? m : nullptr;
}

std::string JsonString(const TJson& object, const std::string& name, const std::string& defaultValue) {
  return JsonString(&object, name, defaultValue);
}
std::string JsonUTF8String(const TJson& object, const std::string& name, const std::string& defaultValue) {
  return JsonUTF8String(&object, name, defaultValue);
}
int64_t JsonInteger(const TJson& object, const std::string& name, int64_t defaultValue) {
  return JsonInteger(&object, name, defaultValue);
}
bool JsonBoolean(const TJson& object, const std::string& name, bool defaultValue) {
  return JsonBoolean(&object, name, defaultValue);
}
const TJson* JsonObject(const TJson& object, const std::string& name) { return JsonObject(&object, name); }
const TJson* JsonArray(const TJson& object, const std::string& name) { return JsonArray(&object, name); }
