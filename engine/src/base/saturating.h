// Unsigned 64-bit arithmetic that stops at the largest value instead of
// wrapping, for sizes that only bound something and may be absurd.
#pragma once

#include <cstdint>
#include <limits>

namespace zudarav {

inline uint64_t saturating_add(uint64_t x, uint64_t y) {
  uint64_t sum;
  if (__builtin_add_overflow(x, y, &sum)) return std::numeric_limits<uint64_t>::max();
  return sum;
}

inline uint64_t saturating_mul(uint64_t x, uint64_t y) {
  uint64_t product;
  if (__builtin_mul_overflow(x, y, &product)) return std::numeric_limits<uint64_t>::max();
  return product;
}

}  // namespace zudarav
