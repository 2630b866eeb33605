// Typed reads of one member of a JSON object with a default, for configuration loading and tool
// arguments: a missing or mistyped member never fails, it yields the default.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/JsonText.h"

// The member's text when it is a JSON string; otherwise the default (numbers are not converted).
std::string JsonString(const TJson* object, const std::string& name, const std::string& defaultValue);
std::string JsonString(const TJson& object, const std::string& name, const std::string& defaultValue);
// The same; JSON text is UTF-8 already, so the bytes are returned unchanged.
std::string JsonUTF8String(const TJson* object, const std::string& name, const std::string& defaultValue);
std::string JsonUTF8String(const TJson& object, const std::string& name, const std::string& defaultValue);
// A JSON number (a fraction becomes the nearest integer, halves to even) or a string holding a
// decimal integer ("-12"); anything else, or a value outside the 64-bit range, gives the default.
int64_t JsonInteger(const TJson* object, const std::string& name, int64_t defaultValue);
int64_t JsonInteger(const TJson& object, const std::string& name, int64_t defaultValue);
// The same for a tool argument, except that a number (or a string of decimal digits) beyond the
// 64-bit range gives the nearest 64-bit value instead of the default: it is clearly out of range,
// and the argument's own bounds must refuse or cap it rather than silently take the default.
int64_t JsonIntegerClamped(const TJson& object, const std::string& name, int64_t defaultValue);
// A JSON Boolean; a number (true when not 0); a string "true"/"false" in any letter case or holding
// a number; anything else (null, arrays, objects, other strings) gives the default.
bool JsonBoolean(const TJson* object, const std::string& name, bool defaultValue);
bool JsonBoolean(const TJson& object, const std::string& name, bool defaultValue);
// The member when it is a JSON object / array (borrowed from the container), else nullptr.
const TJson* JsonObject(const TJson* object, const std::string& name);
const TJson* JsonObject(const TJson& object, const std::string& name);
const TJson* JsonArray(const TJson* object, const std::string& name);
const TJson* JsonArray(const TJson& object, const std::string& name);
