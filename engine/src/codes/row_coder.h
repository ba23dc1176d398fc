// How a row becomes one entry of a group of coded rows (code_filter.h):
// shared by the codes a batch makes for itself and the codes an index keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "../distance/metric.h"
#include "code_filter.h"

namespace zudarav {

// The filters sum code products in 32-bit lanes; their partial sums stay
// within 128 * 127 * dim of zero (AVX2's pairs of products, within 2 * 127^2,
// fit its 16-bit steps).
inline constexpr size_t kMaxCodedDim = size_t{1} << 16;
// Codes pay only when a query's k-th result is a small share of the rows it
// searches: the bound rules out the rows beyond it.
inline constexpr uint64_t kMinRowsPerCodedResult = 16;

// How far ahead of a row coded in order the rows are requested (RowRun):
// four rows of 128 floats. Requested 4 KiB ahead into the second-level cache
// instead, as the scans request rows, 1M x 128 rows from a file in the page
// cache took a tenth longer to code.
inline constexpr size_t kCodeAheadBytes = 2048;
// The groups `rows` coded rows take.
inline size_t groups_of(size_t rows) { return (rows + kCodeGroupRows - 1) / kCodeGroupRows; }

// Codes rows of one metric and dimension about one centre with one filter.
class RowCoder {
 public:
  // A coder about the origin. Throws std::bad_alloc if memory runs out.
  RowCoder(const CodeFilterKernels& filter, Metric metric, size_t dim);

  // Moves the centre to the mean of at most a few thousand rows spread
  // evenly over `count` rows stored back to back (the origin when there are
  // none). Any centre gives a sound bound; one near the rows' mean gives a
  // tight one. Allocates nothing.
  void recentre(const float* rows, size_t count);

  // Codes n rows (under cosine with norms[i], as the float kernels compute
  // them) into entries t..t + n of the group whose codes start at `group`,
  // their terms at entries at..at + n of `terms`, requesting the rows at
  // ahead[i] on the way (RowRun; CodeRowsFn gives the result). scratch
  // comes from scratch() and is the caller's so that threads can code at
  // once.
  bool code(const float* const* rows, const uintptr_t* ahead, const float* norms, size_t n,
            uint8_t* group, size_t t, const GroupTerms& terms, size_t at, int8_t* scratch) const;
  std::vector<int8_t> scratch() const { return std::vector<int8_t>(code_scratch_bytes(dim_)); }

  // Makes every entry of a group (codes at `group`, terms from `at`) a
  // code of zero with zero terms, as places past the last row are.
  void clear_group(uint8_t* group, const GroupTerms& terms, size_t at) const;

  // Copies entry t_from of one group (with its terms at `from`) to entry
  // t_to of another (terms at `to`).
  void move(const uint8_t* group_from, size_t t_from, size_t from, uint8_t* group_to, size_t t_to,
            size_t to, const GroupTerms& terms_from, const GroupTerms& terms_to) const;

  size_t dim4() const { return code_fours(dim_); }
  size_t group_bytes() const { return dim4() * 4 * kCodeGroupRows; }
  const std::vector<float>& centre() const { return centre_; }

 private:
  const CodeFilterKernels& filter_;
  Metric metric_;
  size_t dim_;
  std::vector<float> centre_;
  float centre_norm_ = 0;
  std::vector<double> sums_;  // recentre's, kept so that it cannot fail
};

}  // namespace zudarav
