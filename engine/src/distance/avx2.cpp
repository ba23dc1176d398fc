// The AVX2 path (compiled with -mavx2, never with FMA): each 16-element block
// keeps its four accumulators in two 256-bit registers, A0|A1 and A2|A3.
#include <immintrin.h>

#include <cstddef>

#include "paths.h"
#include "vector_kernels.h"

namespace zudarav::distance_detail {
namespace {

struct Avx2Blocks {
  template <class Term, class Row>
  static __m128 one(const float* a, const Row* b, size_t n) {
    __m256 a01 = _mm256_setzero_ps(), a23 = a01;
    for (size_t i = 0; i + 16 <= n; i += 16) {
      a01 += Term::of(_mm256_loadu_ps(a + i), load8(b + i));
      a23 += Term::of(_mm256_loadu_ps(a + i + 8), load8(b + i + 8));
    }
    return combine_accumulators(a01, a23);
  }

  // Four rows interleaved: eight independent addition chains, kept in named
  // accumulators rather than arrays so that they stay in registers.
  struct Four {
    __m256 r0_01 = _mm256_setzero_ps(), r0_23 = r0_01, r1_01 = r0_01, r1_23 = r0_01;
    __m256 r2_01 = r0_01, r2_23 = r0_01, r3_01 = r0_01, r3_23 = r0_01;
  };

  // The blocks of elements [begin, end) of four rows added into acc.
  template <class Term, class Row>
  static void add_four(Four& acc, const float* a, const Row* const* b, size_t begin,
                       size_t end) {
    for (size_t i = begin; i + 16 <= end; i += 16) {
      const __m256 x01 = _mm256_loadu_ps(a + i), x23 = _mm256_loadu_ps(a + i + 8);
      acc.r0_01 += Term::of(x01, load8(b[0] + i));
      acc.r0_23 += Term::of(x23, load8(b[0] + i + 8));
      acc.r1_01 += Term::of(x01, load8(b[1] + i));
      acc.r1_23 += Term::of(x23, load8(b[1] + i + 8));
      acc.r2_01 += Term::of(x01, load8(b[2] + i));
      acc.r2_23 += Term::of(x23, load8(b[2] + i + 8));
      acc.r3_01 += Term::of(x01, load8(b[3] + i));
      acc.r3_23 += Term::of(x23, load8(b[3] + i + 8));
    }
  }

  // V of each row from the blocks added so far.
  static void sums(const Four& acc, __m128 v[4]) {
    v[0] = combine_accumulators(acc.r0_01, acc.r0_23);
    v[1] = combine_accumulators(acc.r1_01, acc.r1_23);
    v[2] = combine_accumulators(acc.r2_01, acc.r2_23);
    v[3] = combine_accumulators(acc.r3_01, acc.r3_23);
  }

  // Two queries against two rows: the eight accumulators of four pairs fill
  // half the sixteen registers, beside the queries' four halves.
  static constexpr size_t kQueries = 2, kRows = 2, kCosineQueries = 2;

  template <class Term>
  static void tile(const float* const* a, const float* const* b, size_t n, float* out,
                   size_t stride) {
    __m256 acc01[kQueries][kRows], acc23[kQueries][kRows];
    for (size_t q = 0; q < kQueries; ++q) {
      for (size_t r = 0; r < kRows; ++r) acc01[q][r] = acc23[q][r] = _mm256_setzero_ps();
    }
    for (size_t i = 0; i + 16 <= n; i += 16) {
      __m256 x01[kQueries], x23[kQueries];
      for (size_t q = 0; q < kQueries; ++q) {
        x01[q] = _mm256_loadu_ps(a[q] + i);
        x23[q] = _mm256_loadu_ps(a[q] + i + 8);
      }
      for (size_t r = 0; r < kRows; ++r) {
        const __m256 y01 = _mm256_loadu_ps(b[r] + i), y23 = _mm256_loadu_ps(b[r] + i + 8);
        for (size_t q = 0; q < kQueries; ++q) {
          acc01[q][r] += Term::of(x01[q], y01);
          acc23[q][r] += Term::of(x23[q], y23);
        }
      }
    }
    for (size_t q = 0; q < kQueries; ++q) {
      const __m128 v[kRows] = {combine_accumulators(acc01[q][0], acc23[q][0]),
                               combine_accumulators(acc01[q][1], acc23[q][1])};
      finish_two<Term>(a[q], b, n, v, out + q * stride);
    }
  }
};

}  // namespace

const KernelSet& avx2_kernel_set() {
  static constexpr KernelSet set = vector_kernel_set<Avx2Blocks>("avx2");
  return set;
}

}  // namespace zudarav::distance_detail
