// The system's cryptographically secure random generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace amb {

// Fills the buffer; returns false when the generator reports a failure.
using RandomSource = std::function<bool(uint8_t* buffer, size_t size)>;
bool secureRandomBytes(uint8_t* buffer, size_t size);

}  // namespace amb
