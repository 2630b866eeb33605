#include "brastel/vector_index.h"

#include <cfloat>
#include <cmath>
#include <stdexcept>

namespace brastel {

void normalize_vector(float* data, size_t size) {
  double sum = 0.0;
  for (size_t i = 0; i < size; ++i) {
    const double v = data[i];
    sum += v * v;
  }
  // A non-finite sum (an infinite or NaN component) would turn the vector into NaNs; a sum so
  // small that the factor leaves the float range would turn it into infinities.
  if (!(sum > 0.0) || !std::isfinite(sum)) throw std::runtime_error("Embedding vector has zero norm");
  const double factor = 1.0 / std::sqrt(sum);
  if (!(factor <= static_cast<double>(FLT_MAX))) throw std::runtime_error("Embedding vector has zero norm");
  const float scale = static_cast<float>(factor);
  for (size_t i = 0; i < size; ++i) data[i] *= scale;
}

void normalize_vector(std::vector<float>& vector) { normalize_vector(vector.data(), vector.size()); }

}  // namespace brastel
