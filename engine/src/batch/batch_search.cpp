#include "batch_search.h"

#include <algorithm>
#include <cmath>

#include "../flat/flat_index.h"

namespace zudarav {

void BatchOutput::write_row(size_t row, std::span<const SearchResult> results) const {
  uint64_t* row_ids = ids + row * k;
  float* row_distances = distances + row * k;
  for (size_t i = 0; i < results.size(); ++i) {
    row_ids[i] = results[i].id;
    row_distances[i] = results[i].distance;
  }
  std::fill(row_ids + results.size(), row_ids + k, kPadId);
  std::fill(row_distances + results.size(), row_distances + k, INFINITY);
}

Status check_queries(std::span<const float> queries, size_t n, uint64_t dim, uint64_t k) {
  uint64_t floats;
  if (__builtin_mul_overflow(n, dim, &floats) || floats != queries.size()) {
    return LumraError::dimension_mismatch(dim, n == 0 ? queries.size() : queries.size() / n);
  }
  if (!all_finite(queries)) return LumraError::non_finite("query");
  if (k == 0) return LumraError::zero_k();
  return {};
}

}  // namespace zudarav
