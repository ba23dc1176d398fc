// The lower bound of code_filter.h, written once for a float and for the
// compiler's vector types (each operator then works lane by lane).
#pragma once

#include <cmath>

#include "code_filter.h"

namespace zudarav::code_filter_detail {
namespace {  // internal linkage: each instruction-set file gets its own copy

// A lower bound on the distance the float kernels give query q and a row,
// from the exact dot product of their codes (as a float, `dot`) and the
// row's terms (CodedGroup). With a and b the centred query and row, and
// a = sa * A + ra, b = sb * B + rb for codes A and B:
//   a . b = sa * sb * (A . B) + a . rb + ra . (sb * B),
// and the last two terms lie within |a| |rb| + |ra| |sb * B| = E. So
//   L2:  |a - b|^2 = |a|^2 + |b|^2 - 2 a . b  >=  est = |a|^2 + |b|^2 - 2 (s + E)
//   DOT: -q . x = -q . centre - a . b          >=  est = -q . centre - (s + E)
// for s = sa * sb * (A . B). The float kernels' result lies within
// gamma(dim + 2) of the magnitude of what they sum (|a - b|^2, or under DOT
// at most |q| |x|, which q.magnitude * row base bounds), and the bound's own
// few roundings within a few units of float rounding of the magnitudes of
// its terms; slack.relative times the sum of those magnitudes covers both.
// slack.absolute covers roundings near zero, where floats lose relative
// precision. An infinite term makes the magnitude infinite, and the bound
// -inf or NaN: it then rules nothing out.
template <bool kL2, class V, class Abs>
V lower_bound(V dot, V row_scale, V row_residual, V row_code_norm, V row_base, const CodedQuery& q,
              CodeSlack slack, Abs abs) {
  const V s = dot * (row_scale * q.scale);
  const V e = q.norm * row_residual + q.residual * row_code_norm;
  V est, magnitude;
  if constexpr (kL2) {
    const V norms = row_base + q.base;
    est = norms - 2.0f * (s + e);
    magnitude = norms + 2.0f * (abs(s) + e);
  } else {
    est = q.base - (s + e);
    magnitude = abs(s) + e + q.magnitude * row_base + std::fabs(q.base);
  }
  return est - (slack.relative * magnitude + slack.absolute);
}

}  // namespace
}  // namespace zudarav::code_filter_detail
