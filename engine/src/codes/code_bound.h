// The lower bound of code_filter.h, written once for a float and for the
// compiler's vector types (each operator then works lane by lane).
#pragma once

#include <cmath>
#include <limits>

#include "code_filter.h"

namespace zudarav::code_filter_detail {
namespace {  // internal linkage: each instruction-set file gets its own copy

// A lower bound on the distance the float kernels give query q and a row,
// from the exact dot product of their codes (as a float, `dot`) and the
// row's terms (CodedGroup). With a and b the centred query and row (under
// cosine, not centred), and a = sa * A + ra, b = sb * B + rb for codes A
// and B:
//   a . b = sa * sb * (A . B) + a . rb + ra . (sb * B),
// and the last two terms lie within |a| |rb| + |ra| |sb * B| = E. So for
// s = sa * sb * (A . B):
//   L2:     |a - b|^2 = |a|^2 + |b|^2 - 2 a . b  >=  |a|^2 + |b|^2 - 2 (s + E)
//   DOT:    -q . x = -q . centre - a . b          >=  -q . centre - (s + E)
//   cosine: 1 - q . x / (|q| |x|)                 >=  1 - (s + E) / (|q| |x|)
// The float kernels' sums lie within gamma(dim + 2) of the magnitude of
// what they sum (|a - b|^2; under DOT and cosine at most |q| |x|, which
// q.magnitude * row base bounds), and the bound's own few roundings within
// a few units of float rounding of the magnitudes of its terms;
// slack.relative times the sum of those magnitudes covers both.
// slack.absolute covers roundings near zero, where floats lose relative
// precision. An infinite term makes the magnitude infinite, and the bound
// -inf or NaN: it then rules nothing out.
//
// Under cosine the kernels divide by the product of the two norms they
// computed (q.base and row base here hold their inverses), take 1 - c with
// c clamped to [-1, 1], and give exactly 1 where that product is zero,
// infinite or NaN; c itself is rounded twice. The bound multiplies by the
// rounded inverses (four roundings), clamps c from below only, and widens
// it by 2^-19 (1 + |c|), 32 units of rounding.
// Under cosine, products of norms from 2^-90 to 2^120 keep every term of
// the bound and of the float kernels well inside the normal floats (the
// code scales' product, which is at least their product / (127^2 dim),
// included); their inverses are what the bound sees.
constexpr float kMinCosineInverse = 0x1p-120f;
constexpr float kMaxCosineInverse = 0x1p90f;

template <Metric kMetric, class V, class Abs>
V lower_bound(V dot, V row_scale, V row_residual, V row_code_norm, V row_base, const CodedQuery& q,
              CodeSlack slack, Abs abs) {
  const V s = dot * (row_scale * q.scale);
  const V e = q.norm * row_residual + q.residual * row_code_norm;
  if constexpr (kMetric == Metric::L2) {
    const V norms = row_base + q.base;
    const V est = norms - 2.0f * (s + e);
    const V magnitude = norms + 2.0f * (abs(s) + e);
    return est - (slack.relative * magnitude + slack.absolute);
  } else if constexpr (kMetric == Metric::Dot) {
    const V est = q.base - (s + e);
    const V magnitude = abs(s) + e + q.magnitude * row_base + std::fabs(q.base);
    return est - (slack.relative * magnitude + slack.absolute);
  } else {
    // 1 / (|q| |x|) from the inverses of the kernels' norms; |q| |x| times
    // it is within a few units of rounding of 1, which 2 slack.relative
    // covers with room to spare.
    const V inverse = q.base * row_base;
    const V numerator = (s + e) + slack.relative * (abs(s) + e);
    V c = numerator * inverse + 2.0f * slack.relative;
    c = c < -1.0f ? V{} - 1.0f : c;
    const V bound = (1.0f - c) - (std::ldexp(1.0f, -19) * (1.0f + abs(c)) + slack.absolute);
    // Cosine is blind to scale, so slack.absolute means nothing here: pairs
    // whose terms may underflow or overflow are never ruled out.
    const auto usable = inverse >= kMinCosineInverse && inverse <= kMaxCosineInverse;
    return usable ? bound : V{} - std::numeric_limits<float>::infinity();
  }
}

}  // namespace
}  // namespace zudarav::code_filter_detail
