// Whether a vector's values are all whole numbers 0..255, which a byte holds
// exactly: the graph's byte copies and its 8-bit walk codes both keep such
// vectors as their very values.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace zudarav {

// -0.0 does not count: its byte would widen to +0.0.
inline bool whole_bytes(const float* vector, size_t dim) {
  for (size_t i = 0; i < dim; ++i) {
    const float x = vector[i];
    if (!(x >= 0.0f && x <= 255.0f) || std::signbit(x) ||
        static_cast<float>(static_cast<uint8_t>(x)) != x) {
      return false;
    }
  }
  return true;
}

}  // namespace zudarav
