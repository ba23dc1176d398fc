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
#include "../codes/stored_codes.h"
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

// The distance of a query to the row of `slot`, as exact_scan computes it;
// under cosine, magnitude is the query's norm as the float kernels compute it
// (CodedQuery::magnitude).
float exact_distance(const ExactRows& rows, const float* query, float magnitude, size_t slot);

// Offers tops[q] the candidates of query q (of nq, stored back to back, and
// coded in `coded`) among the block's rows, in their order, as
// exact_scan_queries would, scoring only those the codes cannot rule out.
// `filter` is the CPU's or another that can run here. Block is CodedRows or
// StoredBlock; with `allowed` (a SlotFilter's words, StoredBlock only), only
// the rows it allows are candidates.
template <class Block>
void coded_scan_queries(const ExactRows& rows, const Block& block, const CodeFilterKernels& filter,
                        const float* queries, const CodedQuery* coded, size_t nq,
                        std::span<TopK> tops, const uint64_t* allowed = nullptr);

// One pass of a coded batch: a run of its queries, their codes and their
// selections, which every block of rows goes by in turn.
class CodedPass {
 public:
  CodedPass(const ExactRows& rows, const CodeFilterKernels& kernels, const RowCoder& coder,
            const float* queries, size_t nq, uint64_t k);

  // Offers the pass's queries the block's rows, as coded_scan_queries (with
  // `allowed`), the queries in chunks over up to `threads` threads.
  template <class Block>
  Status scan(const Block& block, size_t threads, BatchStop& stop,
              const uint64_t* allowed = nullptr);
  // Writes the pass's answers to out, its first query as row `first`.
  void write(const BatchOutput& out, size_t first);

 private:
  const ExactRows& rows_;
  const CodeFilterKernels& kernels_;
  const float* queries_;
  size_t nq_;
  CodedQueries coded_;
  std::vector<TopK> tops_;
};

// Answers n queries (a checked batch) pass by pass, at most pass_queries to
// a pass, their codes made against `coder`: blocks(pass) has every block of
// rows scanned (CodedPass::scan) and returns how that went; then the pass's
// rows of out are written.
template <class Blocks>
Status coded_passes(const ExactRows& rows, const CodeFilterKernels& kernels, const RowCoder& coder,
                    std::span<const float> queries, size_t n, size_t pass_queries,
                    const BatchOutput& out, Blocks&& blocks) {
  for (size_t first = 0; first < n; first += pass_queries) {
    CodedPass pass(rows, kernels, coder, queries.data() + first * rows.dim,
                   std::min(pass_queries, n - first), out.k);
    if (Status status = blocks(pass); !status.ok()) return status;
    pass.write(out, first);
  }
  return {};
}

// exact_search_batch through `kernels` (the CPU's code filter or another
// that runs here); with `filter` (may be null), over the rows it allows.
// Throws std::bad_alloc if memory runs out (before or after writing rows of
// out).
Status coded_search_batch(const ExactRows& rows, const CodeFilterKernels& kernels,
                          std::span<const float> queries, size_t n, const SlotFilter* filter,
                          size_t threads, StopCheck* stop, const BatchOutput& out,
                          CodedBatchShape shape);

}  // namespace zudarav
