/*
 * Member and element access for Value: writers reshape the value into an object or array, while
 * readers only look and report absence by throwing, by nullptr or by a fallback.
 */
#include "brastel/json/json.h"

#include <stdexcept>

namespace brastel::json {

Value& Value::operator[](const std::string& key) {
  // Any other kind, contents included, is replaced by an empty object; a missing key is added
  // holding null.
  if (!is_object()) data_ = Object{};
  return std::get<Object>(data_)[key];
}

const Value& Value::at(const std::string& key) const {
  if (!is_object()) throw std::runtime_error("JSON value is not an object");
  const Object& members = std::get<Object>(data_);
  auto it = members.find(key);
  if (it == members.end()) throw std::runtime_error("Missing JSON field: " + key);
  return it->second;
}

std::string Value::string_or(const std::string& key, const std::string& fallback) const {
  const Value* member = find(key);
  if (member == nullptr || !member->is_string()) return fallback;
  return member->as_string();
}

const Value* Value::find(const std::string& key) const {
  if (!is_object()) return nullptr;
  const Object& members = std::get<Object>(data_);
  auto it = members.find(key);
  return it == members.end() ? nullptr : &it->second;
}

Value* Value::find(const std::string& key) {
  // Reuses the const lookup; the member found belongs to this non-const value.
  return const_cast<Value*>(static_cast<const Value&>(*this).find(key));
}

void Value::push_back(Value value) {
  // Any other kind is discarded first, so pushing onto a string leaves an array of one item.
  if (!is_array()) data_ = Array{};
  std::get<Array>(data_).push_back(std::move(value));
}

}  // namespace brastel::json
