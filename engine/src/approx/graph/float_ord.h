// FloatOrd, the graph's distance order, as integer keys.
//
// float_ord_key maps a distance to an unsigned key whose integer order is the
// distance order of distance_less: finite values and +inf ascending (-0 equal
// to +0), then -inf, then NaNs by their IEEE total-order keys. Heaps and sorts
// of the graph compare these keys instead of branching on special values.
#pragma once

#include <bit>
#include <cstdint>

namespace zudarav {

inline uint32_t float_ord_key(float x) {
  uint32_t bits = std::bit_cast<uint32_t>(x);
  if (bits == 0x80000000u) bits = 0;  // -0 ranks with +0
  // The IEEE total order as an unsigned number: negative NaNs lowest, then
  // -inf (0x007FFFFF), the finite values, +inf (0xFF800000), positive NaNs.
  const uint32_t total = (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
  if (total >= 0x00800000u && total <= 0xFF800000u) return total - 0x00800000u;
  if (total == 0x007FFFFFu) return 0xFF000001u;          // -inf after +inf
  if (total < 0x007FFFFFu) return 0xFF000002u + total;   // negative NaNs
  return total;                                          // positive NaNs
}

// A (distance, slot) pair as one integer: ordered by distance under FloatOrd,
// then by slot.
inline uint64_t scored_key(float distance, uint32_t slot) {
  return (uint64_t{float_ord_key(distance)} << 32) | slot;
}

// A (distance, slot) pair of a layer search; key = scored_key(distance, slot).
struct Scored {
  uint64_t key;
  float distance;
};

inline uint32_t key_slot(uint64_t key) { return static_cast<uint32_t>(key); }
inline uint32_t key_distance(uint64_t key) { return static_cast<uint32_t>(key >> 32); }

}  // namespace zudarav
