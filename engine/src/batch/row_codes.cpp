#include "row_codes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "../distance/distance.h"
#include "../distance/scan.h"
#include "../thread_pool.h"
#include "batch_search.h"

namespace zudarav {

namespace {

// Below this many queries a batch scores every row: coding the rows costs
// about as much as scoring them against this many queries.
constexpr size_t kMinCodedQueries = 32;
// The filter sums code products in 32-bit lanes; its partial sums stay
// within 128 * 127 * dim of zero.
constexpr size_t kMaxCodedDim = size_t{1} << 16;
// The centre is the mean of at most this many rows spread over the index.
constexpr size_t kCentreSample = 4096;
// Groups coded per chunk of work (a few milliseconds at dimension 128).
constexpr size_t kGroupsPerChunk = 1024;

size_t fours(size_t dim) { return (dim + 3) / 4; }

}  // namespace

bool CodedRows::pays(const ExactRows& rows, size_t queries) {
  return queries >= kMinCodedQueries && rows.count > 0 &&
         rows.dim > 0 && rows.dim <= kMaxCodedDim && code_filter() != nullptr;
}

CodedRows::CodedRows(const ExactRows& rows)
    : dim4_(fours(rows.dim)),
      groups_((rows.count + kCodeGroupRows - 1) / kCodeGroupRows),
      centre_(rows.dim),
      codes_(groups_ * dim4_ * 4 * kCodeGroupRows),
      scale_(groups_ * kCodeGroupRows),
      residual_(scale_.size()),
      code_norm_(scale_.size()),
      base_(scale_.size()) {
  // Any centre gives a sound bound; one near the rows' mean gives a tight one.
  const size_t step = (rows.count + kCentreSample - 1) / kCentreSample;
  std::vector<double> sum(rows.dim, 0.0);
  size_t sampled = 0;
  for (size_t r = 0; r < rows.count; r += step, ++sampled) {
    for (size_t i = 0; i < rows.dim; ++i) sum[i] += rows.rows[r * rows.dim + i];
  }
  double centre2 = 0;
  for (size_t i = 0; i < rows.dim; ++i) {
    centre_[i] = static_cast<float>(sum[i] / sampled);
    centre2 += static_cast<double>(centre_[i]) * centre_[i];
  }
  centre_norm_ = static_cast<float>(std::sqrt(centre2));
}

Result<CodedRows> CodedRows::build(const ExactRows& rows, const CodeFilterKernels& filter,
                                   size_t threads, StopCheck* stop) {
  CodedRows coded(rows);
  BatchStop batch_stop(stop);
  Status status = parallel_for(
      coded.groups_, kGroupsPerChunk, threads,
      [&](size_t begin, size_t end) -> Status {
        if (batch_stop.requested()) return stopped("search_batch");
        coded.code_groups(rows, filter, begin, end);
        return {};
      },
      [&] { batch_stop.requested(); });
  if (!status.ok()) return status.error();
  return coded;
}

void CodedRows::code_groups(const ExactRows& rows, const CodeFilterKernels& filter, size_t begin,
                            size_t end) {
  const size_t dim = rows.dim;
  std::vector<int8_t> code(dim4_ * 4, 0);
  for (size_t g = begin; g < end; ++g) {
    uint8_t* group = codes_.data() + g * dim4_ * 4 * kCodeGroupRows;
    for (size_t t = 0; t < kCodeGroupRows; ++t) {
      const size_t slot = g * kCodeGroupRows + t;
      if (slot >= rows.count) {  // past the last row: code 0, never reported
        std::fill(code.begin(), code.end(), int8_t{0});
        scale_[slot] = residual_[slot] = code_norm_[slot] = base_[slot] = 0;
      } else {
        const float* row = rows.rows + slot * dim;
        // Rows are coded in order, each read once from memory.
        distance_detail::prefetch_ahead(row, dim * sizeof(float));
        const bool cosine = rows.metric == Metric::Cosine;
        const VectorCode c = filter.code(row, centre_.data(), !cosine, dim, code.data());
        scale_[slot] = c.scale;
        residual_[slot] = c.residual;
        code_norm_[slot] = c.code_norm;
        switch (rows.metric) {
          case Metric::L2: base_[slot] = c.norm2; break;
          // |x| + |centre| bounds both |x| (which the float kernels'
          // rounding scales with) and |x - centre|, so the bound's slack
          // also covers roundings that scale with |q| |centre|.
          case Metric::Dot: base_[slot] = std::sqrt(c.plain2) + centre_norm_; break;
          case Metric::Cosine: base_[slot] = rows.norms[slot]; break;
        }
      }
      // Four codes at a time; flipping a byte's top bit adds 128 to it.
      for (size_t j = 0; j < dim4_; ++j) {
        uint32_t four;
        std::memcpy(&four, code.data() + j * 4, sizeof four);
        four ^= 0x80808080u;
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
    const VectorCode c = filter.code(query, rows.centre().data(), metric == Metric::L2, dim, code);
    int32_t sum = 0;
    for (size_t i = 0; i < dim; ++i) sum += code[i];
    CodedQuery& coded = queries_[q];
    coded = {code, -128 * sum, c.scale, std::sqrt(c.norm2), c.residual, c.norm2,
             std::sqrt(c.plain2)};
    if (metric == Metric::Dot) coded.base = -c.centre_dot;
    if (metric == Metric::Cosine) coded.base = coded.magnitude = kernel_norm(query, dim);
  }
}

}  // namespace zudarav
