// The kernels shared by the AVX2 and AVX-512 paths. Only the 16-element block
// loop of l2_squared and dot_distance differs between the two; it comes in as
// a `Blocks` policy. Everything after it (the four-lane loop, the reduction,
// the scalar tail) and all of cosine_distance, whose 8-element block fits a
// 256-bit register as D0|D1, P0|P1, Q0|Q1, is written here once.
//
// The graph's kernels also come for rows held as bytes (class Row = uint8_t,
// the query still floats): each load widens the bytes to the floats they
// stand for, and everything after the loads is the float kernel's.
//
// Include only from files compiled with at least -mavx2.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "distance.h"
#include "scan.h"
#include "term.h"

namespace zudarav::distance_detail {
namespace {  // internal linkage: instantiated per instruction-set file

// X0 + X1 lane by lane, from a register holding X0|X1.
inline __m128 add_halves(__m256 x01) {
  return _mm256_castps256_ps128(x01) + _mm256_extractf128_ps(x01, 1);
}

// (A0 + A1) + (A2 + A3), from registers holding A0|A1 and A2|A3.
inline __m128 combine_accumulators(__m256 a01, __m256 a23) {
  return add_halves(a01) + add_halves(a23);
}

// (V[0] + V[1]) + (V[2] + V[3]).
inline float reduce_lanes(__m128 v) {
  const __m128 pairs = v + _mm_movehdup_ps(v);  // V0+V1 in lane 0, V2+V3 in lane 2
  return _mm_cvtss_f32(pairs + _mm_movehl_ps(pairs, pairs));
}

// The same reduction for four rows at once: lane r holds row r's sum.
inline __m128 reduce_lanes4(const __m128 v[4]) {
  return _mm_hadd_ps(_mm_hadd_ps(v[0], v[1]), _mm_hadd_ps(v[2], v[3]));
}

// Four or eight consecutive elements of a row, as floats.
inline __m128 load4(const float* p) { return _mm_loadu_ps(p); }
inline __m128 load4(const uint8_t* p) {
  int32_t bytes;
  std::memcpy(&bytes, p, sizeof bytes);
  return _mm_cvtepi32_ps(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(bytes)));
}
inline __m256 load8(const float* p) { return _mm256_loadu_ps(p); }
inline __m256 load8(const uint8_t* p) {
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

// The rows' elements at position i, lane r from row r.
template <class Row>
inline __m128 column(const Row* const* b, size_t i) {
  return _mm_setr_ps(b[0][i], b[1][i], b[2][i], b[3][i]);
}

inline size_t after_blocks(size_t n, size_t block) { return n - n % block; }

// --- l2_squared and dot_distance ---
//
// A Blocks policy runs the block loop over every whole 16-element block and
// returns V = (A0 + A1) + (A2 + A3), all +0 when n < 16:
//   template <class Term, class Row>
//   static __m128 one(const float* a, const Row* b, size_t n);
// for four rows at once it keeps their accumulators in a `Four` (all +0 when
// default-constructed), adds the whole blocks of elements [begin, end) into
// them, and gives each row's V of the blocks added so far:
//   template <class Term, class Row> static void add_four(Four& acc, const float* a,
//                                                         const Row* const* b, size_t begin,
//                                                         size_t end);
//   static void sums(const Four& acc, __m128 v[4]);
// and the whole distance for a tile of kQueries queries a[q] against kRows
// rows b[r], each pair with its own accumulators, the distance of (a[q],
// b[r]) going to out[q * stride + r]:
//   template <class Term> static void tile(const float* const* a, const float* const* b,
//                                          size_t n, float* out, size_t stride);
// kCosineQueries x 4 is the tile of the cosine block scan on that path.

template <class Blocks, class Term, class Row>
float sum_one(const float* a, const Row* b, size_t n) {
  __m128 v = Blocks::template one<Term>(a, b, n);
  size_t i = after_blocks(n, 16);
  for (; i + 4 <= n; i += 4) v += Term::of(_mm_loadu_ps(a + i), load4(b + i));
  float s = reduce_lanes(v);
  for (; i < n; ++i) s += Term::of(a[i], static_cast<float>(b[i]));
  return Term::result(s);
}

// Everything after the block loop for a against four rows: v[r] is row r's V.
template <class Term, class Row>
inline void finish_four(const float* a, const Row* const* b, size_t n, __m128 v[4],
                        float* out) {
  size_t i = after_blocks(n, 16);
  for (; i + 4 <= n; i += 4) {
    const __m128 x = _mm_loadu_ps(a + i);
    for (size_t r = 0; r < 4; ++r) v[r] += Term::of(x, load4(b[r] + i));
  }
  // From here on lane r carries row r.
  __m128 s = reduce_lanes4(v);
  for (; i < n; ++i) s += Term::of(_mm_set1_ps(a[i]), column(b, i));
  _mm_storeu_ps(out, Term::result(s));
}

template <class Blocks, class Term, class Row>
void sum_four(const float* a, const Row* const* b, size_t n, float* out) {
  typename Blocks::Four acc;
  Blocks::template add_four<Term>(acc, a, b, 0, n);
  __m128 v[4];
  Blocks::sums(acc, v);
  finish_four<Term>(a, b, n, v, out);
}

// How often l2_four_bounded compares the rows' sums so far with the bound:
// every 128 elements, 512 bytes of each row. On Fashion-MNIST (784 floats)
// checks every 64 or 192 elements measured 4% slower.
constexpr size_t kBoundCheckElements = 128;

// sum_four under L2 for a caller that discards every distance at or above
// `bound`. Every squared difference is at least +0, and rounding never makes
// a sum of them smaller, so a row's sum so far (its accumulators reduced as
// at the end) never exceeds its distance: once all four sums so far reach
// the bound, they are returned and the rest of the rows is never read.
// Checking one row at a time measured no faster than checking the four.
template <class Blocks, class Row>
void l2_four_bounded(const float* a, const Row* const* b, size_t n, float bound, float* out) {
  const size_t blocks_end = after_blocks(n, 16);
  if (blocks_end <= kBoundCheckElements) return sum_four<Blocks, L2Term>(a, b, n, out);
  typename Blocks::Four acc;
  for (size_t i = 0; i < blocks_end;) {
    const size_t end = std::min(blocks_end, i + kBoundCheckElements);
    Blocks::template add_four<L2Term>(acc, a, b, i, end);
    i = end;
    if (i == blocks_end) break;
    __m128 v[4];
    Blocks::sums(acc, v);
    const __m128 sums = reduce_lanes4(v);
    // Predicted not taken, the next elements' loads issue before these sums
    // are known; made a data dependence, this test cost a quarter of the
    // search speed.
    if (_mm_movemask_ps(_mm_cmpge_ps(sums, _mm_set1_ps(bound))) == 0xF) [[unlikely]] {
      _mm_storeu_ps(out, sums);
      return;
    }
  }
  __m128 v[4];
  Blocks::sums(acc, v);
  finish_four<L2Term>(a, b, n, v, out);
}

// The bounded form of a kernel that reads every row whole: the bound is
// allowed to go unused.
template <auto Four, class Row>
void four_ignoring_bound(const float* a, const Row* const* b, size_t n, float, float* out) {
  Four(a, b, n, out);
}

// finish_four for two rows, run as four with each row twice.
template <class Term>
inline void finish_two(const float* a, const float* const* b, size_t n, const __m128 v[2],
                       float* out) {
  const float* const rows[4] = {b[0], b[1], b[0], b[1]};
  __m128 v4[4] = {v[0], v[1], v[0], v[1]};
  float out4[4];
  finish_four<Term>(a, rows, n, v4, out4);
  out[0] = out4[0];
  out[1] = out4[1];
}

template <class Blocks, class Term>
void sum_scan(const float* query, const float* rows, size_t count, size_t dim, RowSource source,
              float* out) {
  scan_rows(
      rows, count, dim, source, out,
      [&](size_t, const float* const* group, float* group_out) {
        sum_four<Blocks, Term>(query, group, dim, group_out);
      },
      [&](size_t, const float* row) { return sum_one<Blocks, Term>(query, row, dim); });
}

template <class Blocks, class Term>
void sum_block(const float* queries, size_t nq, const float* rows, size_t count, size_t dim,
               float* out) {
  constexpr size_t Q = Blocks::kQueries, R = Blocks::kRows;
  block_rows<Q, R>(
      nq, count,
      [&](size_t q, size_t r) {
        const float* a[Q];
        const float* b[R];
        for (size_t j = 0; j < Q; ++j) a[j] = queries + (q + j) * dim;
        for (size_t j = 0; j < R; ++j) b[j] = rows + (r + j) * dim;
        Blocks::template tile<Term>(a, b, dim, out + q * count + r, count);
      },
      [&](size_t q, size_t r, size_t n) {
        sum_scan<Blocks, Term>(queries + q * dim, rows + r * dim, n, dim, RowSource::Cache,
                               out + q * count + r);
      });
}

// --- cosine_distance ---

// 1 - clamp(dot / (norm_b * norm_a), -1, 1) lane by lane, or exactly 1 where
// the denominator is zero, infinite or NaN; norm_a = sqrt(aa), norm_b = sqrt(bb).
inline __m128 cosine_from_norms(__m128 dot, __m128 norm_a, __m128 norm_b) {
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 denom = norm_b * norm_a;
  const __m128 usable = _mm_and_ps(_mm_cmpgt_ps(denom, _mm_setzero_ps()),
                                   _mm_cmplt_ps(denom, _mm_set1_ps(__builtin_inff())));
  // max(-1, c) and min(1, c) return c whenever their comparison is false, so
  // they are exactly "if c < -1 then -1" and "if c > 1 then 1", NaN passing.
  const __m128 c = _mm_min_ps(one, _mm_max_ps(_mm_set1_ps(-1.0f), dot / denom));
  return _mm_blendv_ps(one, one - c, usable);
}

inline float cosine_one(const float* a, const float* b, size_t n) {
  __m256 d = _mm256_setzero_ps(), p = d, q = d;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(a + i), y = _mm256_loadu_ps(b + i);
    d += x * y;
    p += x * x;
    q += y * y;
  }
  __m128 dl = add_halves(d), pl = add_halves(p), ql = add_halves(q);
  for (; i + 4 <= n; i += 4) {
    const __m128 x = _mm_loadu_ps(a + i), y = _mm_loadu_ps(b + i);
    dl += x * y;
    pl += x * x;
    ql += y * y;
  }
  float dot = reduce_lanes(dl), aa = reduce_lanes(pl), bb = reduce_lanes(ql);
  for (; i < n; ++i) {
    dot += a[i] * b[i];
    aa += a[i] * a[i];
    bb += b[i] * b[i];
  }
  return _mm_cvtss_f32(
      cosine_from_norms(_mm_set_ss(dot), _mm_sqrt_ss(_mm_set_ss(aa)), _mm_sqrt_ss(_mm_set_ss(bb))));
}

// The dot product in the order of cosine_one's D sums.
template <class Row>
inline float cosine_dot(const float* a, const Row* b, size_t n) {
  __m256 d = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) d += _mm256_loadu_ps(a + i) * load8(b + i);
  __m128 dl = add_halves(d);
  for (; i + 4 <= n; i += 4) dl += _mm_loadu_ps(a + i) * load4(b + i);
  float dot = reduce_lanes(dl);
  for (; i < n; ++i) dot += a[i] * static_cast<float>(b[i]);
  return dot;
}

// A vector's norm: the square root of its squared norm summed in the order of
// cosine_one's P and Q sums.
inline float cosine_norm(const float* a, size_t n) { return std::sqrt(cosine_dot(a, a, n)); }

inline void cosine_four(const float* a, const float* const* b, size_t n, float* out) {
  const float norm_a = cosine_norm(a, n);  // shared by the four rows
  // Named accumulators rather than arrays keep them in registers.
  __m256 d0 = _mm256_setzero_ps(), d1 = d0, d2 = d0, d3 = d0;
  __m256 q0 = d0, q1 = d0, q2 = d0, q3 = d0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(a + i);
    const auto add_row = [&](__m256& d, __m256& q, const float* row) {
      const __m256 y = _mm256_loadu_ps(row + i);
      d += x * y;
      q += y * y;
    };
    add_row(d0, q0, b[0]);
    add_row(d1, q1, b[1]);
    add_row(d2, q2, b[2]);
    add_row(d3, q3, b[3]);
  }
  __m128 dl[4] = {add_halves(d0), add_halves(d1), add_halves(d2), add_halves(d3)};
  __m128 ql[4] = {add_halves(q0), add_halves(q1), add_halves(q2), add_halves(q3)};
  for (; i + 4 <= n; i += 4) {
    const __m128 x = _mm_loadu_ps(a + i);
    for (size_t r = 0; r < 4; ++r) {
      const __m128 y = _mm_loadu_ps(b[r] + i);
      dl[r] += x * y;
      ql[r] += y * y;
    }
  }
  // From here on lane r carries row r.
  __m128 dot = reduce_lanes4(dl), bb = reduce_lanes4(ql);
  for (; i < n; ++i) {
    const __m128 x = _mm_set1_ps(a[i]), y = column(b, i);
    dot += x * y;
    bb += y * y;
  }
  _mm_storeu_ps(out, cosine_from_norms(dot, _mm_set1_ps(norm_a), _mm_sqrt_ps(bb)));
}

// Everything after the 8-element block loop of four rows' dot products: dl[r]
// is row r's D, the rows' norms (cosine_norm) are norm_b[0..4), the query's
// norm_a.
template <class Row>
inline void cosine_finish_four(const float* a, float norm_a, const Row* const* b,
                               const float* norm_b, size_t n, __m128 dl[4], float* out) {
  size_t i = after_blocks(n, 8);
  for (; i + 4 <= n; i += 4) {
    const __m128 x = _mm_loadu_ps(a + i);
    for (size_t r = 0; r < 4; ++r) dl[r] += x * load4(b[r] + i);
  }
  // From here on lane r carries row r.
  __m128 dot = reduce_lanes4(dl);
  for (; i < n; ++i) dot += _mm_set1_ps(a[i]) * column(b, i);
  _mm_storeu_ps(out, cosine_from_norms(dot, _mm_set1_ps(norm_a), _mm_loadu_ps(norm_b)));
}

// Four rows whose norms (cosine_norm) norm_b[0..4) are known, against a query
// of norm norm_a: only the dot products are summed.
template <class Row>
inline void cosine_four_with_norms(const float* a, float norm_a, const Row* const* b,
                                   const float* norm_b, size_t n, float* out) {
  __m256 d0 = _mm256_setzero_ps(), d1 = d0, d2 = d0, d3 = d0;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(a + i);
    d0 += x * load8(b[0] + i);
    d1 += x * load8(b[1] + i);
    d2 += x * load8(b[2] + i);
    d3 += x * load8(b[3] + i);
  }
  __m128 dl[4] = {add_halves(d0), add_halves(d1), add_halves(d2), add_halves(d3)};
  cosine_finish_four(a, norm_a, b, norm_b, n, dl, out);
}

// The block loop of Q queries' dot products with four rows, each pair in
// cosine_dot's order: dl[q][r] is the pair's D.
template <size_t Q>
inline void cosine_tile(const float* const* a, const float* const* b, size_t n, __m128 dl[Q][4]) {
  __m256 d[Q][4];
  for (size_t q = 0; q < Q; ++q) {
    for (size_t r = 0; r < 4; ++r) d[q][r] = _mm256_setzero_ps();
  }
  for (size_t i = 0; i + 8 <= n; i += 8) {
    __m256 x[Q];
    for (size_t q = 0; q < Q; ++q) x[q] = _mm256_loadu_ps(a[q] + i);
    for (size_t r = 0; r < 4; ++r) {
      const __m256 y = _mm256_loadu_ps(b[r] + i);
      for (size_t q = 0; q < Q; ++q) d[q][r] += x[q] * y;
    }
  }
  for (size_t q = 0; q < Q; ++q) {
    for (size_t r = 0; r < 4; ++r) dl[q][r] = add_halves(d[q][r]);
  }
}

template <class Row>
inline float cosine_one_with_norms(const float* a, float norm_a, const Row* b, float norm_b,
                                  size_t n) {
  return _mm_cvtss_f32(
      cosine_from_norms(_mm_set_ss(cosine_dot(a, b, n)), _mm_set_ss(norm_a), _mm_set_ss(norm_b)));
}

inline void cosine_scan(const float* query, float query_norm, const float* rows,
                        const float* row_norms, size_t count, size_t dim, RowSource source,
                        float* out) {
  scan_rows(
      rows, count, dim, source, out,
      [&](size_t r, const float* const* group, float* group_out) {
        cosine_four_with_norms(query, query_norm, group, row_norms + r, dim, group_out);
      },
      [&](size_t r, const float* row) {
        return cosine_one_with_norms(query, query_norm, row, row_norms[r], dim);
      });
}

template <size_t Q>
void cosine_block(const float* queries, const float* query_norms, size_t nq, const float* rows,
                  const float* row_norms, size_t count, size_t dim, float* out) {
  block_rows<Q, 4>(
      nq, count,
      [&](size_t q, size_t r) {
        const float* a[Q];
        for (size_t j = 0; j < Q; ++j) a[j] = queries + (q + j) * dim;
        const float* const b[4] = {rows + r * dim, rows + (r + 1) * dim, rows + (r + 2) * dim,
                                   rows + (r + 3) * dim};
        __m128 dl[Q][4];
        cosine_tile<Q>(a, b, dim, dl);
        for (size_t j = 0; j < Q; ++j) {
          cosine_finish_four(a[j], query_norms[q + j], b, row_norms + r, dim, dl[j],
                             out + (q + j) * count + r);
        }
      },
      [&](size_t q, size_t r, size_t n) {
        cosine_scan(queries + q * dim, query_norms[q], rows + r * dim, row_norms + r, n, dim,
                    RowSource::Cache, out + q * count + r);
      });
}

// --- whole-byte queries against byte rows (BytePairDistanceFn) ---

// Sixteen bytes in 16-bit lanes.
inline __m256i widen16(const uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Term::of_bytes of sixteen lanes, pairs of neighbouring terms summed into
// eight 32-bit lanes.
template <class Term>
inline __m256i byte_pair_terms(__m256i a, __m256i b) {
  if constexpr (std::is_same_v<Term, L2Term>) {
    const __m256i d = _mm256_sub_epi16(a, b);
    return _mm256_madd_epi16(d, d);
  } else {
    return _mm256_madd_epi16(a, b);
  }
}

inline int64_t sum_lanes(__m256i v) {
  alignas(32) int32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), v);
  int64_t sum = 0;
  for (int32_t lane : lanes) sum += lane;
  return sum;
}

template <class Term>
float byte_pair_one(const uint8_t* a, const uint8_t* b, size_t n) {
  if (n > kMaxBytePairLength) return __builtin_nanf("");
  __m256i acc = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    acc = _mm256_add_epi32(acc, byte_pair_terms<Term>(widen16(a + i), widen16(b + i)));
  }
  int64_t sum = sum_lanes(acc);
  for (; i < n; ++i) sum += Term::of_bytes(a[i], b[i]);
  return exact_or_nan<Term>(sum);
}

template <class Term>
void byte_pair_four(const uint8_t* a, const uint8_t* const* b, size_t n, float* out) {
  if (n > kMaxBytePairLength) {
    std::fill_n(out, 4, __builtin_nanf(""));
    return;
  }
  __m256i acc0 = _mm256_setzero_si256(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i x = widen16(a + i);
    acc0 = _mm256_add_epi32(acc0, byte_pair_terms<Term>(x, widen16(b[0] + i)));
    acc1 = _mm256_add_epi32(acc1, byte_pair_terms<Term>(x, widen16(b[1] + i)));
    acc2 = _mm256_add_epi32(acc2, byte_pair_terms<Term>(x, widen16(b[2] + i)));
    acc3 = _mm256_add_epi32(acc3, byte_pair_terms<Term>(x, widen16(b[3] + i)));
  }
  const int64_t sums[4] = {sum_lanes(acc0), sum_lanes(acc1), sum_lanes(acc2), sum_lanes(acc3)};
  for (size_t r = 0; r < 4; ++r) {
    int64_t sum = sums[r];
    for (size_t j = i; j < n; ++j) sum += Term::of_bytes(a[j], b[r][j]);
    out[r] = exact_or_nan<Term>(sum);
  }
}

// --- the kernel set ---

template <class Blocks>
constexpr KernelSet vector_kernel_set(const char* name) {
  return {name,
          {sum_one<Blocks, L2Term, float>, sum_four<Blocks, L2Term, float>,
           l2_four_bounded<Blocks, float>},
          {cosine_one, cosine_four, four_ignoring_bound<cosine_four, float>},
          {sum_one<Blocks, DotTerm, float>, sum_four<Blocks, DotTerm, float>,
           four_ignoring_bound<sum_four<Blocks, DotTerm, float>, float>},
          {cosine_one_with_norms<float>, cosine_four_with_norms<float>},
          {sum_scan<Blocks, L2Term>, sum_scan<Blocks, DotTerm>, cosine_norm, cosine_scan,
           sum_block<Blocks, L2Term>, sum_block<Blocks, DotTerm>,
           cosine_block<Blocks::kCosineQueries>},
          {{sum_one<Blocks, L2Term, uint8_t>, l2_four_bounded<Blocks, uint8_t>,
            byte_pair_one<L2Term>, byte_pair_four<L2Term>},
           {sum_one<Blocks, DotTerm, uint8_t>,
            four_ignoring_bound<sum_four<Blocks, DotTerm, uint8_t>, uint8_t>,
            byte_pair_one<DotTerm>, byte_pair_four<DotTerm>},
           {cosine_one_with_norms<uint8_t>, cosine_four_with_norms<uint8_t>}}};
}

}  // namespace
}  // namespace zudarav::distance_detail
