// How a vector becomes a code (code_filter.h), written once and compiled
// for each filter's instruction set: sixteen lanes at a time, in the
// compiler's vector types.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <limits>

#include "code_filter.h"

// The copies built without AVX-512 pass 64-byte vectors between their own
// functions, which GCC warns about (at the end of the including file) for
// calls across files built for different instruction sets; these functions
// never leave the file that includes them.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace zudarav::code_filter_detail {
namespace {  // internal linkage: each instruction-set file gets its own copy

using Lanes = float __attribute__((vector_size(64)));
using IntLanes = int32_t __attribute__((vector_size(64)));
using ByteLanes = int8_t __attribute__((vector_size(16)));
constexpr size_t kLanes = 16;

Lanes abs_lanes(Lanes v) { return v < 0 ? -v : v; }

// The sum and the largest of the lanes, halving the lanes at each step: a
// chain of sixteen scalar steps per vector would cost more than coding it.
float lane_sum(Lanes v) {
  using Eight = float __attribute__((vector_size(32)));
  using Four = float __attribute__((vector_size(16)));
  const Eight eight = __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7) +
                      __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15);
  const Four four = __builtin_shufflevector(eight, eight, 0, 1, 2, 3) +
                    __builtin_shufflevector(eight, eight, 4, 5, 6, 7);
  return (four[0] + four[2]) + (four[1] + four[3]);
}

float lane_max(Lanes v) {
  using Eight = float __attribute__((vector_size(32)));
  using Four = float __attribute__((vector_size(16)));
  const Eight lo = __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7);
  const Eight hi = __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15);
  const Eight eight = lo > hi ? lo : hi;
  const Four a = __builtin_shufflevector(eight, eight, 0, 1, 2, 3);
  const Four b = __builtin_shufflevector(eight, eight, 4, 5, 6, 7);
  const Four four = a > b ? a : b;
  return std::max(std::max(four[0], four[1]), std::max(four[2], four[3]));
}

// Lanes [i, i + kLanes) of v, zeros past n. The copy of fixed size is a
// single vector load.
Lanes load_lanes(const float* v, size_t i, size_t n) {
  Lanes lanes = {};
  if (i + kLanes <= n) {
    std::memcpy(&lanes, v + i, sizeof lanes);
  } else {
    std::memcpy(&lanes, v + i, (n - i) * sizeof(float));
  }
  return lanes;
}

// b = v - centre (centred) or b = v (not) as scale * codes[0..dim) +
// residual, the codes in -limit..limit, in float arithmetic, with |v|^2 and
// v . centre on the way. How far the results may stray from the exact
// values, with b~ the rounded b and B the code:
// - each b~[i] lies within u |b[i]| of b[i] (u = 2^-24);
// - the exact residual b - scale B lies within u (|b| + |scale B|) + u |r~|
//   of the rounded one r~ (three roundings per element);
// - each sum lies within gamma(dim + 1) of the exact sum of the absolute
//   values of its rounded terms.
// The bound's slack (code_slack) is sized for all of these. A vector too
// large for its scale to be finite gets code 0 and an infinite residual,
// which no bound can rule out.
VectorCode code_vector(const float* v, const float* centre, bool centred, size_t dim,
                       int32_t limit, int8_t* codes) {
  const auto centred_lanes = [&](size_t i) {
    const Lanes x = load_lanes(v, i, dim);
    return centred ? x - load_lanes(centre, i, dim) : x;
  };
  Lanes peak = {};
  for (size_t i = 0; i < dim; i += kLanes) {
    const Lanes a = abs_lanes(centred_lanes(i));
    peak = a > peak ? a : peak;
  }
  const float top = static_cast<float>(limit);
  const float scale = lane_max(peak) / top;
  const bool finite = std::isfinite(scale);
  const float inverse = finite && scale > 0 ? 1 / scale : 0;
  // Adding and taking away 1.5 * 2^23 rounds a float of magnitude below
  // 2^22 to the nearest whole number.
  constexpr float kRound = 12582912.0f;
  Lanes norm2 = {}, residual2 = {}, code2 = {}, plain2 = {}, centre_dot = {};
  for (size_t i = 0; i < dim; i += kLanes) {
    const Lanes x = load_lanes(v, i, dim);
    const Lanes c = load_lanes(centre, i, dim);
    const Lanes b = centred ? x - c : x;
    Lanes code = {};
    if (finite) {
      code = (b * inverse + kRound) - kRound;
      code = code > top ? Lanes{} + top : code;
      code = code < -top ? Lanes{} - top : code;
    }
    const Lanes r = b - scale * code;
    norm2 += b * b;
    residual2 += r * r;
    code2 += code * code;
    plain2 += x * x;
    centre_dot += x * c;
    const ByteLanes bytes =
        __builtin_convertvector(__builtin_convertvector(code, IntLanes), ByteLanes);
    if (i + kLanes <= dim) {
      std::memcpy(codes + i, &bytes, sizeof bytes);
    } else {
      std::memcpy(codes + i, &bytes, dim - i);
    }
  }
  const float infinity = std::numeric_limits<float>::infinity();
  return {finite ? scale : 0,
          lane_sum(norm2),
          finite ? std::sqrt(lane_sum(residual2)) : infinity,
          finite ? scale * std::sqrt(lane_sum(code2)) : 0,
          lane_sum(plain2),
          lane_sum(centre_dot)};
}

}  // namespace
}  // namespace zudarav::code_filter_detail
