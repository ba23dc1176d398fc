// Consecutive ids for test batches.
#pragma once

#include <cstdint>
#include <vector>

namespace zudarav::testing {

// first, first + 1, ..., first + n - 1.
inline std::vector<uint64_t> id_range(uint64_t first, uint64_t n) {
  std::vector<uint64_t> ids(n);
  for (uint64_t i = 0; i < n; ++i) ids[i] = first + i;
  return ids;
}

}  // namespace zudarav::testing
