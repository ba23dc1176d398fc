// The per-element term of l2_squared and dot_distance, and how the final sum
// becomes the distance. Written once for every width: each operator works on
// a float and, lane by lane, on the compiler's vector types (__m128 ... __m512).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zudarav::distance_detail {

// Internal linkage on purpose: each instruction-set file gets its own copy,
// so the linker can never hand the scalar path a copy built for AVX-512.
namespace {

struct L2Term {
  // The difference is rounded, then its square is rounded before any addition.
  template <class V>
  static V of(V a, V b) {
    V d = a - b;
    return d * d;
  }
  // The term of two whole bytes, exactly.
  static int32_t of_bytes(int32_t a, int32_t b) { return (a - b) * (a - b); }
  template <class V>
  static V result(V sum) {
    return sum;
  }
};

struct DotTerm {
  template <class V>
  static V of(V a, V b) {
    return a * b;
  }
  static int32_t of_bytes(int32_t a, int32_t b) { return a * b; }
  // A sign flip of the whole sum: exactly the negated dot product.
  template <class V>
  static V result(V sum) {
    return -sum;
  }
};

// Rows longer than this are left to the float kernels by the whole-byte
// ones (BytePairDistanceFn): their 32-bit lanes then never overflow.
constexpr size_t kMaxBytePairLength = size_t{1} << 16;

// The distance of an exact sum of whole-byte terms: the float kernels' own
// result while the sum is at most 2^24, otherwise NaN.
template <class Term>
float exact_or_nan(int64_t sum) {
  if (sum > (int64_t{1} << 24)) return __builtin_nanf("");
  return Term::result(static_cast<float>(sum));
}

}  // namespace
}  // namespace zudarav::distance_detail
