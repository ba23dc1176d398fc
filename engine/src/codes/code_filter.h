// A pre-filter for exact batch scans.
//
// Rows and queries are also held as 8-bit codes: a vector v, less a centre
// (none under cosine), is scale * code + residual, the code's entries whole
// numbers in -127..127 (rows: in a range each filter sets). The exact
// integer dot product of two codes then gives, with the stored
// norms and residual norms, a proven lower bound on the distance the float
// kernels compute for the pair (rounding of the kernels and of the bound's
// own arithmetic included). A row whose bound exceeds what a query's
// selection would still admit cannot be among its results, and is never
// scored; every other row is scored by the float kernel, so the results are
// the exact scan's, bit for bit. The codes are a quarter of the rows' bytes,
// and an integer multiply-add handles four byte pairs where the float
// kernels handle one float pair with three operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "../distance/metric.h"

namespace zudarav {

// Rows are coded in groups of this many, one 32-bit lane per row: two
// 512-bit registers, or four of 256 bits.
inline constexpr size_t kCodeGroupRows = 32;

// One group of coded rows. For each four dimensions j, the group's codes
// hold 4 * kCodeGroupRows bytes: row t's codes of dimensions 4j..4j+3 at
// bytes 4t..4t+3, each stored as code + the filter's row_offset (a byte
// that is never negative). Per-row terms, one per row:
//   scale      the row's code scale
//   residual   the norm of the row's residual
//   code_norm  the norm of scale * code
//   base       L2: the squared norm of the centred row; DOT: the row's norm
//              plus the centre's; cosine: the inverse of the row's norm as
//              the float kernels compute it (cosine_norm)
struct CodedGroup {
  const uint8_t* codes;
  const float* scale;
  const float* residual;
  const float* code_norm;
  const float* base;
};

// One coded query: `codes` holds its codes (signed, -127..127), padded with
// zeros to whole fours; bias is -row_offset times their sum, which cancels
// the offset of the rows' codes.
// norm and residual are those of the centred query; base is, under L2, its
// squared norm, under DOT minus its dot product with the centre, and under
// cosine the inverse of magnitude; magnitude is, under DOT, the norm of the
// query itself, and under cosine its norm as the float kernels compute it.
struct CodedQuery {
  const int8_t* codes;
  int32_t bias;
  float scale;
  float norm;
  float residual;
  float base;
  float magnitude;
};

// The slack a bound leaves for rounding: relative to the sum of the
// magnitudes of its terms, and absolute (values near the bottom of the
// float range round with a fixed absolute error, not a relative one).
struct CodeSlack {
  float relative;
  float absolute;
};
CodeSlack code_slack(size_t dim);

// A vector as a code: v - centre (or v itself) = scale * code + residual.
struct VectorCode {
  float scale;
  float norm2;      // |v - centre|^2 (or |v|^2)
  float residual;   // |residual|
  float code_norm;  // |scale * code|
  float plain2;     // |v|^2
  float centre_dot;  // v . centre
};
// Codes v - centre (centred) or v (not) into codes[0..dim), each code in
// -limit..limit (limit at most 127).
using CodeVectorFn = VectorCode (*)(const float* v, const float* centre, bool centred, size_t dim,
                                    int32_t limit, int8_t* codes);

// The per-row terms of a run of groups, kCodeGroupRows entries per group.
struct GroupTerms {
  float* scale;
  float* residual;
  float* code_norm;
  float* base;
};

// Rows to code into consecutive entries of one group: n rows of dim floats
// (under cosine with their norms as the float kernels compute them), less
// `centre` unless under cosine. Under DOT, centre_norm is |centre|. As row
// i is coded, the dim floats at address ahead[i] (none where it is 0) are
// requested from memory, so that the rows to come arrive in time.
struct RowRun {
  Metric metric;
  size_t dim;
  const float* centre;
  float centre_norm;
  const float* const* rows;
  const uintptr_t* ahead;
  const float* norms;
  size_t n;
};
// The fours of dimensions of a code.
inline size_t code_fours(size_t dim) { return (dim + 3) / 4; }
// The bytes of scratch a CodeRowsFn needs for rows of dim floats: four
// rows' codes, in whole blocks of sixteen.
inline size_t code_scratch_bytes(size_t dim) { return (dim + 15) / 16 * 64; }
// Codes a run into entries t..t + run.n of the group whose codes start at
// `group`, their terms at entries at..at + run.n of `terms`, each code in
// -(row_offset - 1)..row_offset - 1 and stored plus row_offset (CodedGroup).
// Returns whether every row's sum of squares came out finite (under L2 that
// of its values less the centre, under DOT that of its values; under cosine
// its norm, the root of one), as it does unless a value is infinite or NaN
// or the sum overflows.
using CodeRowsFn = bool (*)(const RowRun& run, uint8_t* group, size_t t, const GroupTerms& terms,
                            size_t at, int8_t* scratch);

// For each of the nq queries, masks[q] gets bit t set unless row t of the
// group is proven to lie beyond thresholds[q]: its distance d would satisfy
// d > thresholds[q]. A NaN threshold proves nothing. dim4 counts the
// group's fours of dimensions.
using CodeFilterFn = void (*)(const CodedQuery* queries, size_t nq, const CodedGroup& group,
                              size_t dim4, CodeSlack slack, const float* thresholds,
                              uint32_t* masks);

struct CodeFilterKernels {
  const char* name;
  // Rows are coded in -(row_offset - 1)..row_offset - 1 and stored plus
  // row_offset; queries always in -127..127.
  int32_t row_offset;
  CodeVectorFn code;
  CodeRowsFn code_rows;
  CodeFilterFn l2;
  CodeFilterFn dot;
  CodeFilterFn cosine;

  CodeFilterFn for_metric(Metric metric) const {
    switch (metric) {
      case Metric::Cosine: return cosine;
      case Metric::Dot: return dot;
      case Metric::L2: break;
    }
    return l2;
  }
};

// The filter of this CPU, or null where integer dot products are no faster
// than the float kernels (no AVX2): exact scans then score every row.
const CodeFilterKernels* code_filter();
// The filter an index's stored codes are made for: the CPU's, or where it
// has none the portable one, which gives the same answers more slowly.
const CodeFilterKernels& stored_code_filter();
// Every filter this CPU can run, the portable one first (for tests).
std::vector<const CodeFilterKernels*> available_code_filters();

namespace code_filter_detail {
const CodeFilterKernels& portable_code_filter();
const CodeFilterKernels& avx2_code_filter();
const CodeFilterKernels& vnni_code_filter();
}  // namespace code_filter_detail

}  // namespace zudarav
