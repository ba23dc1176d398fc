// The per-element term of l2_squared and dot_distance, and how the final sum
// becomes the distance. Written once for every width: each operator works on
// a float and, lane by lane, on the compiler's vector types (__m128 ... __m512).
#pragma once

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
  // A sign flip of the whole sum: exactly the negated dot product.
  template <class V>
  static V result(V sum) {
    return -sum;
  }
};

}  // namespace
}  // namespace zudarav::distance_detail
