// The codes of code_filter.h for an exact batch scan: of its rows, a block
// at a time, and of its queries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "../base/bulk_vector.h"
#include "../base/error.h"
#include "batch_search.h"
#include "../codes/code_filter.h"
#include "../codes/row_coder.h"
#include "exact_batch.h"

namespace zudarav {

// The codes of a block of consecutive rows. A batch codes one block, passes
// its queries over it, then codes the next into the same memory: the block
// stays in the caches, and the codes never cost more than one block's room.
class CodedRows {
 public:
  // Whether coding the rows pays for a batch of `queries` queries of k
  // results each among `candidates` rows: the codes cost about what scoring
  // every candidate against a dozen queries costs, and rule out little when
  // k is a good part of the candidates. Coding also needs the CPU's filter.
  static bool pays(const ExactRows& rows, size_t candidates, size_t queries, uint64_t k);

  // Room for `capacity` rows of `rows`, none coded yet, to be coded with
  // `filter`; the centre comes from a sample of the rows. Under cosine,
  // rows.norms must hold the rows' norms. Throws std::bad_alloc if memory
  // runs out.
  CodedRows(const ExactRows& rows, const CodeFilterKernels& filter, size_t capacity);

  // Codes candidates [first, first + count) (count <= capacity) on up to
  // `threads` threads: the rows of those slots, or with `slots` (ascending),
  // the rows slots[first..first + count). Ends with stopped("search_batch")
  // if stop says so, the block then unusable.
  Status code(const ExactRows& rows, size_t first, size_t count, size_t threads, BatchStop& stop,
              const size_t* slots = nullptr);

  // The coded rows, count() of them in groups() groups; the one at `at` is
  // the row of slot(at).
  size_t count() const { return count_; }
  size_t slot(size_t at) const { return slots_ == nullptr ? first_ + at : slots_[first_ + at]; }
  size_t groups() const { return groups_of(count_); }
  size_t dim4() const { return coder_.dim4(); }
  const RowCoder& coder() const { return coder_; }
  CodedGroup group(size_t g) const;

 private:
  void code_groups(const ExactRows& rows, size_t begin, size_t end);

  RowCoder coder_;
  size_t first_ = 0;
  size_t count_ = 0;
  const size_t* slots_ = nullptr;
  BulkVector<uint8_t> codes_;
  BulkVector<float> scale_, residual_, code_norm_, base_;
};

// The codes of nq queries (stored back to back) against rows coded by
// `coder`.
class CodedQueries {
 public:
  CodedQueries(const RowCoder& coder, const CodeFilterKernels& filter, Metric metric,
               const float* queries, size_t nq, size_t dim);
  const CodedQuery* data() const { return queries_.data(); }

 private:
  std::vector<int8_t> codes_;
  std::vector<CodedQuery> queries_;
};

}  // namespace zudarav
