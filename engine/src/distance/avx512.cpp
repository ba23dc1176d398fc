// The AVX-512 path (compiled with -mavx512f -mavx512vl -mavx2; no FMA
// intrinsics, and -ffp-contract=off keeps the compiler from fusing): one
// 512-bit register holds A0|A1|A2|A3 of a 16-element block.
#include <immintrin.h>

#include <cstddef>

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

struct Avx512Blocks {
  template <class Term>
  static __m128 one(const float* a, const float* b, size_t n) {
    __m512 acc = _mm512_setzero_ps();
    for (size_t i = 0; i + 16 <= n; i += 16) {
      acc += Term::of(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i));
    }
    return combine_accumulators(acc);
  }

  // Four rows interleaved: four independent addition chains. Named
  // accumulators rather than an array keep them in registers.
  template <class Term>
  static void four(const float* a, const float* const* b, size_t n, __m128 v[4]) {
    __m512 acc0 = _mm512_setzero_ps(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
    for (size_t i = 0; i + 16 <= n; i += 16) {
      const __m512 x = _mm512_loadu_ps(a + i);
      acc0 += Term::of(x, _mm512_loadu_ps(b[0] + i));
      acc1 += Term::of(x, _mm512_loadu_ps(b[1] + i));
      acc2 += Term::of(x, _mm512_loadu_ps(b[2] + i));
      acc3 += Term::of(x, _mm512_loadu_ps(b[3] + i));
    }
    v[0] = combine_accumulators(acc0);
    v[1] = combine_accumulators(acc1);
    v[2] = combine_accumulators(acc2);
    v[3] = combine_accumulators(acc3);
  }
};

}  // namespace

const KernelSet& avx512_kernel_set() {
  static constexpr KernelSet set = vector_kernel_set<Avx512Blocks>("avx512");
  return set;
}

}  // namespace zudarav::distance_detail
