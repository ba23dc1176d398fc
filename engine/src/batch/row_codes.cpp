#include "row_codes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "../distance/distance.h"
#include "../base/thread_pool.h"
#include "batch_search.h"

namespace zudarav {

namespace {

// Below this many queries a batch scores every row: coding the rows costs
// about as much as scoring them against this many queries.
constexpr size_t kMinCodedQueries = 16;
// Groups coded per chunk of work (a fifth of a millisecond at dimension 128).
constexpr size_t kGroupsPerChunk = 64;

// Rows a gathered block requests ahead of the one being coded.
constexpr size_t kGatherAhead = 4;

}  // namespace

bool CodedRows::pays(const ExactRows& rows, size_t candidates, size_t queries, uint64_t k) {
  return queries >= kMinCodedQueries && k <= candidates / kMinRowsPerCodedResult && rows.dim > 0 &&
         rows.dim <= kMaxCodedDim && code_filter() != nullptr;
}

CodedRows::CodedRows(const ExactRows& rows, const CodeFilterKernels& filter, size_t capacity)
    : coder_(filter, rows.metric, rows.dim),
      codes_(groups_of(capacity) * coder_.group_bytes()),
      scale_(groups_of(capacity) * kCodeGroupRows),
      residual_(scale_.size()),
      code_norm_(scale_.size()),
      base_(scale_.size()) {
  coder_.recentre(rows.rows, rows.count);
}

Status CodedRows::code(const ExactRows& rows, size_t first, size_t count, size_t threads,
                       BatchStop& stop, const size_t* slots) {
  first_ = first;
  count_ = count;
  slots_ = slots;
  return parallel_for(
      groups(), kGroupsPerChunk, threads,
      [&](size_t begin, size_t end) -> Status {
        if (stop.requested()) return stopped("search_batch");
        code_groups(rows, begin, end);
        return {};
      },
      [&] { stop.requested(); });
}

void CodedRows::code_groups(const ExactRows& rows, size_t begin, size_t end) {
  const size_t dim = rows.dim;
  std::vector<int8_t> scratch = coder_.scratch();
  const GroupTerms terms{scale_.data(), residual_.data(), code_norm_.data(), base_.data()};
  const float* group_rows[kCodeGroupRows];
  uintptr_t ahead[kCodeGroupRows];
  float norms[kCodeGroupRows];
  for (size_t g = begin; g < end; ++g) {
    uint8_t* group = codes_.data() + g * coder_.group_bytes();
    const size_t first = g * kCodeGroupRows;  // in the block
    const size_t n = std::min(kCodeGroupRows, count_ - first);
    for (size_t t = 0; t < n; ++t) {
      const size_t at = first + t;
      const size_t slot = this->slot(at);
      group_rows[t] = rows.rows + slot * dim;
      // Rows are coded in order, each read once from memory: what lies
      // ahead is requested, or with a slot list, the row a few ahead.
      if (slots_ == nullptr) {
        ahead[t] = reinterpret_cast<uintptr_t>(group_rows[t]) + kCodeAheadBytes;
      } else {
        const float* later = at + kGatherAhead < count_
                                 ? rows.rows + this->slot(at + kGatherAhead) * dim
                                 : nullptr;
        ahead[t] = reinterpret_cast<uintptr_t>(later);
      }
      norms[t] = rows.metric == Metric::Cosine ? rows.norms[slot] : 0.0f;
    }
    // Entries past the block's last row are never reported; they hold
    // codes of zero.
    if (n < kCodeGroupRows) coder_.clear_group(group, terms, first);
    coder_.code(group_rows, ahead, norms, n, group, 0, terms, first, scratch.data());
  }
}

CodedGroup CodedRows::group(size_t g) const {
  const size_t first = g * kCodeGroupRows;
  return {codes_.data() + g * coder_.group_bytes(), scale_.data() + first,
          residual_.data() + first, code_norm_.data() + first, base_.data() + first};
}

CodedQueries::CodedQueries(const RowCoder& coder, const CodeFilterKernels& filter, Metric metric,
                           const float* queries, size_t nq, size_t dim)
    : codes_(nq * coder.dim4() * 4, 0), queries_(nq) {
  const NormFn kernel_norm = kernels().scan.cosine_norm;
  for (size_t q = 0; q < nq; ++q) {
    const float* query = queries + q * dim;
    int8_t* code = codes_.data() + q * coder.dim4() * 4;
    // Under L2 the query is centred like the rows; under DOT it is coded as
    // it is, and its dot product with the centre moves into base; nothing
    // is centred under cosine.
    const VectorCode c =
        filter.code(query, coder.centre().data(), metric == Metric::L2, dim, 127, code);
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
