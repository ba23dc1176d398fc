// The AVX-512 VNNI form of the code filter (compiled with -mavx512f
// -mavx512bw -mavx512vnni): two 512-bit registers hold a group's 32 rows,
// and each vpdpbusd adds four byte products to the sums of sixteen rows.
#include <immintrin.h>

#include <cstring>

#include "blocked_filter.h"

namespace zudarav::code_filter_detail {
namespace {

// Queries scored at once against a group: their sums stay in registers
// (2 per query), and each load of the group's codes serves all of them.
constexpr size_t kQueryBlock = 12;
constexpr size_t kHalf = kCodeGroupRows / 2;

// sum + the byte products of u8 (unsigned) and s8 (signed), four to a lane.
// GCC 12 copies the sum of _mm512_dpbusd_epi32 into a fresh register and
// back on every call (two moves per multiply-add); the tied operand here
// keeps each sum in its register.
inline __m512i dpbusd(__m512i sum, __m512i u8, __m512i s8) {
  asm("vpdpbusd %2, %1, %0" : "+v"(sum) : "v"(u8), "v"(s8));
  return sum;
}

// The masked conversion with every lane set is the plain one; GCC 12 raises
// a false uninitialised-value warning on the unmasked form. Inlined: a call
// would pass its registers through memory for every query and half-group.
template <Metric kMetric>
[[gnu::always_inline]] inline __mmask16 beyond(__m512i sum, const CodedGroup& group, size_t half,
                                               const CodedQuery& query, CodeSlack slack,
                                               float threshold) {
  const size_t r = half * kHalf;
  const __m512 bound = lower_bound<kMetric>(
      _mm512_maskz_cvtepi32_ps(0xFFFF, sum), _mm512_loadu_ps(group.scale + r),
      _mm512_loadu_ps(group.residual + r), _mm512_loadu_ps(group.code_norm + r),
      _mm512_loadu_ps(group.base + r), query, slack, [](__m512 v) { return _mm512_abs_ps(v); });
  return _mm512_cmp_ps_mask(bound, _mm512_set1_ps(threshold), _CMP_GT_OQ);
}

template <Metric kMetric, size_t Q>
struct VnniBlock {
  [[gnu::noinline]] static void run(const CodedQuery* queries, const CodedGroup& group, size_t dim4,
                  CodeSlack slack, const float* thresholds, uint32_t* masks) {
    __m512i lo[Q], hi[Q];
    for (size_t q = 0; q < Q; ++q) lo[q] = hi[q] = _mm512_set1_epi32(queries[q].bias);
    for (size_t j = 0; j < dim4; ++j) {
      const uint8_t* four_dims = group.codes + j * 4 * kCodeGroupRows;
      const __m512i rows_lo = _mm512_loadu_si512(four_dims);
      const __m512i rows_hi = _mm512_loadu_si512(four_dims + 4 * kHalf);
      for (size_t q = 0; q < Q; ++q) {
        int32_t four;
        std::memcpy(&four, queries[q].codes + j * 4, sizeof four);
        const __m512i query = _mm512_set1_epi32(four);
        lo[q] = dpbusd(lo[q], rows_lo, query);
        hi[q] = dpbusd(hi[q], rows_hi, query);
      }
    }
    for (size_t q = 0; q < Q; ++q) {
      const uint32_t ruled_out =
          uint32_t{beyond<kMetric>(lo[q], group, 0, queries[q], slack, thresholds[q])} |
          uint32_t{beyond<kMetric>(hi[q], group, 1, queries[q], slack, thresholds[q])} << kHalf;
      masks[q] = ~ruled_out;
    }
  }
};

}  // namespace

const CodeFilterKernels& vnni_code_filter() {
  static constexpr CodeFilterKernels kernels =
      BlockedFilter<VnniBlock, kQueryBlock>::kernels<128>("avx512vnni");
  return kernels;
}

}  // namespace zudarav::code_filter_detail
