// The AVX-512 VNNI form of the walk-code sums (compiled with -mavx512f
// -mavx512bw -mavx512vnni): vpdpbusd multiplies unsigned row bytes (or
// nibbles) by signed query bytes and adds each four products into a 32-bit
// lane, without saturating. The row's last bytes come in through a masked
// load; past them the lanes are zero.
#include <immintrin.h>

#include "walk_code.h"

namespace zudarav::walk_code_detail {
namespace {

// Folds 512 bits down to 256, 128, 64 and then 32 by adding halves. Integer adds are exact, so the
// fold order does not change the total.
int32_t lane_sum(__m512i v) {
  const __m256i eight = _mm256_add_epi32(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
  const __m128i four = _mm_add_epi32(_mm256_castsi256_si128(eight), _mm256_extracti128_si256(eight, 1));
  const __m128i two = _mm_add_epi32(four, _mm_unpackhi_epi64(four, four));
  return _mm_cvtsi128_si32(_mm_add_epi32(two, _mm_shuffle_epi32(two, 1)));
}

// Loads a full 64 bytes while that many remain. Otherwise only the low n - i bytes are loaded, and
// the rest of the register is zero. Here n - i is 1..63, so the shift stays below 64. For n = 100,
// the second step loads 36 bytes.
__m512i load_row(const uint8_t* row, size_t i, size_t n) {
  if (i + 64 <= n) return _mm512_loadu_si512(row + i);
  return _mm512_maskz_loadu_epi8((__mmask64{1} << (n - i)) - 1, row + i);
}

// One vpdpbusd runs per 64 dimensions, with the row as the unsigned operand and the query as
// signed. Row lanes past n are zero, so whatever query bytes are loaded there add nothing, and no
// tail loop is needed.
int32_t dot8(const int8_t* query, const uint8_t* row, size_t n) {
  __m512i sum = _mm512_setzero_si512();
  for (size_t i = 0; i < n; i += 64) {
    sum = _mm512_dpbusd_epi32(sum, load_row(row, i, n), _mm512_loadu_si512(query + i));
  }
  return lane_sum(sum);
}

// The nibbles are split as in the AVX2 form. Low and high nibbles meet the even and odd query
// halves in two vpdpbusd into the one accumulator.
int32_t dot4(const int8_t* even, const int8_t* odd, const uint8_t* row, size_t n) {
  const __m512i nibble = _mm512_set1_epi8(15);
  __m512i sum = _mm512_setzero_si512();
  for (size_t i = 0; i < n; i += 64) {
    const __m512i r = load_row(row, i, n);
    sum = _mm512_dpbusd_epi32(sum, _mm512_and_si512(r, nibble), _mm512_loadu_si512(even + i));
    sum = _mm512_dpbusd_epi32(sum, _mm512_and_si512(_mm512_srli_epi16(r, 4), nibble),
                              _mm512_loadu_si512(odd + i));
  }
  return lane_sum(sum);
}

// The query block is loaded once a step and shared by four independent accumulators.
void dot8_four(const int8_t* query, const uint8_t* const rows[4], size_t n, int32_t out[4]) {
  __m512i sum[4] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(),
                    _mm512_setzero_si512()};
  for (size_t i = 0; i < n; i += 64) {
    const __m512i q = _mm512_loadu_si512(query + i);
    for (size_t r = 0; r < 4; ++r) sum[r] = _mm512_dpbusd_epi32(sum[r], load_row(rows[r], i, n), q);
  }
  for (size_t r = 0; r < 4; ++r) out[r] = lane_sum(sum[r]);
}

void dot4_four(const int8_t* even, const int8_t* odd, const uint8_t* const rows[4], size_t n,
               int32_t out[4]) {
  const __m512i nibble = _mm512_set1_epi8(15);
  __m512i sum[4] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(),
                    _mm512_setzero_si512()};
  for (size_t i = 0; i < n; i += 64) {
    const __m512i e = _mm512_loadu_si512(even + i);
    const __m512i o = _mm512_loadu_si512(odd + i);
    for (size_t r = 0; r < 4; ++r) {
      const __m512i row = load_row(rows[r], i, n);
      sum[r] = _mm512_dpbusd_epi32(sum[r], _mm512_and_si512(row, nibble), e);
      sum[r] = _mm512_dpbusd_epi32(sum[r], _mm512_and_si512(_mm512_srli_epi16(row, 4), nibble), o);
    }
  }
  for (size_t r = 0; r < 4; ++r) out[r] = lane_sum(sum[r]);
}

}  // namespace

const WalkKernels& vnni_walk_kernels() {
  static constexpr WalkKernels kernels{"vnni", dot8, dot4, dot8_four, dot4_four};
  return kernels;
}

}  // namespace zudarav::walk_code_detail
