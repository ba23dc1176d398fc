// The plain scalar path: the summation order written out step by step. Runs
// on any CPU; the vector paths match it bit for bit. The graph's kernels also
// take rows of bytes (Row = uint8_t), each widened to its float on reading.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "paths.h"
#include "scan.h"
#include "term.h"

namespace zudarav::distance_detail {
namespace {

// The sum of Term::of(a[j], b[j]) for j < n in the fixed order: `Sets`
// four-lane accumulators over blocks of 4 * Sets elements, combined lane by
// lane ((S0 + S1) + (S2 + S3) for four sets, S0 + S1 for two), then the
// four-lane loop, the reduction (V0 + V1) + (V2 + V3) and the scalar tail.
template <size_t Sets, class Term, class Row>
float ordered_sum(const float* a, const Row* row, size_t n) {
  const auto b = [row](size_t j) { return static_cast<float>(row[j]); };
  static_assert(Sets == 2 || Sets == 4);
  constexpr size_t kBlock = 4 * Sets;
  float v[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  size_t i = 0;
  if (n >= kBlock) {
    float acc[Sets][4] = {};
    for (; i + kBlock <= n; i += kBlock) {
      for (size_t s = 0; s < Sets; ++s) {
        for (size_t l = 0; l < 4; ++l) acc[s][l] += Term::of(a[i + 4 * s + l], b(i + 4 * s + l));
      }
    }
    for (size_t l = 0; l < 4; ++l) {
      if constexpr (Sets == 4) {
        v[l] = (acc[0][l] + acc[1][l]) + (acc[2][l] + acc[3][l]);
      } else {
        v[l] = acc[0][l] + acc[1][l];
      }
    }
  }
  for (; i + 4 <= n; i += 4) {
    for (size_t l = 0; l < 4; ++l) v[l] += Term::of(a[i + l], b(i + l));
  }
  float s = (v[0] + v[1]) + (v[2] + v[3]);
  for (; i < n; ++i) s += Term::of(a[i], b(i));
  return s;
}

// l2_squared and dot_distance: 16-element blocks.
template <class Term, class Row>
float sum_one(const float* a, const Row* b, size_t n) {
  return Term::result(ordered_sum<4, Term>(a, b, n));
}

// 1 - clamp(dot / (norm_b * norm_a), -1, 1), or exactly 1 when the
// denominator is zero, infinite or NaN (it then carries no direction);
// norm_a = sqrt(aa), norm_b = sqrt(bb).
float cosine_from_norms(float dot, float norm_a, float norm_b) {
  const float denom = norm_b * norm_a;
  if (!(denom > 0.0f && std::isfinite(denom))) return 1.0f;
  float c = dot / denom;
  if (c < -1.0f) c = -1.0f;
  if (c > 1.0f) c = 1.0f;
  return 1.0f - c;
}

// cosine_distance's three sums share one order (8-element blocks), so each is
// the same ordered sum. Each has its own accumulators, so computing them one
// after another gives the same bits as interleaving them (and the compiler
// vectorises a single sum far better).
template <class Row>
float cosine_sum(const float* a, const Row* b, size_t n) {
  return ordered_sum<2, DotTerm>(a, b, n);
}

float cosine_norm(const float* v, size_t n) { return std::sqrt(cosine_sum(v, v, n)); }

float cosine_one(const float* a, const float* b, size_t n) {
  return cosine_from_norms(cosine_sum(a, b, n), cosine_norm(a, n), cosine_norm(b, n));
}

template <class Row>
float cosine_one_with_norms(const float* a, float norm_a, const Row* b, float norm_b, size_t n) {
  return cosine_from_norms(cosine_sum(a, b, n), norm_a, norm_b);
}

template <class Row>
void cosine_four_with_norms(const float* a, float norm_a, const Row* const* b,
                            const float* norm_b, size_t n, float* out) {
  for (size_t r = 0; r < 4; ++r) out[r] = cosine_one_with_norms(a, norm_a, b[r], norm_b[r], n);
}

template <auto One, class Row = float>
void four(const float* a, const Row* const* b, size_t n, float* out) {
  for (size_t r = 0; r < 4; ++r) out[r] = One(a, b[r], n);
}

// The reference reads every row whole, which the bounded form allows.
template <auto One, class Row = float>
void four_bounded(const float* a, const Row* const* b, size_t n, float, float* out) {
  four<One, Row>(a, b, n, out);
}

template <auto One>
void scan(const float* query, const float* rows, size_t count, size_t dim, RowSource source,
          float* out) {
  scan_rows(
      rows, count, dim, source, out,
      [&](size_t, const float* const* group, float* group_out) {
        four<One>(query, group, dim, group_out);
      },
      [&](size_t, const float* row) { return One(query, row, dim); });
}

void cosine_scan(const float* query, float query_norm, const float* rows, const float* row_norms,
                 size_t count, size_t dim, RowSource source, float* out) {
  const auto distance = [&](size_t r, const float* row) {
    return cosine_one_with_norms(query, query_norm, row, row_norms[r], dim);
  };
  scan_rows(
      rows, count, dim, source, out,
      [&](size_t r, const float* const* group, float* group_out) {
        for (size_t j = 0; j < 4; ++j) group_out[j] = distance(r + j, group[j]);
      },
      distance);
}

// The block scans as one scan per query: the scalar path is the reference,
// not a fast path.
template <auto One>
void block(const float* queries, size_t nq, const float* rows, size_t count, size_t dim,
           float* out) {
  for (size_t q = 0; q < nq; ++q) {
    scan<One>(queries + q * dim, rows, count, dim, RowSource::Cache, out + q * count);
  }
}

void cosine_block(const float* queries, const float* query_norms, size_t nq, const float* rows,
                  const float* row_norms, size_t count, size_t dim, float* out) {
  for (size_t q = 0; q < nq; ++q) {
    cosine_scan(queries + q * dim, query_norms[q], rows, row_norms, count, dim, RowSource::Cache,
                out + q * count);
  }
}

template <class Term>
float byte_pair_one(const uint8_t* a, const uint8_t* b, size_t n) {
  if (n > kMaxBytePairLength) return __builtin_nanf("");
  int64_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += Term::of_bytes(a[i], b[i]);
  return exact_or_nan<Term>(sum);
}

template <class Term>
void byte_pair_four(const uint8_t* a, const uint8_t* const* b, size_t n, float* out) {
  for (size_t r = 0; r < 4; ++r) out[r] = byte_pair_one<Term>(a, b[r], n);
}

}  // namespace

const KernelSet& scalar_kernel_set() {
  static constexpr KernelSet set{
      "scalar",
      {sum_one<L2Term, float>, four<sum_one<L2Term, float>>,
       four_bounded<sum_one<L2Term, float>>},
      {cosine_one, four<cosine_one>, four_bounded<cosine_one>},
      {sum_one<DotTerm, float>, four<sum_one<DotTerm, float>>,
       four_bounded<sum_one<DotTerm, float>>},
      {cosine_one_with_norms<float>, cosine_four_with_norms<float>},
      {scan<sum_one<L2Term, float>>, scan<sum_one<DotTerm, float>>, cosine_norm, cosine_scan,
       block<sum_one<L2Term, float>>, block<sum_one<DotTerm, float>>, cosine_block},
      {{sum_one<L2Term, uint8_t>, four_bounded<sum_one<L2Term, uint8_t>, uint8_t>,
        byte_pair_one<L2Term>, byte_pair_four<L2Term>},
       {sum_one<DotTerm, uint8_t>, four_bounded<sum_one<DotTerm, uint8_t>, uint8_t>,
        byte_pair_one<DotTerm>, byte_pair_four<DotTerm>},
       {cosine_one_with_norms<uint8_t>, cosine_four_with_norms<uint8_t>}}};
  return set;
}

}  // namespace zudarav::distance_detail
