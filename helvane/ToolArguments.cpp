/*
 * Reads integer tool arguments through JsonIntegerClamped and narrows them to unsigned 32 bits,
 * capped at the entry's maximum.
 */
#include "helvane/ToolArguments.h"

#include "helvane/McpJson.h"

int64_t ReadIntegerArgument(const TJson& arguments, const TIntegerArgument& argument) {
  return JsonIntegerClamped(arguments, argument.name, argument.defaultValue);
}

uint32_t ParseCardinal(const TJson& arguments, const TIntegerArgument& argument) {
  int64_t value = ReadIntegerArgument(arguments, argument);
  if (value < 0) throw EToolArgument(std::string(argument.name) + " must be >= 0");
  if (value > 4294967295LL) throw EToolArgument(std::string(argument.name) + " is too large");
  // A maximum of 0 means no cap: with a maximum of 60000, a value of 90000 becomes 60000.
  if (argument.maximum > 0 && value > argument.maximum) value = argument.maximum;
  return static_cast<uint32_t>(value);
}
