// The exact scan every exact index shares: one query against rows stored
// back to back, through the kernels, into the top-k selection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "../distance/metric.h"
#include "search_result.h"

namespace zudarav {

// The norms exact_scan needs for Cosine (the kernels' cosine_norm) of `count`
// rows stored back to back, written to out[0..count).
void cosine_norms(const float* rows, size_t count, size_t dim, float* out);
// The k nearest of `count` rows stored back to back, ids[s] naming row s,
// offered to the selection in row order. For Cosine, norms[s] is row s's
// norm (cosine_norms); the other metrics do not read norms.
std::vector<SearchResult> exact_scan(Metric metric, std::span<const float> query,
                                     const float* rows, const float* norms, const uint64_t* ids,
                                     size_t count, uint64_t k);

}  // namespace zudarav
