// How a run of rows becomes entries of a group of coded rows (CodeRowsFn),
// written once and compiled for each filter's instruction set with the
// coding of one vector (vector_code.h).
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "code_filter.h"
#include "vector_code.h"

namespace zudarav::code_filter_detail {
namespace {  // internal linkage: each instruction-set file gets its own copy

using StoredBytes = uint8_t __attribute__((vector_size(16)));
using FourRowBytes = uint8_t __attribute__((vector_size(64)));
using FourRowFours = uint32_t __attribute__((vector_size(64)));

// Codes runs of one metric into a group, each code stored plus kRowOffset.
// Rows go four at a time: each row's codes go first to scratch, block k
// (lanes 16k..16k + 15) at 64 k + 16 slot, and each four of dimensions then
// reaches the group as one 16-byte store of the four rows' codes. The last
// rows of a run, fewer than four, go one at a time, four 4-byte stores per
// block.
template <Metric kMetric, int32_t kRowOffset>
class RunCoder {
 public:
  RunCoder(const RowRun& run, uint8_t* group, const GroupTerms& terms, int8_t* scratch)
      : dim_(run.dim),
        centre_(run.centre),
        centre_norm_(run.centre_norm),
        rows_(run.rows),
        ahead_(run.ahead),
        norms_(run.norms),
        group_(group),
        terms_(terms),
        scratch_(scratch) {}

  // Codes n rows into entries t..t + n, their terms at..at + n; returns
  // whether every row's sum of squares came out finite.
  bool code(size_t n, size_t t, size_t at) {
    bool finite = true;
    for (size_t r = 0; r < n;) {
      if (r + 4 <= n) {
        // The four scales first: each waits on a chain of maxima and two
        // divisions, and the four chains overlap.
        CodeScale scales[4];
        for (size_t slot = 0; slot < 4; ++slot) scales[slot] = scale_of(r + slot);
        for (size_t slot = 0; slot < 4; ++slot) {
          finite &= code_row(r + slot, scales[slot], slot, at + r + slot);
        }
        store_four(t + r);
        r += 4;
      } else {
        finite &= code_row(r, scale_of(r), 0, at + r);
        store_one(t + r);
        ++r;
      }
    }
    return finite;
  }

 private:
  static constexpr bool kCentred = kMetric != Metric::Cosine;

  CodeScale scale_of(size_t r) const {
    if (ahead_[r] != 0) request(ahead_[r]);
    return code_scale(rows_[r], centre_, kCentred, dim_, kRowOffset - 1);
  }

  // Codes row r (of scale s) into scratch slot `slot` and its terms into
  // entry `at`; returns whether its sum of squares is finite (CodeRowsFn).
  bool code_row(size_t r, const CodeScale& s, size_t slot, size_t at) {
    const float* v = rows_[r];
    CodeSums sums;
    for_each_block(v, centre_, dim_, [&](size_t i, Lanes x, Lanes c) {
      const ByteLanes bytes = code_bytes(code_lanes(x, c, kCentred, s, sums));
      std::memcpy(scratch_ + i / kLanes * 64 + slot * 16, &bytes, sizeof bytes);
    });
    // The sums this metric's terms leave unused are dead code: no time goes
    // to them.
    const VectorCode c = summed_code(s, sums);
    terms_.scale[at] = c.scale;
    terms_.residual[at] = c.residual;
    terms_.code_norm[at] = c.code_norm;
    switch (kMetric) {
      case Metric::L2: terms_.base[at] = c.norm2; break;
      // |x| + |centre| bounds both |x| (which the float kernels' rounding
      // scales with) and |x - centre|, so the bound's slack also covers
      // roundings that scale with |q| |centre|.
      case Metric::Dot: terms_.base[at] = std::sqrt(c.plain2) + centre_norm_; break;
      case Metric::Cosine: terms_.base[at] = static_cast<float>(1.0 / norms_[r]); break;
    }
    // A sum of squares of values that include an infinity or a NaN is
    // itself infinite or NaN; under cosine the norm is the root of one.
    return std::isfinite(kMetric == Metric::L2    ? c.norm2
                         : kMetric == Metric::Dot ? c.plain2
                                                  : norms_[r]);
  }

  // Requests a row's bytes from `address` on into the first-level cache:
  // coding reads each row twice, the first time as soon as it starts.
  void request(uintptr_t address) const {
    for (size_t byte = 0; byte < dim_ * sizeof(float); byte += 64) {
      __builtin_prefetch(reinterpret_cast<const void*>(address + byte), 0, 3);
    }
  }

  // The group's bytes of four j for entries t on.
  uint8_t* place(size_t j, size_t t) const { return group_ + j * 4 * kCodeGroupRows + t * 4; }
  size_t fours_in_block(size_t k) const { return std::min<size_t>(4, code_fours(dim_) - 4 * k); }

  // Stores the rows of the four scratch slots as entries t..t + 3.
  void store_four(size_t t) const {
    for (size_t k = 0; k * kLanes < dim_; ++k) {
      FourRowBytes bytes;
      std::memcpy(&bytes, scratch_ + k * 64, sizeof bytes);
      bytes += static_cast<uint8_t>(kRowOffset);
      // From four rows of four fours to four fours of four rows.
      const auto by_row = std::bit_cast<FourRowFours>(bytes);
      const FourRowFours by_four = __builtin_shufflevector(by_row, by_row, 0, 4, 8, 12, 1, 5, 9, 13,
                                                           2, 6, 10, 14, 3, 7, 11, 15);
      for (size_t j = 0; j < fours_in_block(k); ++j) {
        std::memcpy(place(4 * k + j, t), reinterpret_cast<const uint8_t*>(&by_four) + 16 * j, 16);
      }
    }
  }

  // Stores the row of scratch slot 0 as entry t.
  void store_one(size_t t) const {
    for (size_t k = 0; k * kLanes < dim_; ++k) {
      StoredBytes bytes;
      std::memcpy(&bytes, scratch_ + k * 64, sizeof bytes);
      bytes += static_cast<uint8_t>(kRowOffset);
      for (size_t j = 0; j < fours_in_block(k); ++j) {
        std::memcpy(place(4 * k + j, t), reinterpret_cast<const uint8_t*>(&bytes) + 4 * j, 4);
      }
    }
  }

  const size_t dim_;
  const float* const centre_;
  const float centre_norm_;
  const float* const* const rows_;
  const uintptr_t* const ahead_;
  const float* const norms_;
  uint8_t* const group_;
  const GroupTerms terms_;
  int8_t* const scratch_;
};

template <int32_t kRowOffset>
bool code_rows(const RowRun& run, uint8_t* group, size_t t, const GroupTerms& terms, size_t at,
               int8_t* scratch) {
  const auto code = [&]<Metric kMetric>() {
    return RunCoder<kMetric, kRowOffset>(run, group, terms, scratch).code(run.n, t, at);
  };
  switch (run.metric) {
    case Metric::L2: break;
    case Metric::Dot: return code.template operator()<Metric::Dot>();
    case Metric::Cosine: return code.template operator()<Metric::Cosine>();
  }
  return code.template operator()<Metric::L2>();
}

}  // namespace
}  // namespace zudarav::code_filter_detail
