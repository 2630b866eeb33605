// The daemon's JSON value, strict parser and compact serialiser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace brastel::json {

class Value;
using Array = std::vector<Value>;
// Keys stay in ascending byte order, which is also the order they are written in.
using Object = std::map<std::string, Value>;

// Kinds in the order of their index.
enum class Kind { null = 0, boolean = 1, number = 2, string = 3, array = 4, object = 5 };

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  template <typename T,
            typename = std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>>>
  Value(T number) : data_(static_cast<double>(number)) {}
  Value(const char* text) : data_(std::string(text)) {}
  Value(std::string_view text) : data_(std::string(text)) {}
  Value(std::string text) : data_(std::move(text)) {}
  Value(Array items) : data_(std::move(items)) {}
  Value(Object members) : data_(std::move(members)) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_number() const { return kind() == Kind::number; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  // Content access; the caller tests the kind first (a wrong kind throws std::bad_variant_access).
  bool as_bool() const { return std::get<bool>(data_); }
  double as_number() const { return std::get<double>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // Member `key`, inserted as null when missing; a value that is not an object becomes an empty one first.
  Value& operator[](const std::string& key);
  // Member `key`; fails when this is not an object or the member is missing.
  const Value& at(const std::string& key) const;
  // The member's text when this is an object holding `key` as a string, else `fallback`.
  std::string string_or(const std::string& key, const std::string& fallback) const;
  // The member or nullptr (no kind change, no failure).
  const Value* find(const std::string& key) const;
  Value* find(const std::string& key);
  // Appends to the array; a value that is not an array becomes an empty one first.
  void push_back(Value value);

  bool operator==(const Value& other) const { return data_ == other.data_; }

 private:
  std::variant<std::nullptr_t, bool, double, std::string, Array, Object> data_;
};

namespace detail {

// Deepest nesting of arrays and objects the parser accepts; keeps recursion well inside a thread's stack.
inline constexpr std::size_t kMaxDepth = 512;

// Strings must be well-formed UTF-8: a byte sequence that is not fails with "Invalid UTF-8 in
// string" at the offset of its first byte, so no ill-formed text is ever stored, sent on or
// written back into a reply.
class Parser {
 public:
  // `memory_budget` bounds the heap the parsed value may take (as estimated while it is built);
  // going past it fails with "Too many values for the body size".
  explicit Parser(std::string_view text, std::uint64_t memory_budget = UINT64_MAX)
      : text_(text), budget_(memory_budget) {}
  Value parse();

 private:
  Value parse_value(std::size_t depth);
  Value parse_array(std::size_t depth);
  Value parse_object(std::size_t depth);
  std::string parse_string();
  Value parse_number();
  void parse_literal(std::string_view literal);
  unsigned read_hex4();
  void skip_ws();
  [[noreturn]] void fail(const std::string& reason) const;
  // Counts `bytes` more against the budget, failing when it would be exceeded.
  void charge(std::uint64_t bytes);

  std::string_view text_;
  std::uint64_t pos_ = 0;
  std::uint64_t budget_;
  std::uint64_t used_ = 0;
};

void dump_value(std::ostream& out, const Value& value);
void dump_string(std::ostream& out, std::string_view text);
void append_utf8(std::string& out, std::uint32_t code_point);

}  // namespace detail

// Parses a whole text (see detail::Parser for the error messages).
Value parse(std::string_view text);
// Parses a request body. Its value may take about six times the body's size (plus 1 MiB), so
// that input made of many tiny values cannot cost many times its own size; a long string costs
// about its own length.
Value parse_request_body(std::string_view text);
// The compact text of a value.
std::string dump(const Value& value);

}  // namespace brastel::json
