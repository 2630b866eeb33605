// Integer arguments of the tools, each declared once: its name, default and bounds. A tool's input
// schema shows the entry (IntegerProperty and its kin in ToolProvider) and the tool's parsing reads
// the same entry, so what the catalogue advertises and what a call gets cannot drift apart.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "runtime/JsonText.h"

struct TIntegerArgument {
  const char* name;
  int64_t defaultValue;
  int64_t minimum;
  int64_t maximum;
};

// A refused argument; its message becomes the tool result's text.
class EToolArgument : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The argument's integer value (JsonIntegerClamped): absent or not an integer gives the default.
// The bounds are not applied: each tool applies them as its own rules say.
int64_t ReadIntegerArgument(const TJson& arguments, const TIntegerArgument& argument);

// An unsigned 32-bit argument: absent gives the default; a negative value raises
// "<name> must be >= 0" and one beyond 32 bits "<name> is too large"; a value above a non-zero
// maximum is lowered to it. The minimum is not applied.
uint32_t ParseCardinal(const TJson& arguments, const TIntegerArgument& argument);
