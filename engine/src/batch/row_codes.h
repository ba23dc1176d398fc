// The codes of code_filter.h for an exact batch scan: of its rows (built
// for one batch and dropped after it) and of each chunk's queries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "../bulk_vector.h"
#include "../error.h"
#include "../stop_check.h"
#include "code_filter.h"
#include "exact_batch.h"

namespace zudarav {

class CodedRows {
 public:
  // Whether coding the rows pays for a batch of `queries` queries: the codes
  // cost about what scoring every row against a few dozen queries costs.
  // Coding also needs the CPU's filter. Under cosine, rows.norms must hold
  // the rows' norms.
  static bool pays(const ExactRows& rows, size_t queries);

  // Codes every row with `filter` on up to `threads` threads. Ends with
  // stopped("search_batch") if stop (may be null) says so; throws
  // std::bad_alloc if memory runs out.
  static Result<CodedRows> build(const ExactRows& rows, const CodeFilterKernels& filter,
                                 size_t threads, StopCheck* stop);

  size_t groups() const { return groups_; }
  size_t dim4() const { return dim4_; }
  const std::vector<float>& centre() const { return centre_; }
  CodedGroup group(size_t g) const;

 private:
  CodedRows(const ExactRows& rows);

  void code_groups(const ExactRows& rows, const CodeFilterKernels& filter, size_t begin,
                   size_t end);

  size_t dim4_;
  size_t groups_;
  std::vector<float> centre_;
  float centre_norm_;
  BulkVector<uint8_t> codes_;
  BulkVector<float> scale_, residual_, code_norm_, base_;
};

// The codes of nq queries (stored back to back) against coded rows.
class CodedQueries {
 public:
  CodedQueries(const CodedRows& rows, const CodeFilterKernels& filter, Metric metric,
               const float* queries, size_t nq, size_t dim);

  const CodedQuery* data() const { return queries_.data(); }

 private:
  std::vector<int8_t> codes_;
  std::vector<CodedQuery> queries_;
};

}  // namespace zudarav
