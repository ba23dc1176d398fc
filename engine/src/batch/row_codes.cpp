#include "row_codes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "../distance/distance.h"
#include "../distance/scan.h"
#include "../base/thread_pool.h"
#include "batch_search.h"

namespace zudarav {

namespace {

// Below this many queries a batch scores every row: coding the rows costs
// about as much as scoring them against this many queries.
constexpr size_t kMinCodedQueries = 16;
// The filter sums code products in 32-bit lanes; its partial sums stay
// within 128 * 127 * dim of zero (AVX2's pairs of products, within 2 * 127^2,
// fit its 16-bit steps).
constexpr size_t kMaxCodedDim = size_t{1} << 16;
// The centre is the mean of at most this many rows spread over the index.
constexpr size_t kCentreSample = 4096;
// Groups coded per chunk of work (a fifth of a millisecond at dimension 128).
constexpr size_t kGroupsPerChunk = 64;
// Coding pays only when a query's k-th result is a small share of the rows:
// the bound rules out rows beyond it.
constexpr uint64_t kMinRowsPerResult = 16;

// Rows a gathered block requests ahead of the one being coded.
constexpr size_t kGatherAhead = 4;

size_t fours(size_t dim) { return (dim + 3) / 4; }

}  // namespace

bool CodedRows::pays(const ExactRows& rows, size_t candidates, size_t queries, uint64_t k) {
  return queries >= kMinCodedQueries && k <= candidates / kMinRowsPerResult && rows.dim > 0 &&
         rows.dim <= kMaxCodedDim && code_filter() != nullptr;
}

CodedRows::CodedRows(const ExactRows& rows, size_t capacity)
    : dim4_(fours(rows.dim)),
      centre_(rows.dim),
      codes_((capacity + kCodeGroupRows - 1) / kCodeGroupRows * kCodeGroupRows * dim4_ * 4),
      scale_((capacity + kCodeGroupRows - 1) / kCodeGroupRows * kCodeGroupRows),
      residual_(scale_.size()),
      code_norm_(scale_.size()),
      base_(scale_.size()) {
  // Any centre gives a sound bound; one near the rows' mean gives a tight one.
  const size_t step = std::max<size_t>(1, (rows.count + kCentreSample - 1) / kCentreSample);
  std::vector<double> sum(rows.dim, 0.0);
  size_t sampled = 0;
  for (size_t r = 0; r < rows.count; r += step, ++sampled) {
    for (size_t i = 0; i < rows.dim; ++i) sum[i] += rows.rows[r * rows.dim + i];
  }
  double centre2 = 0;
  for (size_t i = 0; i < rows.dim; ++i) {
    centre_[i] = sampled == 0 ? 0.0f : static_cast<float>(sum[i] / sampled);
    centre2 += static_cast<double>(centre_[i]) * centre_[i];
  }
  centre_norm_ = static_cast<float>(std::sqrt(centre2));
}

Status CodedRows::code(const ExactRows& rows, const CodeFilterKernels& filter, size_t first,
                       size_t count, size_t threads, BatchStop& stop, const size_t* slots) {
  first_ = first;
  count_ = count;
  slots_ = slots;
  return parallel_for(
      groups(), kGroupsPerChunk, threads,
      [&](size_t begin, size_t end) -> Status {
        if (stop.requested()) return stopped("search_batch");
        code_groups(rows, filter, begin, end);
        return {};
      },
      [&] { stop.requested(); });
}

void CodedRows::code_groups(const ExactRows& rows, const CodeFilterKernels& filter, size_t begin,
                            size_t end) {
  const size_t dim = rows.dim;
  std::vector<int8_t> code(dim4_ * 4, 0);
  for (size_t g = begin; g < end; ++g) {
    uint8_t* group = codes_.data() + g * dim4_ * 4 * kCodeGroupRows;
    for (size_t t = 0; t < kCodeGroupRows; ++t) {
      const size_t at = g * kCodeGroupRows + t;  // in the block
      if (at >= count_) {  // past the block's last row: code 0, never reported
        std::fill(code.begin(), code.end(), int8_t{0});
        scale_[at] = residual_[at] = code_norm_[at] = base_[at] = 0;
      } else {
        const size_t slot = this->slot(at);
        const float* row = rows.rows + slot * dim;
        // Rows are coded in order, each read once from memory: what lies
        // ahead is requested, or with a slot list, the row a few ahead.
        if (slots_ == nullptr) {
          distance_detail::prefetch_ahead(row, dim * sizeof(float));
        } else if (at + kGatherAhead < count_) {
          const float* ahead = rows.rows + this->slot(at + kGatherAhead) * dim;
          distance_detail::prefetch_bytes(reinterpret_cast<uintptr_t>(ahead), dim * sizeof(float));
        }
        const bool cosine = rows.metric == Metric::Cosine;
        const VectorCode c =
            filter.code(row, centre_.data(), !cosine, dim, filter.row_offset - 1, code.data());
        scale_[at] = c.scale;
        residual_[at] = c.residual;
        code_norm_[at] = c.code_norm;
        switch (rows.metric) {
          case Metric::L2: base_[at] = c.norm2; break;
          // |x| + |centre| bounds both |x| (which the float kernels'
          // rounding scales with) and |x - centre|, so the bound's slack
          // also covers roundings that scale with |q| |centre|.
          case Metric::Dot: base_[at] = std::sqrt(c.plain2) + centre_norm_; break;
          case Metric::Cosine: base_[at] = static_cast<float>(1.0 / rows.norms[slot]); break;
        }
      }
      // Four codes at a time: flipping a byte's top bit adds 128 to it, and
      // no byte then lies below 128 - row_offset, so taking that away
      // borrows from no neighbour.
      const uint32_t less = static_cast<uint32_t>(128 - filter.row_offset) * 0x01010101u;
      for (size_t j = 0; j < dim4_; ++j) {
        uint32_t four;
        std::memcpy(&four, code.data() + j * 4, sizeof four);
        four = (four ^ 0x80808080u) - less;
        std::memcpy(group + j * 4 * kCodeGroupRows + t * 4, &four, sizeof four);
      }
    }
  }
}

CodedGroup CodedRows::group(size_t g) const {
  const size_t first = g * kCodeGroupRows;
  return {codes_.data() + g * dim4_ * 4 * kCodeGroupRows, scale_.data() + first,
          residual_.data() + first, code_norm_.data() + first, base_.data() + first};
}

CodedQueries::CodedQueries(const CodedRows& rows, const CodeFilterKernels& filter, Metric metric,
                           const float* queries, size_t nq, size_t dim)
    : codes_(nq * rows.dim4() * 4, 0), queries_(nq) {
  const NormFn kernel_norm = kernels().scan.cosine_norm;
  for (size_t q = 0; q < nq; ++q) {
    const float* query = queries + q * dim;
    int8_t* code = codes_.data() + q * rows.dim4() * 4;
    // Under L2 the query is centred like the rows; under DOT it is coded as
    // it is, and its dot product with the centre moves into base; nothing
    // is centred under cosine.
    const VectorCode c =
        filter.code(query, rows.centre().data(), metric == Metric::L2, dim, 127, code);
    int32_t sum = 0;
    for (size_t i = 0; i < dim; ++i) sum += code[i];
    CodedQuery& coded = queries_[q];
    coded = {code, -filter.row_offset * sum, c.scale, std::sqrt(c.norm2), c.residual, c.norm2,
             std::sqrt(c.plain2)};
    if (metric == Metric::Dot) coded.base = -c.centre_dot;
    if (metric == Metric::Cosine) {
      coded.magnitude = kernel_norm(query, dim);
      coded.base = static_cast<float>(1.0 / coded.magnitude);
    }
  }
}

}  // namespace zudarav
