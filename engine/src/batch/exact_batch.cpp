#include "exact_batch.h"

#include <algorithm>
#include <new>

#include "../base/bulk_vector.h"
#include "../distance/distance.h"
#include "coded_batch.h"
#include "row_codes.h"
#include "stored_search.h"
#include "../search/exact_scan.h"

namespace zudarav {

namespace {

// Queries per chunk of a batch: a chunk reads every row once, so more
// queries per chunk mean fewer passes over memory, while the chunk's queries
// (dimension 128: 32 KiB) still stay in the fastest caches.
constexpr size_t kQueryChunk = 64;
// Rows per tile, at most: each tile's distances (queries x rows) are offered
// to the selections before the next tile is scored.
constexpr size_t kTileBytes = size_t{128} << 10;
constexpr size_t kMaxTileRows = 256;

size_t tile_rows(size_t dim) {
  const size_t fit = dim == 0 ? kMaxTileRows : kTileBytes / (dim * sizeof(float));
  return std::clamp<size_t>(fit, 4, kMaxTileRows) / 4 * 4;
}

}  // namespace

void exact_scan_queries(const ExactRows& rows, const float* queries, size_t nq,
                        const SlotFilter* filter, std::span<TopK> tops, BatchStop* stop) {
  const ScanKernels& scans = kernels().scan;
  const size_t dim = rows.dim;
  const bool cosine = rows.metric == Metric::Cosine;
  const size_t tile = tile_rows(dim);
  BulkVector<float> query_norms(cosine ? nq : 0);
  for (size_t q = 0; q < query_norms.size(); ++q) {
    query_norms[q] = scans.cosine_norm(queries + q * dim, dim);
  }
  BulkVector<float> distances(nq * tile);

  // Scores a tile of n rows against every query and offers the results.
  const auto score = [&](const float* block, const float* block_norms, const uint64_t* block_ids,
                         size_t n) {
    float* out = distances.data();
    switch (rows.metric) {
      case Metric::Cosine:
        scans.cosine_block(queries, query_norms.data(), nq, block, block_norms, n, dim, out);
        break;
      case Metric::Dot: scans.dot_block(queries, nq, block, n, dim, out); break;
      case Metric::L2: scans.l2_block(queries, nq, block, n, dim, out); break;
    }
    for (size_t q = 0; q < nq; ++q) offer_scored(tops[q], out + q * n, block_ids, n);
  };

  if (filter == nullptr) {
    for (size_t start = 0; start < rows.count; start += tile) {
      if (stop != nullptr && stop->requested()) return;
      score(rows.rows + start * dim, cosine ? rows.norms + start : nullptr, rows.ids + start,
            std::min(tile, rows.count - start));
    }
    return;
  }
  // The allowed rows, a tile at a time, gathered into one contiguous tile.
  const std::span<const size_t> slots = filter->slots();
  BulkVector<float> gathered(std::min(tile, slots.size()) * dim);
  BulkVector<float> gathered_norms(cosine ? std::min(tile, slots.size()) : 0);
  std::vector<uint64_t> gathered_ids(std::min(tile, slots.size()));
  for (size_t start = 0; start < slots.size(); start += tile) {
    if (stop != nullptr && stop->requested()) return;
    const size_t n = std::min(tile, slots.size() - start);
    for (size_t i = 0; i < n; ++i) {
      const size_t slot = slots[start + i];
      std::copy_n(rows.rows + slot * dim, dim, gathered.data() + i * dim);
      gathered_ids[i] = rows.ids[slot];
      if (cosine) gathered_norms[i] = rows.norms[slot];
    }
    score(gathered.data(), gathered_norms.data(), gathered_ids.data(), n);
  }
}

Status exact_search_batch(const ExactRows& rows, std::span<const float> queries, size_t n,
                          const SlotFilter* filter, size_t threads, StopCheck* stop,
                          const BatchOutput& out) {
  const size_t candidates = filter == nullptr ? rows.count : filter->slots().size();
  if (stored_codes_pay(rows, candidates, out.k)) {
    try {
      return stored_search_batch(rows, queries, n, filter, threads, stop, out);
    } catch (const std::bad_alloc&) {
      // Without room for the queries' codes, every row is scored: the same
      // answer.
    }
  } else if (CodedRows::pays(rows, candidates, n, out.k)) {
    try {
      return coded_search_batch(rows, *code_filter(), queries, n, filter, threads, stop, out,
                                CodedBatchShape::of(rows));
    } catch (const std::bad_alloc&) {
      // Without room for the codes, every row is scored: the same answer.
    }
  }
  const size_t dim = rows.dim;
  return for_query_chunks(n, kQueryChunk, threads, stop,
                          [&](size_t begin, size_t end, BatchStop& batch_stop) {
    std::vector<TopK> tops(end - begin, TopK(out.k));
    exact_scan_queries(rows, queries.data() + begin * dim, end - begin, filter, tops,
                       &batch_stop);
    for (size_t q = begin; q < end; ++q) out.write_row(q, std::move(tops[q - begin]).take_sorted());
  });
}

std::vector<SearchResult> exact_search(const ExactRows& rows, std::span<const float> query,
                                       uint64_t k) {
  if (stored_codes_pay(rows, rows.count, k)) return stored_search(rows, query, k, nullptr);
  return exact_scan(rows.metric, query, rows.rows, rows.norms, rows.ids, rows.count, k);
}

std::vector<SearchResult> exact_search_filtered(const ExactRows& rows,
                                                std::span<const float> query, uint64_t k,
                                                const SlotFilter& filter) {
  if (stored_codes_pay(rows, filter.slots().size(), k)) return stored_search(rows, query, k, &filter);
  TopK top(k);
  exact_scan_queries(rows, query.data(), 1, &filter, {&top, 1});
  return std::move(top).take_sorted();
}

}  // namespace zudarav
