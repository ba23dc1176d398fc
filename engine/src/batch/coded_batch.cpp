#include "coded_batch.h"

#include <algorithm>
#include <bit>
#include <vector>

#include "../distance/distance.h"

namespace zudarav {

namespace {

constexpr size_t kBlockCodeBytes = size_t{1} << 20;
constexpr size_t kPassCodeBytes = size_t{4} << 20;
constexpr size_t kMaxPassQueries = 8192;
// Queries per chunk of a pass over one block, the unit spread over threads:
// whole blocks of the VNNI filter's twelve queries, and short enough that
// threads finishing a block wait little for each other's last chunk.
constexpr size_t kQueryChunk = 24;

}  // namespace

CodedBatchShape CodedBatchShape::of(const ExactRows& rows) {
  const size_t code_bytes = (rows.dim + 3) / 4 * 4;
  const size_t block = std::max<size_t>(1, kBlockCodeBytes / code_bytes / kCodeGroupRows);
  return {block * kCodeGroupRows,
          std::clamp<size_t>(kPassCodeBytes / code_bytes, kQueryChunk, kMaxPassQueries)};
}

void coded_scan_queries(const ExactRows& rows, const CodedRows& block,
                        const CodeFilterKernels& filter, const float* queries,
                        const CodedQuery* coded, size_t nq, std::span<TopK> tops) {
  const size_t dim = rows.dim;
  const CodeFilterFn rule_out = filter.for_metric(rows.metric);
  const KernelSet& exact = kernels();
  // The distance of query q and a row, as exact_scan computes it.
  const auto distance = [&](size_t q, size_t slot) {
    const float* query = queries + q * dim;
    const float* row = rows.rows + slot * dim;
    if (rows.metric == Metric::Cosine) {
      return exact.normed_cosine.one(query, coded[q].magnitude, row, rows.norms[slot], dim);
    }
    return exact.for_metric(rows.metric).one(query, row, dim);
  };
  const CodeSlack slack = code_slack(dim);
  std::vector<float> thresholds(nq);
  std::vector<uint32_t> masks(nq);
  for (size_t q = 0; q < nq; ++q) thresholds[q] = tops[q].admission_bound();
  for (size_t g = 0; g < block.groups(); ++g) {
    rule_out(coded, nq, block.group(g), block.dim4(), slack, thresholds.data(), masks.data());
    const size_t first = g * kCodeGroupRows;
    const size_t in_group = std::min(kCodeGroupRows, block.count() - first);
    const uint32_t present = static_cast<uint32_t>((uint64_t{1} << in_group) - 1);
    for (size_t q = 0; q < nq; ++q) {
      uint32_t left = masks[q] & present;
      if (left == 0) continue;
      // Row order, as the exact scan offers them.
      for (; left != 0; left &= left - 1) {
        const size_t slot = block.slot(first + static_cast<size_t>(std::countr_zero(left)));
        tops[q].offer({rows.ids[slot], distance(q, slot)});
      }
      thresholds[q] = tops[q].admission_bound();
    }
  }
}

Status coded_search_batch(const ExactRows& rows, const CodeFilterKernels& kernels,
                          std::span<const float> queries, size_t n, const SlotFilter* filter,
                          size_t threads, StopCheck* stop, const BatchOutput& out,
                          CodedBatchShape shape) {
  const size_t dim = rows.dim;
  const size_t* slots = filter == nullptr ? nullptr : filter->slots().data();
  const size_t candidates = filter == nullptr ? rows.count : filter->slots().size();
  CodedRows block(rows, std::min(shape.block_rows, candidates));
  BatchStop batch_stop(stop);
  for (size_t pass = 0; pass < n; pass += shape.pass_queries) {
    const size_t nq = std::min(shape.pass_queries, n - pass);
    const float* pass_queries = queries.data() + pass * dim;
    const CodedQueries coded(block, kernels, rows.metric, pass_queries, nq, dim);
    std::vector<TopK> tops(nq, TopK(out.k));
    for (size_t first = 0; first < candidates; first += shape.block_rows) {
      const size_t count = std::min(shape.block_rows, candidates - first);
      Status status = block.code(rows, kernels, first, count, threads, batch_stop, slots);
      if (!status.ok()) return status;
      status = for_query_chunks(nq, kQueryChunk, threads, batch_stop,
                                [&](size_t begin, size_t end, BatchStop&) {
        coded_scan_queries(rows, block, kernels, pass_queries + begin * dim, coded.data() + begin,
                           end - begin, std::span(tops).subspan(begin, end - begin));
      });
      if (!status.ok()) return status;
    }
    for (size_t q = 0; q < nq; ++q) out.write_row(pass + q, std::move(tops[q]).take_sorted());
  }
  return {};
}

}  // namespace zudarav
