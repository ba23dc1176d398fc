// One search hit and the single total order in which hits are ranked.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace zudarav {

struct SearchResult {
  uint64_t id;
  float distance;
};

namespace detail {

// Ordinary values (finite and +inf) rank first, then -inf, then NaN.
inline int distance_class(float x) {
  if (std::isnan(x)) return 2;
  if (x == -INFINITY) return 1;
  return 0;
}

// The IEEE total-order key of a float's bit pattern, compared as signed.
inline int32_t total_order_key(float x) {
  uint32_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  bits ^= (static_cast<uint32_t>(static_cast<int32_t>(bits) >> 31)) >> 1;
  return static_cast<int32_t>(bits);
}

}  // namespace detail

// The distance order: finite values and +inf ascending (so -0 == +0), then
// -inf, then NaNs by their total-order keys.
inline bool distance_less(float x, float y) {
  if (x < y) return x != -INFINITY;
  if (x > y) return y == -INFINITY;
  if (x == y) return false;
  int cx = detail::distance_class(x), cy = detail::distance_class(y);
  if (cx != cy) return cx < cy;
  return detail::total_order_key(x) < detail::total_order_key(y);
}

inline bool distance_equal(float x, float y) {
  return !distance_less(x, y) && !distance_less(y, x);
}

// The result order: the distance order, then ascending id.
inline bool result_less(const SearchResult& a, const SearchResult& b) {
  if (distance_less(a.distance, b.distance)) return true;
  if (distance_less(b.distance, a.distance)) return false;
  return a.id < b.id;
}

}  // namespace zudarav
