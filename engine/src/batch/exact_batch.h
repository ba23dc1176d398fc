// Exact search of many queries at once over rows stored back to back, shared
// by the flat and disk indexes.
//
// The rows are scored in tiles against a block of queries with the block
// scan kernels, so a row is read from memory once per block of queries; each
// query's candidates reach its own selection in row order, and every distance
// has the single kernel's bits. A query's answer is therefore exactly what
// exact_scan gives it. A batch of many queries first codes the rows
// (row_codes.h), and the code filter rules out most rows before any float
// kernel runs; what it lets through is scored as above, so the answer stays
// the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../base/error.h"
#include "../distance/metric.h"
#include "../search/search_result.h"
#include "../search/topk.h"
#include "batch_search.h"
#include "../search/slot_filter.h"

namespace zudarav {

class StoredCodes;

struct ExactRows {
  Metric metric;
  const float* rows;    // count rows of dim floats, back to back
  const float* norms;   // Cosine: norms[s] is row s's norm (cosine_norms); else unread
  const uint64_t* ids;  // ids[s] names row s
  size_t count;
  size_t dim;
  // The rows' stored codes, when the index keeps them (stored_codes.h).
  const StoredCodes* codes = nullptr;
};

// Offers tops[q] the candidates of query q (of nq, stored back to back):
// every row, or with a filter only the rows it allows, in row order. With
// stop, it ends early, the tops unfinished, once stop says so (asked every
// tile).
void exact_scan_queries(const ExactRows& rows, const float* queries, size_t nq,
                        const SlotFilter* filter, std::span<TopK> tops,
                        BatchStop* stop = nullptr);

// A checked batch of n queries (check_queries) answered into out, on up to
// `threads` threads; with a filter, only the rows it allows. stop (may be
// null) ends it early, as BatchOptions::stop.
Status exact_search_batch(const ExactRows& rows, std::span<const float> queries, size_t n,
                          const SlotFilter* filter, size_t threads, StopCheck* stop,
                          const BatchOutput& out);

// The k nearest rows to a checked query, nearest first: exact_scan's
// answer, through the stored codes when the rows have them and they pay.
std::vector<SearchResult> exact_search(const ExactRows& rows, std::span<const float> query,
                                       uint64_t k);
// As exact_search, over the rows the filter allows.
std::vector<SearchResult> exact_search_filtered(const ExactRows& rows,
                                                std::span<const float> query, uint64_t k,
                                                const SlotFilter& filter);

// A checked batch of an exact index answered into out under the index's
// lock: over every row, the rows options' one filter allows, or with
// options.per_query each query over the rows its own list allows.
// slot_filter(IdFilter) makes the index's SlotFilter of a filter.
template <class MakeSlotFilter>
Status exact_search_batch(const ExactRows& rows, std::span<const float> queries, size_t n,
                          const BatchOptions& options, const BatchOutput& out,
                          MakeSlotFilter&& slot_filter) {
  if (options.per_query) {
    // Queries per chunk: each builds and scans its own filter.
    constexpr size_t kFilteredChunk = 4;
    return for_query_chunks(n, kFilteredChunk, options.threads, options.stop,
                            [&](size_t begin, size_t end, BatchStop& stop) {
      for (size_t q = begin; q < end && !stop.requested(); ++q) {
        out.write_row(q, exact_search_filtered(rows, queries.subspan(q * rows.dim, rows.dim), out.k,
                                               slot_filter(filter_of(options, q))));
      }
    });
  }
  const IdFilter ids = filter_of(options, 0);
  std::optional<SlotFilter> filter;
  if (ids.filters()) filter.emplace(slot_filter(ids));
  return exact_search_batch(rows, queries, n, filter ? &*filter : nullptr, options.threads,
                            options.stop, out);
}

}  // namespace zudarav
