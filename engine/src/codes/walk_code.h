// The codes a graph search walks on.
//
// A walk scores a few hundred to a few thousand nodes per query, each a row
// read at random from memory; the floats of a row cost four bytes a
// dimension to wait for. A walk code keeps a row as whole numbers 0..top
// (top = 255 in a byte per dimension, or 15 in half a byte) on a scale and
// offset of the row's own: v[i] ~ offset + scale * code[i]. The query is
// coded the same way with 255 steps and shifted to -128..127, and the
// distance estimate is an exact integer dot product of the two codes put
// together with a few per-row terms in double arithmetic. Every step is
// exact or done in one fixed order, so every instruction-set path gives the
// same estimate, bit for bit: answers never depend on the CPU.
//
// An estimate only steers the walk; the candidates it ends with are scored
// again on the floats (Graph::search), so every distance returned is exact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "../distance/metric.h"
#include "quantize.h"

namespace zudarav {

// The integer sums stay in 32 bits: a query code (|p| <= 128) times a row
// code (at most 255), 65,536 times over, is below 2^31.
inline constexpr size_t kMaxWalkDim = size_t{1} << 16;

// What a row holds before its codes, 16 bytes.
struct WalkRowTerms {
  float scale;
  float offset;
  float scaled_sum;  // scale times the sum of the codes
  float magnitude;   // L2: |v|^2; cosine: 1 / |v|; DOT: 0
};

// A coded query. Under 8 bits codes[i] is the code of dimension i; under 4
// bits the codes of the even dimensions come first and those of the odd
// ones after them, each half `half` long, so that each half meets one
// nibble of the row bytes. Zero past the dimension in either case.
struct WalkQuery {
  std::vector<int8_t> codes;
  size_t half = 0;
  double offset = 0;     // v[i] ~ offset + scale * codes[i]
  double scale = 0;
  double coded_sum = 0;  // scale times the sum of the codes
  double magnitude = 0;  // as WalkRowTerms::magnitude
};

// The integer dot product of a query's codes and a row's: under 8 bits over
// n row bytes; under 4 bits over n row bytes of two codes each (low nibble
// the even dimension), the query's halves at even and odd.
using WalkDot8Fn = int32_t (*)(const int8_t* query, const uint8_t* row, size_t n);
using WalkDot4Fn = int32_t (*)(const int8_t* even, const int8_t* odd, const uint8_t* row,
                               size_t n);
// The same for four rows at once, into out[0..4): four independent chains
// of multiply-adds, where one row alone waits on each step's latency.
using WalkDot8FourFn = void (*)(const int8_t* query, const uint8_t* const rows[4], size_t n,
                                int32_t out[4]);
using WalkDot4FourFn = void (*)(const int8_t* even, const int8_t* odd,
                                const uint8_t* const rows[4], size_t n, int32_t out[4]);

struct WalkKernels {
  const char* name;
  WalkDot8Fn dot8;
  WalkDot4Fn dot4;
  WalkDot8FourFn dot8_four;
  WalkDot4FourFn dot4_four;
};

// The fastest kernels this CPU runs, and every set it can run, the portable
// one first (for tests): all of them give the same sums.
const WalkKernels& walk_kernels();
std::vector<const WalkKernels*> available_walk_kernels();

class WalkCoder {
 public:
  // Whether rows of dimension dim can be coded (kMaxWalkDim).
  static bool fits(size_t dim) { return dim <= kMaxWalkDim; }

  // quantize is Int8 or Int4.
  WalkCoder(Metric metric, size_t dim, Quantize quantize,
            const WalkKernels& kernels = walk_kernels());

  // Bytes of one coded row: the terms, then the codes, padded to four bytes.
  size_t row_bytes() const { return sizeof(WalkRowTerms) + padded(code_bytes()); }
  // Codes v into row (row_bytes() bytes). Allocates nothing. Under 8 bits
  // a vector of whole numbers 0..255 is coded as those very bytes (scale 1,
  // offset 0), at the start of the codes.
  void code_row(const float* v, uint8_t* row) const;
  // Where the codes start in a row.
  static const uint8_t* codes_of(const uint8_t* row) { return row + sizeof(WalkRowTerms); }
  // Codes a query into q, growing its buffer when it must (which may throw
  // std::bad_alloc).
  void code_query(const float* v, WalkQuery& q) const;
  // The estimated distance from a coded query to a coded row.
  float distance(const WalkQuery& q, const uint8_t* row) const;
  // The same for four rows, into out[0..4).
  void distance_four(const WalkQuery& q, const uint8_t* const rows[4], float out[4]) const;

 private:
  // The estimate from the integer sum of the codes.
  float estimate(const WalkQuery& q, const uint8_t* row, int32_t dot) const;

  size_t code_bytes() const { return four_bits_ ? (dim_ + 1) / 2 : dim_; }
  static size_t padded(size_t bytes) { return (bytes + 3) / 4 * 4; }

  Metric metric_;
  size_t dim_;
  bool four_bits_;
  const WalkKernels* kernels_;
};

namespace walk_code_detail {
const WalkKernels& portable_walk_kernels();
const WalkKernels& avx2_walk_kernels();
const WalkKernels& vnni_walk_kernels();
}  // namespace walk_code_detail

}  // namespace zudarav
