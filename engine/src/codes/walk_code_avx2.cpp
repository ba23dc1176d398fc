// The AVX2 form of the walk-code sums (compiled with -mavx2). Under 8 bits
// the bytes widen to 16-bit lanes for vpmaddwd: a row byte reaches 255,
// which vpmaddubsw's 16-bit pairs could not hold against a query byte.
// Under 4 bits a pair of nibble-by-byte products stays within 2 * 15 * 128,
// so vpmaddubsw sums them exactly.
#include <immintrin.h>

#include "walk_code.h"

namespace zudarav::walk_code_detail {
namespace {

// Adds the eight 32-bit lanes by folding: the upper 128 bits onto the lower, then the upper 64
// onto the lower, then lane 1 onto lane 0. Integer adds are exact, so the total does not depend on
// the order of folding.
int32_t lane_sum(__m256i v) {
  const __m128i four = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  const __m128i two = _mm_add_epi32(four, _mm_unpackhi_epi64(four, four));
  return _mm_cvtsi128_si32(_mm_add_epi32(two, _mm_shuffle_epi32(two, 1)));
}

// Each step takes sixteen dimensions. Row bytes widen as unsigned and query bytes as signed to 16
// bits, and vpmaddwd adds each pair of products into a 32-bit lane, at most 2 * 255 * 128 = 65,280
// in size. The last n mod 16 bytes are summed one by one: for n = 100, six steps cover 96 and the
// tail loop covers the last 4.
int32_t dot8(const int8_t* query, const uint8_t* row, size_t n) {
  __m256i sum = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i r = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i)));
    const __m256i q =
        _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(query + i)));
    sum = _mm256_add_epi32(sum, _mm256_madd_epi16(r, q));
  }
  int32_t total = lane_sum(sum);
  for (; i < n; ++i) total += int32_t{query[i]} * int32_t{row[i]};
  return total;
}

// Each step takes thirty-two row bytes. The 16-bit shift by 4 moves each upper byte's low nibble
// into the top bits of the byte below, and the second AND with 15 clears it, leaving only high
// nibbles. vpmaddubsw takes the nibbles as its unsigned operand and the query halves as signed.
// Even and odd sums together stay within ±7,680, and vpmaddwd with ones widens them to 32 bits.
int32_t dot4(const int8_t* even, const int8_t* odd, const uint8_t* row, size_t n) {
  const __m256i nibble = _mm256_set1_epi8(15);
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i sum = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i));
    const __m256i lo = _mm256_and_si256(r, nibble);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(r, 4), nibble);
    const __m256i pairs = _mm256_add_epi16(
        _mm256_maddubs_epi16(lo, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(even + i))),
        _mm256_maddubs_epi16(hi, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(odd + i))));
    sum = _mm256_add_epi32(sum, _mm256_madd_epi16(pairs, ones));
  }
  int32_t total = lane_sum(sum);
  for (; i < n; ++i) total += int32_t{even[i]} * (row[i] & 15) + int32_t{odd[i]} * (row[i] >> 4);
  return total;
}

// Each step loads and widens the 16 query bytes once and uses them on all four rows, each row into
// its own accumulator. Every row then gets the same scalar tail from i.
void dot8_four(const int8_t* query, const uint8_t* const rows[4], size_t n, int32_t out[4]) {
  __m256i sum[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                    _mm256_setzero_si256()};
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i q =
        _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(query + i)));
    for (size_t r = 0; r < 4; ++r) {
      const __m256i row =
          _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r] + i)));
      sum[r] = _mm256_add_epi32(sum[r], _mm256_madd_epi16(row, q));
    }
  }
  for (size_t r = 0; r < 4; ++r) {
    int32_t total = lane_sum(sum[r]);
    for (size_t j = i; j < n; ++j) total += int32_t{query[j]} * int32_t{rows[r][j]};
    out[r] = total;
  }
}

// Works as dot4 for each row, with the even and odd query blocks loaded once a step and shared by
// four independent accumulators.
void dot4_four(const int8_t* even, const int8_t* odd, const uint8_t* const rows[4], size_t n,
               int32_t out[4]) {
  const __m256i nibble = _mm256_set1_epi8(15);
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i sum[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                    _mm256_setzero_si256()};
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(even + i));
    const __m256i o = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(odd + i));
    for (size_t r = 0; r < 4; ++r) {
      const __m256i row = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[r] + i));
      const __m256i pairs = _mm256_add_epi16(
          _mm256_maddubs_epi16(_mm256_and_si256(row, nibble), e),
          _mm256_maddubs_epi16(_mm256_and_si256(_mm256_srli_epi16(row, 4), nibble), o));
      sum[r] = _mm256_add_epi32(sum[r], _mm256_madd_epi16(pairs, ones));
    }
  }
  for (size_t r = 0; r < 4; ++r) {
    int32_t total = lane_sum(sum[r]);
    for (size_t j = i; j < n; ++j) {
      total += int32_t{even[j]} * (rows[r][j] & 15) + int32_t{odd[j]} * (rows[r][j] >> 4);
    }
    out[r] = total;
  }
}

}  // namespace

const WalkKernels& avx2_walk_kernels() {
  static constexpr WalkKernels kernels{"avx2", dot8, dot4, dot8_four, dot4_four};
  return kernels;
}

}  // namespace zudarav::walk_code_detail
