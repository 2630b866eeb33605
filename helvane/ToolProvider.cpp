/*
 * Builds tool definitions and JSON-Schema property objects as fresh TJson objects, setting their
 * keys in a fixed order. Every property builder adds "description" through AddDescription, which
 * skips it when the text is empty.
 */
#include "helvane/ToolProvider.h"

namespace {

void AddDescription(TJson& schema, const std::string& description) {
  if (!description.empty()) schema["description"] = description;
}

}  // namespace

TJson BuildTool(const std::string& name, const std::string& description, TJson inputSchema,
                std::optional<TJson> meta) {
  TJson tool = TJson::object();
  tool["name"] = name;
  tool["description"] = description;
  tool["inputSchema"] = std::move(inputSchema);
  if (meta) tool["_meta"] = std::move(*meta);
  return tool;
}

TJson ObjectSchema(TJson properties, const std::vector<std::string>& required) {
  TJson schema = TJson::object();
  schema["type"] = "object";
  // A properties value that is not an object is replaced by an empty object, so "properties" is
  // always an object.
  schema["properties"] = properties.is_object() ? std::move(properties) : TJson::object();
  TJson names = TJson::array();
  for (const auto& n : required) names.push_back(n);
  // "required" is written even when empty, as an empty array.
  schema["required"] = std::move(names);
  schema["additionalProperties"] = false;
  return schema;
}

TJson StringProperty(const std::string& description) {
  TJson p = TJson::object();
  p["type"] = "string";
  AddDescription(p, description);
  return p;
}

TJson IntegerProperty(int64_t defaultValue, int64_t minimum, int64_t maximum, const std::string& description) {
  TJson p = TJson::object();
  p["type"] = "integer";
  // The default is written as given and is not checked against the minimum and maximum.
  p["default"] = defaultValue;
  p["minimum"] = minimum;
  p["maximum"] = maximum;
  AddDescription(p, description);
  return p;
}

TJson IntegerProperty(const TIntegerArgument& argument, const std::string& description) {
  return IntegerProperty(argument.defaultValue, argument.minimum, argument.maximum, description);
}

// Unlike IntegerProperty, this writes no "default" key.
TJson IntegerRangeProperty(int64_t minimum, int64_t maximum, const std::string& description) {
  TJson p = TJson::object();
  p["type"] = "integer";
  p["minimum"] = minimum;
  p["maximum"] = maximum;
  AddDescription(p, description);
  return p;
}

TJson BooleanProperty(bool defaultValue, const std::string& description) {
  TJson p = TJson::object();
  p["type"] = "boolean";
  p["default"] = defaultValue;
  AddDescription(p, description);
  return p;
}

TJson ArrayProperty(TJson items, const std::string& description) {
  TJson p = TJson::object();
  p["type"] = "array";
  p["items"] = std::move(items);
  AddDescription(p, description);
  return p;
}
