// Converting JSON numbers (doubles) into the 32-bit floats that are stored and scored.
#pragma once

#include <cfloat>
#include <cmath>

namespace brastel {

// The nearest float to `value`, or false when that float would not be finite. A double just above
// FLT_MAX still rounds to FLT_MAX; from FLT_MAX plus half a unit in the last place on it rounds to
// infinity.
inline bool to_finite_float(double value, float& out) {
  static const double kLimit = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
  if (!(std::fabs(value) < kLimit)) return false;
  out = std::fabs(value) > static_cast<double>(FLT_MAX) ? std::copysign(FLT_MAX, static_cast<float>(value))
                                                          : static_cast<float>(value);
  return true;
}

}  // namespace brastel
