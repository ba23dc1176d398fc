// Exact batch search through the code filter (code_filter.h): rows (those a
// filter allows, or all) are coded a block at a time, every query of a pass
// goes over the block, and only the rows its codes cannot rule out are
// scored by the float kernels, in row order. A query's answer is exactly
// what exact_scan gives it.
#pragma once

#include <cstddef>
#include <span>

#include "../base/error.h"
#include "../base/stop_check.h"
#include "../search/topk.h"
#include "batch_search.h"
#include "../codes/code_filter.h"
#include "exact_batch.h"
#include "row_codes.h"
#include "../search/slot_filter.h"

namespace zudarav {

// How a batch is cut: rows coded per block, and queries per pass (whose
// selections stay open while every block goes by).
struct CodedBatchShape {
  size_t block_rows;
  size_t pass_queries;

  // About a megabyte of codes per block, which stays in a core's second-level
  // cache while the pass's queries go over it, and a few megabytes of query
  // codes per pass.
  static CodedBatchShape of(const ExactRows& rows);
};

// Offers tops[q] the candidates of query q (of nq, stored back to back, and
// coded in `coded`) among the block's rows, in their order, as
// exact_scan_queries would,
// scoring only those the codes cannot rule out. `filter` is the CPU's or
// another that can run here.
void coded_scan_queries(const ExactRows& rows, const CodedRows& block,
                        const CodeFilterKernels& filter, const float* queries,
                        const CodedQuery* coded, size_t nq, std::span<TopK> tops);

// exact_search_batch through `kernels` (the CPU's code filter or another
// that runs here); with `filter` (may be null), over the rows it allows.
// Throws std::bad_alloc if memory runs out (before or after writing rows of
// out).
Status coded_search_batch(const ExactRows& rows, const CodeFilterKernels& kernels,
                          std::span<const float> queries, size_t n, const SlotFilter* filter,
                          size_t threads, StopCheck* stop, const BatchOutput& out,
                          CodedBatchShape shape);

}  // namespace zudarav
