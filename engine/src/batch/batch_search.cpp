/*
 * Copies one query's hits into its row of k entries in the flat id and distance arrays, then pads
 * the rest of that row with kPadId at +inf.
 */
#include "batch_search.h"

#include <algorithm>
#include <cmath>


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

}  // namespace zudarav
