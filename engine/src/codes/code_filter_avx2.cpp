// The AVX2 form of the code filter (compiled with -mavx2): a 256-bit
// register holds eight rows. vpmaddubsw multiplies a row's bytes by a
// query's and adds neighbouring products into 16-bit lanes, which is exact
// only while a pair stays within 2^15: rows are coded in -63..63 (stored
// plus 64), so a pair is at most 2 * 127^2. vpmaddwd then adds the pairs
// into each row's 32-bit sum.
#include <immintrin.h>

#include <cstring>

#include "blocked_filter.h"

namespace zudarav::code_filter_detail {
namespace {

// Queries scored at once against half a group (sixteen rows, two
// registers): eight sums, the rows, a query and the products fill the
// sixteen registers.
constexpr size_t kQueryBlock = 4;
constexpr size_t kQuarter = kCodeGroupRows / 4;

// Rows r..r+8 of the group that query's bound rules out, as bits. Inlined:
// a call would pass its registers through memory.
template <Metric kMetric>
[[gnu::always_inline]] inline uint32_t beyond(__m256i sum, const CodedGroup& group, size_t r,
                                              const CodedQuery& query, CodeSlack slack,
                                              float threshold) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256 bound = lower_bound<kMetric>(
      _mm256_cvtepi32_ps(sum), _mm256_loadu_ps(group.scale + r),
      _mm256_loadu_ps(group.residual + r), _mm256_loadu_ps(group.code_norm + r),
      _mm256_loadu_ps(group.base + r), query, slack,
      [&](__m256 v) { return _mm256_andnot_ps(sign, v); });
  return static_cast<uint32_t>(
      _mm256_movemask_ps(_mm256_cmp_ps(bound, _mm256_set1_ps(threshold), _CMP_GT_OQ)));
}

template <Metric kMetric, size_t Q>
struct Avx2Block {
  [[gnu::noinline]] static void run(const CodedQuery* queries, const CodedGroup& group, size_t dim4,
                  CodeSlack slack, const float* thresholds, uint32_t* masks) {
    const __m256i ones = _mm256_set1_epi16(1);
    uint32_t ruled_out[Q] = {};
    for (size_t half = 0; half < 2; ++half) {
      __m256i lo[Q], hi[Q];
      for (size_t q = 0; q < Q; ++q) lo[q] = hi[q] = _mm256_set1_epi32(queries[q].bias);
      for (size_t j = 0; j < dim4; ++j) {
        const uint8_t* rows = group.codes + j * 4 * kCodeGroupRows + half * 8 * kQuarter;
        const __m256i rows_lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows));
        const __m256i rows_hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + 32));
        for (size_t q = 0; q < Q; ++q) {
          int32_t four;
          std::memcpy(&four, queries[q].codes + j * 4, sizeof four);
          const __m256i query = _mm256_set1_epi32(four);
          lo[q] = _mm256_add_epi32(lo[q],
                                   _mm256_madd_epi16(_mm256_maddubs_epi16(rows_lo, query), ones));
          hi[q] = _mm256_add_epi32(hi[q],
                                   _mm256_madd_epi16(_mm256_maddubs_epi16(rows_hi, query), ones));
        }
      }
      const size_t r = half * 2 * kQuarter;
      for (size_t q = 0; q < Q; ++q) {
        ruled_out[q] |= beyond<kMetric>(lo[q], group, r, queries[q], slack, thresholds[q]) << r;
        ruled_out[q] |=
            beyond<kMetric>(hi[q], group, r + kQuarter, queries[q], slack, thresholds[q])
            << (r + kQuarter);
      }
    }
    for (size_t q = 0; q < Q; ++q) masks[q] = ~ruled_out[q];
  }
};

}  // namespace

const CodeFilterKernels& avx2_code_filter() {
  static constexpr CodeFilterKernels kernels =
      BlockedFilter<Avx2Block, kQueryBlock>::kernels<64>("avx2");
  return kernels;
}

}  // namespace zudarav::code_filter_detail
