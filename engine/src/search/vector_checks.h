// The argument checks every index makes, in one place so that each refusal
// has one wording and one order: a call is checked before any lock is taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "../base/error.h"

namespace zudarav {

// The dimension of a new index: positive, and small enough that a vector's
// size in bytes fits 64 bits.
Status check_dimension(uint64_t dim);
// Whether no value is an infinity or a NaN.
bool all_finite(std::span<const float> values);
// Checks shared by every index: the vector's length, then its finiteness.
Status check_vector(std::span<const float> vector, uint64_t dim, const char* what);
// The checks of a batch of n vectors, dim floats each, before any index
// looks at its ids: the size, the length, then finiteness ("vector batch").
Status check_batch(uint64_t n, std::span<const float> vectors, uint64_t dim);
// The size and length checks of check_batch alone, for a caller that checks
// finiteness a block of rows at a time.
Status check_batch_length(uint64_t n, size_t floats, uint64_t dim);
// A batch given as rows: as many ids as rows.
Status check_batch_rows(uint64_t ids, uint64_t rows);
// The checks of every search: the query's (check_vector), then k > 0.
Status check_query(std::span<const float> query, uint64_t dim, uint64_t k);
// The checks of a single search, for n queries stored back to back: queries
// not n x dim floats long are a dimension mismatch (got: the floats per
// query), then any non-finite value, then k = 0.
Status check_queries(std::span<const float> queries, size_t n, uint64_t dim, uint64_t k);

}  // namespace zudarav
