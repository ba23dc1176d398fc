// How a vector becomes a code (code_filter.h), written once and compiled
// for each filter's instruction set: sixteen lanes at a time, in the
// compiler's vector types.
#pragma once

#include <bit>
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

// |v| lane by lane, the sign bit cleared (one instruction).
Lanes abs_lanes(Lanes v) {
  return std::bit_cast<Lanes>(std::bit_cast<IntLanes>(v) & std::numeric_limits<int32_t>::max());
}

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

// Calls step(i, x, c) with lanes [i, i + kLanes) of v and of centre, zeros
// past dim, for i = 0, kLanes, ...: the whole blocks in a loop of plain
// loads, then the last, partial one, whose copy would otherwise keep every
// block's lanes in memory.
template <class Step>
[[gnu::always_inline]] inline void for_each_block(const float* v, const float* centre, size_t dim,
                                                  Step&& step) {
  size_t i = 0;
  for (; i + kLanes <= dim; i += kLanes) {
    Lanes x, c;
    std::memcpy(&x, v + i, sizeof x);
    std::memcpy(&c, centre + i, sizeof c);
    step(i, x, c);
  }
  if (i < dim) step(i, load_lanes(v, i, dim), load_lanes(centre, i, dim));
}

// How a vector is coded: its scale (the largest |b[i]| over limit) and the
// multiplier that takes b to codes, with b = v - centre (centred) or b = v
// (not).
struct CodeScale {
  float top;
  float scale;
  bool finite;
  float inverse;
};

[[gnu::always_inline]] inline CodeScale code_scale(const float* v, const float* centre,
                                                   bool centred, size_t dim, int32_t limit) {
  Lanes peak = {};
  for_each_block(v, centre, dim, [&](size_t, Lanes x, Lanes c) {
    const Lanes a = abs_lanes(centred ? x - c : x);
    peak = a > peak ? a : peak;
  });
  const float top = static_cast<float>(limit);
  const float scale = lane_max(peak) / top;
  const bool finite = std::isfinite(scale);
  return {top, scale, finite, finite && scale > 0 ? 1 / scale : 0};
}

// The lane-wise sums a code is summed up from (VectorCode).
struct CodeSums {
  Lanes norm2 = {}, residual2 = {}, code2 = {}, plain2 = {}, centre_dot = {};
};

// The codes of lanes x (less c when centred), whole numbers in
// -limit..limit, added into sums.
[[gnu::always_inline]] inline Lanes code_lanes(Lanes x, Lanes c, bool centred, const CodeScale& s,
                                               CodeSums& sums) {
  // Adding and taking away 1.5 * 2^23 rounds a float of magnitude below
  // 2^22 to the nearest whole number.
  constexpr float kRound = 12582912.0f;
  const Lanes b = centred ? x - c : x;
  Lanes code = {};
  if (s.finite) {
    // Each limit is the same vector where compared and where taken, so that
    // each clamp compiles to one min or max instruction.
    const Lanes top = Lanes{} + s.top, bottom = Lanes{} - s.top;
    code = (b * s.inverse + kRound) - kRound;
    code = top < code ? top : code;
    code = bottom > code ? bottom : code;
  }
  const Lanes r = b - s.scale * code;
  sums.norm2 += b * b;
  sums.residual2 += r * r;
  sums.code2 += code * code;
  sums.plain2 += x * x;
  sums.centre_dot += x * c;
  return code;
}

// Codes of lanes as bytes.
[[gnu::always_inline]] inline ByteLanes code_bytes(Lanes code) {
  return __builtin_convertvector(__builtin_convertvector(code, IntLanes), ByteLanes);
}

// Inlined: a caller that needs only some of the sums then never adds up the
// others.
[[gnu::always_inline]] inline VectorCode summed_code(const CodeScale& s, const CodeSums& sums) {
  const float infinity = std::numeric_limits<float>::infinity();
  return {s.finite ? s.scale : 0,
          lane_sum(sums.norm2),
          s.finite ? std::sqrt(lane_sum(sums.residual2)) : infinity,
          s.finite ? s.scale * std::sqrt(lane_sum(sums.code2)) : 0,
          lane_sum(sums.plain2),
          lane_sum(sums.centre_dot)};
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
  const CodeScale s = code_scale(v, centre, centred, dim, limit);
  CodeSums sums;
  for_each_block(v, centre, dim, [&](size_t i, Lanes x, Lanes c) {
    const ByteLanes bytes = code_bytes(code_lanes(x, c, centred, s, sums));
    std::memcpy(codes + i, &bytes, std::min(kLanes, dim - i));
  });
  return summed_code(s, sums);
}

}  // namespace
}  // namespace zudarav::code_filter_detail
