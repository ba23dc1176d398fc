// The shape of every scan: rows in groups of four through the four-at-a-time
// kernel (four independent addition chains in flight), the last count % 4
// rows one at a time.
#pragma once

#include <cstddef>

namespace zudarav::distance_detail {
namespace {  // internal linkage: instantiated per instruction-set file

// Scans mostly read rows from memory, where the hardware prefetcher alone
// leaves the kernels waiting (at dimension 128 requesting every line of the
// group two ahead nearly doubles the scan rate). Rows already in cache pay
// for the extra requests, but such scans are short.
constexpr size_t kPrefetchGroups = 2;
constexpr size_t kCacheLine = 64;

// four(const float* const* rows4, float* out4) and one(const float* row) -> float.
template <class Four, class One>
inline void scan_rows(const float* rows, size_t count, size_t dim, float* out, Four&& four,
                      One&& one) {
  const size_t group_floats = 4 * dim;
  size_t r = 0;
  for (; r + 4 <= count; r += 4) {
    const float* group = rows + r * dim;
    if (r + 4 * (kPrefetchGroups + 1) <= count) {
      // A group is one contiguous run of 4 * dim floats.
      const char* ahead = reinterpret_cast<const char*>(group + kPrefetchGroups * group_floats);
      for (size_t byte = 0; byte < group_floats * sizeof(float); byte += kCacheLine) {
        __builtin_prefetch(ahead + byte);
      }
    }
    const float* const group_rows[4] = {group, group + dim, group + 2 * dim, group + 3 * dim};
    four(group_rows, out + r);
  }
  for (; r < count; ++r) out[r] = one(rows + r * dim);
}

}  // namespace
}  // namespace zudarav::distance_detail
