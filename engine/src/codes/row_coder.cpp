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
  const size_t step = std::max<size_t>(1, (count + kCentreSample - 1) / kCentreSample);
  std::fill(sums_.begin(), sums_.end(), 0.0);
  size_t sampled = 0;
  for (size_t r = 0; r < count; r += step, ++sampled) {
    for (size_t i = 0; i < dim_; ++i) sums_[i] += rows[r * dim_ + i];
  }
  double centre2 = 0;
  for (size_t i = 0; i < dim_; ++i) {
    centre_[i] = sampled == 0 ? 0.0f : static_cast<float>(sums_[i] / sampled);
    centre2 += static_cast<double>(centre_[i]) * centre_[i];
  }
  centre_norm_ = static_cast<float>(std::sqrt(centre2));
}

void RowCoder::code(const float* row, float norm, uint8_t* group, size_t t,
                    const GroupTerms& terms, size_t at, int8_t* scratch) const {
  if (row == nullptr) {
    std::fill_n(scratch, dim_, int8_t{0});
    terms.scale[at] = terms.residual[at] = terms.code_norm[at] = terms.base[at] = 0;
  } else {
    const bool cosine = metric_ == Metric::Cosine;
    const VectorCode c =
        filter_.code(row, centre_.data(), !cosine, dim_, filter_.row_offset - 1, scratch);
    terms.scale[at] = c.scale;
    terms.residual[at] = c.residual;
    terms.code_norm[at] = c.code_norm;
    switch (metric_) {
      case Metric::L2: terms.base[at] = c.norm2; break;
      // |x| + |centre| bounds both |x| (which the float kernels' rounding
      // scales with) and |x - centre|, so the bound's slack also covers
      // roundings that scale with |q| |centre|.
      case Metric::Dot: terms.base[at] = std::sqrt(c.plain2) + centre_norm_; break;
      case Metric::Cosine: terms.base[at] = static_cast<float>(1.0 / norm); break;
    }
  }
  // Four codes at a time: flipping a byte's top bit adds 128 to it, and no
  // byte then lies below 128 - row_offset, so taking that away borrows from
  // no neighbour.
  const uint32_t less = static_cast<uint32_t>(128 - filter_.row_offset) * 0x01010101u;
  for (size_t j = 0; j < dim4(); ++j) {
    uint32_t four;
    std::memcpy(&four, scratch + j * 4, sizeof four);
    four = (four ^ 0x80808080u) - less;
    std::memcpy(group + j * 4 * kCodeGroupRows + t * 4, &four, sizeof four);
  }
}

void RowCoder::clear_group(uint8_t* group, const GroupTerms& terms, size_t at) const {
  // A code of zero is stored as row_offset (see code).
  std::fill_n(group, group_bytes(), static_cast<uint8_t>(filter_.row_offset));
  for (float* values : {terms.scale, terms.residual, terms.code_norm, terms.base}) {
    std::fill_n(values + at, kCodeGroupRows, 0.0f);
  }
}

void RowCoder::move(const uint8_t* group_from, size_t t_from, size_t from, uint8_t* group_to,
                    size_t t_to, size_t to, const GroupTerms& terms_from,
                    const GroupTerms& terms_to) const {
  for (size_t j = 0; j < dim4(); ++j) {
    std::memcpy(group_to + j * 4 * kCodeGroupRows + t_to * 4,
                group_from + j * 4 * kCodeGroupRows + t_from * 4, 4);
  }
  terms_to.scale[to] = terms_from.scale[from];
  terms_to.residual[to] = terms_from.residual[from];
  terms_to.code_norm[to] = terms_from.code_norm[from];
  terms_to.base[to] = terms_from.base[from];
}

}  // namespace zudarav
