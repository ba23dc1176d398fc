#include "walk_code.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "../base/cpu_features.h"
#include "whole_bytes.h"

namespace zudarav {

namespace walk_code_detail {
namespace {

// The reference sums the vector forms must agree with.
int32_t portable_dot8(const int8_t* query, const uint8_t* row, size_t n) {
  int32_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += int32_t{query[i]} * int32_t{row[i]};
  return sum;
}

int32_t portable_dot4(const int8_t* even, const int8_t* odd, const uint8_t* row, size_t n) {
  int32_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    sum += int32_t{even[i]} * (row[i] & 15) + int32_t{odd[i]} * (row[i] >> 4);
  }
  return sum;
}

void portable_dot8_four(const int8_t* query, const uint8_t* const rows[4], size_t n,
                        int32_t out[4]) {
  for (size_t r = 0; r < 4; ++r) out[r] = portable_dot8(query, rows[r], n);
}

void portable_dot4_four(const int8_t* even, const int8_t* odd, const uint8_t* const rows[4],
                        size_t n, int32_t out[4]) {
  for (size_t r = 0; r < 4; ++r) out[r] = portable_dot4(even, odd, rows[r], n);
}

}  // namespace

const WalkKernels& portable_walk_kernels() {
  static constexpr WalkKernels kernels{"portable", portable_dot8, portable_dot4,
                                       portable_dot8_four, portable_dot4_four};
  return kernels;
}

}  // namespace walk_code_detail

const WalkKernels& walk_kernels() {
  static const WalkKernels& chosen = [&]() -> const WalkKernels& {
    if (cpu::has_avx512_vnni()) return walk_code_detail::vnni_walk_kernels();
    if (cpu::has_avx2()) return walk_code_detail::avx2_walk_kernels();
    return walk_code_detail::portable_walk_kernels();
  }();
  return chosen;
}

std::vector<const WalkKernels*> available_walk_kernels() {
  std::vector<const WalkKernels*> all{&walk_code_detail::portable_walk_kernels()};
  if (cpu::has_avx2()) all.push_back(&walk_code_detail::avx2_walk_kernels());
  if (cpu::has_avx512_vnni()) all.push_back(&walk_code_detail::vnni_walk_kernels());
  return all;
}

namespace {

// Whole steps: the queries' kernels read 64 bytes at a time.
constexpr size_t kQueryStep = 64;

// v[i] ~ low + step * code[i], code[i] in 0..top. The step is worked out in
// double, where neither the range nor the quotients can overflow; a
// vector of one value has step 0 and codes 0.
struct Range {
  double low;
  double step;
  double inverse;  // 1 / step, or 0 for step 0
};

Range range_of(const float* v, size_t dim, int top) {
  // Plain loops over the values, which the compiler turns into vector
  // minima and maxima (the values are finite, so their order is moot).
  float lo = v[0], hi = v[0];
  for (size_t i = 1; i < dim; ++i) {
    lo = v[i] < lo ? v[i] : lo;
    hi = v[i] > hi ? v[i] : hi;
  }
  const double step = (double{hi} - double{lo}) / top;
  return {lo, step, step > 0 ? 1 / step : 0};
}

// Adding and taking away 1.5 * 2^52 rounds a double of magnitude below 2^51
// to the nearest whole number, ties to even, as nearbyint does, without a
// library call per value.
constexpr double kRound = 6755399441055744.0;

int code_of(float x, const Range& range, int top) {
  const double scaled = std::clamp((double{x} - range.low) * range.inverse, 0.0,
                                   static_cast<double>(top));
  return static_cast<int>((scaled + kRound) - kRound);
}

// L2: |v|^2; cosine: 1 / |v| (0 for the zero vector); DOT: 0. In double,
// one term at a time, so the same on every CPU.
double magnitude_of(Metric metric, const float* v, size_t dim) {
  if (metric == Metric::Dot) return 0;
  double sum = 0;
  for (size_t i = 0; i < dim; ++i) sum += double{v[i]} * v[i];
  if (metric == Metric::L2) return sum;
  return sum > 0 ? 1 / std::sqrt(sum) : 0;
}

}  // namespace

WalkCoder::WalkCoder(Metric metric, size_t dim, Quantize quantize, const WalkKernels& kernels)
    : metric_(metric), dim_(dim), four_bits_(quantize == Quantize::Int4), kernels_(&kernels) {}

void WalkCoder::code_row(const float* v, uint8_t* row) const {
  const int top = four_bits_ ? 15 : 255;
  // Whole bytes are their own 8-bit codes: exact, and the graph's byte
  // copies besides (approx/graph/byte_rows.h).
  const Range range =
      !four_bits_ && whole_bytes(v, dim_) ? Range{0, 1, 1} : range_of(v, dim_, top);
  uint8_t* codes = row + sizeof(WalkRowTerms);
  std::memset(codes, 0, padded(code_bytes()));
  int64_t sum = 0;
  for (size_t i = 0; i < dim_; ++i) {
    const int code = code_of(v[i], range, top);
    sum += code;
    if (!four_bits_) {
      codes[i] = static_cast<uint8_t>(code);
    } else {
      codes[i / 2] |= static_cast<uint8_t>(i % 2 == 0 ? code : code << 4);
    }
  }
  const WalkRowTerms terms{static_cast<float>(range.step), static_cast<float>(range.low),
                           static_cast<float>(range.step * static_cast<double>(sum)),
                           static_cast<float>(magnitude_of(metric_, v, dim_))};
  std::memcpy(row, &terms, sizeof terms);
}

void WalkCoder::code_query(const float* v, WalkQuery& q) const {
  const size_t half = (code_bytes() + kQueryStep - 1) / kQueryStep * kQueryStep;
  const size_t size = four_bits_ ? 2 * half : half;
  if (q.codes.size() < size) q.codes.resize(size);
  std::fill(q.codes.begin(), q.codes.end(), int8_t{0});
  q.half = half;
  // 255 steps shifted by 128 into a signed byte: offset + step * 128 is
  // where code 0 stands. Zero codes past the dimension add nothing.
  const Range range = range_of(v, dim_, 255);
  const int shift = range.step > 0 ? 128 : 0;
  int64_t sum = 0;
  for (size_t i = 0; i < dim_; ++i) {
    const int code = code_of(v[i], range, 255) - shift;
    sum += code;
    const size_t at = four_bits_ ? (i % 2) * half + i / 2 : i;
    q.codes[at] = static_cast<int8_t>(code);
  }
  q.scale = range.step;
  q.offset = range.low + range.step * shift;
  q.coded_sum = range.step * static_cast<double>(sum);
  q.magnitude = magnitude_of(metric_, v, dim_);
}

float WalkCoder::distance(const WalkQuery& q, const uint8_t* row) const {
  const uint8_t* codes = row + sizeof(WalkRowTerms);
  const int32_t dot = four_bits_
                          ? kernels_->dot4(q.codes.data(), q.codes.data() + q.half, codes,
                                          code_bytes())
                          : kernels_->dot8(q.codes.data(), codes, dim_);
  return estimate(q, row, dot);
}

void WalkCoder::distance_four(const WalkQuery& q, const uint8_t* const rows[4],
                              float out[4]) const {
  const uint8_t* const codes[4] = {rows[0] + sizeof(WalkRowTerms), rows[1] + sizeof(WalkRowTerms),
                                   rows[2] + sizeof(WalkRowTerms), rows[3] + sizeof(WalkRowTerms)};
  int32_t dots[4];
  if (four_bits_) {
    kernels_->dot4_four(q.codes.data(), q.codes.data() + q.half, codes, code_bytes(), dots);
  } else {
    kernels_->dot8_four(q.codes.data(), codes, dim_, dots);
  }
  for (size_t r = 0; r < 4; ++r) out[r] = estimate(q, rows[r], dots[r]);
}

float WalkCoder::estimate(const WalkQuery& q, const uint8_t* row, int32_t dot) const {
  WalkRowTerms t;
  std::memcpy(&t, row, sizeof t);
  // The sum over dimensions of (q.offset + q.scale p)(t.offset + t.scale c).
  const double product = static_cast<double>(dim_) * q.offset * t.offset +
                         q.offset * t.scaled_sum + t.offset * q.coded_sum +
                         q.scale * t.scale * static_cast<double>(dot);
  double d = 0;
  switch (metric_) {
    case Metric::L2: d = q.magnitude + t.magnitude - 2 * product; break;
    case Metric::Dot: d = -product; break;
    case Metric::Cosine: d = 1 - product * q.magnitude * t.magnitude; break;
  }
  // Rows too large for the terms' floats estimate as NaN: last, not lost.
  return std::isnan(d) ? __builtin_inff() : static_cast<float>(d);
}

}  // namespace zudarav
