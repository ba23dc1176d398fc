/*
 * Sets the centre that rows are coded about, then fills entries of a group directly in the
 * filter's layout. In that layout each entry owns four bytes of every four-dimension slice, and
 * its terms sit in four separate float arrays. code passes the coder's metric, dimension, centre
 * and centre norm, with the caller's rows, as a RowRun to the filter's code_rows.
 */
#include "row_coder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zudarav {

namespace {

// The centre is the mean of at most this many rows spread over the table.
constexpr size_t kCentreSample = 4096;

}  // namespace

RowCoder::RowCoder(const CodeFilterKernels& filter, Metric metric, size_t dim)
    : filter_(filter), metric_(metric), dim_(dim), centre_(dim, 0.0f), sums_(dim) {}

void RowCoder::recentre(const float* rows, size_t count) {
  // Step example: count 10000 gives step (10000 + 4095) / 4096 = 3, sampling rows 0, 3, ..., 9999,
  // which is 3334 rows. Count 0 gives step 1 and no rows.
  const size_t step = std::max<size_t>(1, (count + kCentreSample - 1) / kCentreSample);
  std::fill(sums_.begin(), sums_.end(), 0.0);
  size_t sampled = 0;
  for (size_t r = 0; r < count; r += step, ++sampled) {
    for (size_t i = 0; i < dim_; ++i) sums_[i] += rows[r * dim_ + i];
  }
  double centre2 = 0;
  for (size_t i = 0; i < dim_; ++i) {
    // With no rows sampled, the centre is the origin instead of a division by zero.
    centre_[i] = sampled == 0 ? 0.0f : static_cast<float>(sums_[i] / sampled);
    centre2 += static_cast<double>(centre_[i]) * centre_[i];
  }
  centre_norm_ = static_cast<float>(std::sqrt(centre2));
}

bool RowCoder::code(const float* const* rows, const uintptr_t* ahead, const float* norms, size_t n,
                    uint8_t* group, size_t t, const GroupTerms& terms, size_t at,
                    int8_t* scratch) const {
  const RowRun run{metric_, dim_, centre_.data(), centre_norm_, rows, ahead, norms, n};
  return filter_.code_rows(run, group, t, terms, at, scratch);
}

void RowCoder::clear_group(uint8_t* group, const GroupTerms& terms, size_t at) const {
  // A code of zero is stored as row_offset (CodedGroup).
  std::fill_n(group, group_bytes(), static_cast<uint8_t>(filter_.row_offset));
  for (float* values : {terms.scale, terms.residual, terms.code_norm, terms.base}) {
    std::fill_n(values + at, kCodeGroupRows, 0.0f);
  }
}

void RowCoder::move(const uint8_t* group_from, size_t t_from, size_t from, uint8_t* group_to,
                    size_t t_to, size_t to, const GroupTerms& terms_from,
                    const GroupTerms& terms_to) const {
  for (size_t j = 0; j < dim4(); ++j) {
    // Each slice spans 4 * kCodeGroupRows bytes, and entry t's four codes start t * 4 bytes into
    // it.
    std::memcpy(group_to + j * 4 * kCodeGroupRows + t_to * 4,
                group_from + j * 4 * kCodeGroupRows + t_from * 4, 4);
  }
  terms_to.scale[to] = terms_from.scale[from];
  terms_to.residual[to] = terms_from.residual[from];
  terms_to.code_norm[to] = terms_from.code_norm[from];
  terms_to.base[to] = terms_from.base[from];
}

}  // namespace zudarav
