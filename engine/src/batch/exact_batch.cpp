#include "exact_batch.h"

#include <algorithm>
#include <bit>
#include <new>
#include <optional>

#include "../bulk_vector.h"
#include "../distance/distance.h"
#include "row_codes.h"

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
// Groups of coded rows between stop checks (65,536 rows).
constexpr size_t kStopGroups = 4096;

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

void coded_scan_queries(const ExactRows& rows, const CodedRows& coded,
                        const CodeFilterKernels& filter, const float* queries, size_t nq,
                        std::span<TopK> tops, BatchStop* stop) {
  const size_t dim = rows.dim;
  const CodedQueries coded_queries(coded, filter, rows.metric, queries, nq, dim);
  const CodeFilterFn rule_out = filter.for_metric(rows.metric);
  const KernelSet& exact = kernels();
  // The distance of query q and a row, as exact_scan computes it.
  const auto distance = [&](size_t q, size_t slot) {
    const float* query = queries + q * dim;
    const float* row = rows.rows + slot * dim;
    if (rows.metric == Metric::Cosine) {
      return exact.normed_cosine.one(query, coded_queries.data()[q].base, row, rows.norms[slot],
                                     dim);
    }
    return exact.for_metric(rows.metric).one(query, row, dim);
  };
  const CodeSlack slack = code_slack(dim);
  std::vector<float> thresholds(nq);
  std::vector<uint32_t> masks(nq);
  for (size_t q = 0; q < nq; ++q) thresholds[q] = tops[q].admission_bound();
  for (size_t g = 0; g < coded.groups(); ++g) {
    if (g % kStopGroups == 0 && stop != nullptr && stop->requested()) return;
    rule_out(coded_queries.data(), nq, coded.group(g), coded.dim4(), slack, thresholds.data(),
             masks.data());
    const size_t first = g * kCodeGroupRows;
    const size_t in_group = std::min(kCodeGroupRows, rows.count - first);
    const uint32_t present = static_cast<uint32_t>((uint64_t{1} << in_group) - 1);
    for (size_t q = 0; q < nq; ++q) {
      uint32_t left = masks[q] & present;
      if (left == 0) continue;
      // Row order, as the exact scan offers them.
      for (; left != 0; left &= left - 1) {
        const size_t slot = first + static_cast<size_t>(std::countr_zero(left));
        tops[q].offer({rows.ids[slot], distance(q, slot)});
      }
      thresholds[q] = tops[q].admission_bound();
    }
  }
}

Status exact_search_batch(const ExactRows& rows, std::span<const float> queries, size_t n,
                          const SlotFilter* filter, size_t threads, StopCheck* stop,
                          const BatchOutput& out) {
  const size_t dim = rows.dim;
  std::optional<CodedRows> coded;
  if (filter == nullptr && CodedRows::pays(rows, n)) {
    try {
      Result<CodedRows> built = CodedRows::build(rows, *code_filter(), threads, stop);
      if (!built.ok()) return built.error();
      coded.emplace(std::move(built).value());
    } catch (const std::bad_alloc&) {
      // Without room for the codes, every row is scored: the same answer.
    }
  }
  return for_query_chunks(n, kQueryChunk, threads, stop,
                          [&](size_t begin, size_t end, BatchStop& batch_stop) {
    std::vector<TopK> tops(end - begin, TopK(out.k));
    const float* chunk = queries.data() + begin * dim;
    if (coded) {
      coded_scan_queries(rows, *coded, *code_filter(), chunk, end - begin, tops, &batch_stop);
    } else {
      exact_scan_queries(rows, chunk, end - begin, filter, tops, &batch_stop);
    }
    for (size_t q = begin; q < end; ++q) out.write_row(q, std::move(tops[q - begin]).take_sorted());
  });
}

std::vector<SearchResult> exact_search_filtered(const ExactRows& rows,
                                                std::span<const float> query, uint64_t k,
                                                const SlotFilter& filter) {
  TopK top(k);
  exact_scan_queries(rows, query.data(), 1, &filter, {&top, 1});
  return std::move(top).take_sorted();
}

}  // namespace zudarav
