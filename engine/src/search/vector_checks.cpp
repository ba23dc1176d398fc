/*
 * Validates a call's arguments before an index acts on them: dimension, vector and batch lengths,
 * finiteness and k. Each check returns an empty Status on success or the first LumraError that
 * applies, and the composite checks run length before finiteness and finiteness before k.
 */
#include "vector_checks.h"

#include <algorithm>
#include <bit>

namespace zudarav {

// A float is finite unless its exponent bits are all ones. Testing the bits
// (rather than calling isfinite per element) lets the loop vectorise; blocks
// stop the pass soon after a bad value.
bool all_finite(std::span<const float> values) {
  constexpr uint32_t kExponent = 0x7f800000;
  const size_t n = values.size();
  // An empty span skips the loop and counts as finite.
  for (size_t start = 0; start < n; start += 4096) {
    const size_t end = std::min(n, start + 4096);
    uint32_t saturated = 0;  // an integer accumulator: GCC leaves a bool loop scalar
    for (size_t i = start; i < end; ++i) {
      // The mask keeps the eight exponent bits; the comparison yields 1 only when all are set, and
      // OR-ing keeps any hit in the block.
      saturated |= ((std::bit_cast<uint32_t>(values[i]) & kExponent) == kExponent);
    }
    if (saturated) return false;
  }
  return true;
}

Status check_dimension(uint64_t dim) {
  if (dim == 0) return LumraError::zero_dimension();
  // 2^62 floats of 4 bytes are 2^64 bytes, one past what 64 bits hold, so the largest accepted dim
  // is 2^62 - 1.
  if (dim >= (uint64_t{1} << 62)) {
    return LumraError::invalid_parameter("dim * size_of::<f32>() overflows usize");
  }
  return {};
}

Status check_vector(std::span<const float> vector, uint64_t dim, const char* what) {
  if (vector.size() != dim) return LumraError::dimension_mismatch(dim, vector.size());
  if (!all_finite(vector)) return LumraError::non_finite(what);
  return {};
}

Status check_batch_length(uint64_t n, size_t floats, uint64_t dim) {
  uint64_t needed;
  // For example, n 3 and dim 4 need exactly 12 floats; a product that wraps is refused before any
  // comparison.
  if (__builtin_mul_overflow(n, dim, &needed)) {
    return LumraError::invalid_parameter("ids.len() * dim overflows usize");
  }
  if (floats != needed) return LumraError::batch_length_mismatch(n, floats, dim);
  return {};
}

Status check_batch(uint64_t n, std::span<const float> vectors, uint64_t dim) {
  if (Status checked = check_batch_length(n, vectors.size(), dim); !checked) return checked;
  if (!all_finite(vectors)) return LumraError::non_finite("vector batch");
  return {};
}

Status check_batch_rows(uint64_t ids, uint64_t rows) {
  if (ids != rows) return LumraError::batch_rows_mismatch(ids, rows);
  return {};
}

Status check_query(std::span<const float> query, uint64_t dim, uint64_t k) {
  if (Status checked = check_vector(query, dim, "query"); !checked) return checked;
  if (k == 0) return LumraError::zero_k();
  return {};
}

Status check_queries(std::span<const float> queries, size_t n, uint64_t dim, uint64_t k) {
  uint64_t floats;
  if (__builtin_mul_overflow(n, dim, &floats) || floats != queries.size()) {
    // The reported length is floats per query, so n 2, dim 4 and 10 floats report 5; with n 0 the
    // whole length is reported, which avoids dividing by zero.
    return LumraError::dimension_mismatch(dim, n == 0 ? queries.size() : queries.size() / n);
  }
  if (!all_finite(queries)) return LumraError::non_finite("query");
  if (k == 0) return LumraError::zero_k();
  return {};
}

}  // namespace zudarav
