// The AVX-512 path (compiled with -mavx512f -mavx512vl -mavx2; no FMA
// intrinsics, and -ffp-contract=off keeps the compiler from fusing): one
// 512-bit register holds A0|A1|A2|A3 of a 16-element block.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "paths.h"
#include "vector_kernels.h"

namespace zudarav::distance_detail {
namespace {

// (A0 + A1) + (A2 + A3) from A0|A1|A2|A3. The halves are taken with a plain
// shuffle: GCC 12's 512-to-256-bit extract intrinsics raise a false
// uninitialised-value warning.
inline __m128 combine_accumulators(__m512 acc) {
  const __m256 a01 = __builtin_shufflevector(acc, acc, 0, 1, 2, 3, 4, 5, 6, 7);
  const __m256 a23 = __builtin_shufflevector(acc, acc, 8, 9, 10, 11, 12, 13, 14, 15);
  return combine_accumulators(a01, a23);
}

// The 128-bit lanes 0 and 2 of x, then those of y (even), or lanes 1 and 3
// of each (odd).
inline __m512 even_lanes(__m512 x, __m512 y) {
  return __builtin_shufflevector(x, y, 0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27);
}
inline __m512 odd_lanes(__m512 x, __m512 y) {
  return __builtin_shufflevector(x, y, 4, 5, 6, 7, 12, 13, 14, 15, 20, 21, 22, 23, 28, 29, 30, 31);
}

// combine_accumulators of four registers at once: 128-bit lane r of the
// result holds V of acc[r]. Whole lanes are regrouped so that every addition
// adds the same two partial sums, in the same order, as for one register.
inline __m512 combine_four(const __m512 acc[4]) {
  // A0 + A1 and A2 + A3 of acc[0] and acc[1], then of acc[2] and acc[3].
  const __m512 w01 = even_lanes(acc[0], acc[1]) + odd_lanes(acc[0], acc[1]);
  const __m512 w23 = even_lanes(acc[2], acc[3]) + odd_lanes(acc[2], acc[3]);
  return even_lanes(w01, w23) + odd_lanes(w01, w23);
}

// reduce_lanes of each 128-bit lane of v: lane r's sum in element r.
inline __m128 reduce_each_lane(__m512 v) {
  // V0 + V1 in element 0 of each lane, V2 + V3 in element 2.
  const __m512 pairs = v + __builtin_shufflevector(v, v, 1, 1, 3, 3, 5, 5, 7, 7, 9, 9, 11, 11, 13,
                                                   13, 15, 15);
  const __m512 sums = pairs + __builtin_shufflevector(pairs, pairs, 2, 2, 2, 2, 6, 6, 6, 6, 10, 10,
                                                      10, 10, 14, 14, 14, 14);
  return __builtin_shufflevector(sums, sums, 0, 4, 8, 12);
}

// Sixteen consecutive elements of a row, as floats. The masked forms with
// every lane set are the plain conversions; GCC 12 raises a false
// uninitialised-value warning on the unmasked ones.
inline __m512 load16(const float* p) { return _mm512_loadu_ps(p); }
inline __m512 load16(const uint8_t* p) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return _mm512_maskz_cvtepi32_ps(0xFFFF, _mm512_maskz_cvtepu8_epi32(0xFFFF, bytes));
}

struct Avx512Blocks {
  template <class Term, class Row>
  static __m128 one(const float* a, const Row* b, size_t n) {
    __m512 acc = _mm512_setzero_ps();
    for (size_t i = 0; i + 16 <= n; i += 16) acc += Term::of(_mm512_loadu_ps(a + i), load16(b + i));
    return combine_accumulators(acc);
  }

  // Four rows interleaved: four independent addition chains, kept in named
  // accumulators rather than an array so that they stay in registers.
  struct Four {
    __m512 r0 = _mm512_setzero_ps(), r1 = r0, r2 = r0, r3 = r0;
  };

  // The blocks of elements [begin, end) of four rows added into acc.
  template <class Term, class Row>
  static void add_four(Four& acc, const float* a, const Row* const* b, size_t begin,
                       size_t end) {
    for (size_t i = begin; i + 16 <= end; i += 16) {
      const __m512 x = _mm512_loadu_ps(a + i);
      acc.r0 += Term::of(x, load16(b[0] + i));
      acc.r1 += Term::of(x, load16(b[1] + i));
      acc.r2 += Term::of(x, load16(b[2] + i));
      acc.r3 += Term::of(x, load16(b[3] + i));
    }
  }

  // V of each row from the blocks added so far.
  static void sums(const Four& acc, __m128 v[4]) {
    v[0] = combine_accumulators(acc.r0);
    v[1] = combine_accumulators(acc.r1);
    v[2] = combine_accumulators(acc.r2);
    v[3] = combine_accumulators(acc.r3);
  }

  // Four queries against four rows: sixteen accumulators, half the registers.
  static constexpr size_t kQueries = 4, kRows = 4, kCosineQueries = 4;

  template <class Term>
  static void tile(const float* const* a, const float* const* b, size_t n, float* out,
                   size_t stride) {
    __m512 acc[kQueries][kRows];
    for (size_t q = 0; q < kQueries; ++q) {
      for (size_t r = 0; r < kRows; ++r) acc[q][r] = _mm512_setzero_ps();
    }
    for (size_t i = 0; i + 16 <= n; i += 16) {
      __m512 x[kQueries];
      for (size_t q = 0; q < kQueries; ++q) x[q] = _mm512_loadu_ps(a[q] + i);
      for (size_t r = 0; r < kRows; ++r) {
        const __m512 y = _mm512_loadu_ps(b[r] + i);
        for (size_t q = 0; q < kQueries; ++q) acc[q][r] += Term::of(x[q], y);
      }
    }
    for (size_t q = 0; q < kQueries; ++q) {
      const __m512 v = combine_four(acc[q]);
      if (n % 16 == 0) {  // nothing follows the block loop but the reduction
        _mm_storeu_ps(out + q * stride, Term::result(reduce_each_lane(v)));
      } else {
        __m128 lanes[kRows] = {
            __builtin_shufflevector(v, v, 0, 1, 2, 3), __builtin_shufflevector(v, v, 4, 5, 6, 7),
            __builtin_shufflevector(v, v, 8, 9, 10, 11),
            __builtin_shufflevector(v, v, 12, 13, 14, 15)};
        finish_four<Term>(a[q], b, n, lanes, out + q * stride);
      }
    }
  }
};

}  // namespace

const KernelSet& avx512_kernel_set() {
  static constexpr KernelSet set = vector_kernel_set<Avx512Blocks>("avx512");
  return set;
}

}  // namespace zudarav::distance_detail
