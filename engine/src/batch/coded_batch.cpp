/*
 * Answers a batch of exact nearest-neighbour queries by walking the candidate rows in blocks, each
 * block turned into compact codes. For every group of rows in a block, a code filter drops rows it
 * can rule out against each query's current admission bound, and only the rows left get an exact
 * float distance offered to that query's TopK. A CodedPass holds one run of queries: their codes
 * and TopKs persist while each block is coded once and scanned by all of them, with the queries
 * split into chunks over threads. The shape bounds memory: a block's codes take about 1 MiB, and a
 * pass's query codes about 4 MiB.
 */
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

// Worked example: dim 30 rounds up to 32 code bytes, so a pass could hold 4 MiB / 32 = 131072
// queries and is clamped to 8192, while dim 2000 gives 2097. A block is at least one whole group
// even when a single group's codes exceed 1 MiB.
CodedBatchShape CodedBatchShape::of(const ExactRows& rows) {
  const size_t code_bytes = (rows.dim + 3) / 4 * 4;
  const size_t block = std::max<size_t>(1, kBlockCodeBytes / code_bytes / kCodeGroupRows);
  return {block * kCodeGroupRows,
          std::clamp<size_t>(kPassCodeBytes / code_bytes, kQueryChunk, kMaxPassQueries)};
}

// Under cosine the row's stored norm and the query's magnitude go to the normed kernel; every
// other metric uses its plain kernel on the raw row.
float exact_distance(const ExactRows& rows, const float* query, float magnitude, size_t slot) {
  const KernelSet& exact = kernels();
  const float* row = rows.rows + slot * rows.dim;
  if (rows.metric == Metric::Cosine) {
    return exact.normed_cosine.one(query, magnitude, row, rows.norms[slot], rows.dim);
  }
  return exact.for_metric(rows.metric).one(query, row, rows.dim);
}

// tops[q] belongs to query q of queries and coded. Thresholds start at each TopK's admission bound
// and tighten after every group, so later groups rule out more rows.
template <class Block>
void coded_scan_queries(const ExactRows& rows, const Block& block, const CodeFilterKernels& filter,
                        const float* queries, const CodedQuery* coded, size_t nq,
                        std::span<TopK> tops, const uint64_t* allowed) {
  const size_t dim = rows.dim;
  const CodeFilterFn rule_out = filter.for_metric(rows.metric);
  const auto distance = [&](size_t q, size_t slot) {
    return exact_distance(rows, queries + q * dim, coded[q].magnitude, slot);
  };
  const CodeSlack slack = code_slack(dim);
  std::vector<float> thresholds(nq);
  std::vector<uint32_t> masks(nq);
  for (size_t q = 0; q < nq; ++q) thresholds[q] = tops[q].admission_bound();
  for (size_t g = 0; g < block.groups(); ++g) {
    const size_t first = g * kCodeGroupRows;
    const size_t in_group = std::min(kCodeGroupRows, block.count() - first);
    // The group's rows as bits; the last group may be partial, e.g. 5 rows give 0b11111.
    uint32_t present = static_cast<uint32_t>((uint64_t{1} << in_group) - 1);
    if (allowed != nullptr) {
      // Groups start at multiples of 32 slots: half of one word.
      const size_t slot = block.slot(first);
      // With groups on 32-slot boundaries, the group's bits lie within one 64-bit word, so a
      // single shift brings slot first's bit to bit 0.
      present &= static_cast<uint32_t>(allowed[slot / 64] >> (slot % 64));
      if (present == 0) continue;
    }
    // masks[q] receives the group's rows the filter could not rule out for query q against
    // thresholds[q].
    rule_out(coded, nq, block.group(g), block.dim4(), slack, thresholds.data(), masks.data());
    for (size_t q = 0; q < nq; ++q) {
      uint32_t left = masks[q] & present;
      if (left == 0) continue;
      // Row order, as the exact scan offers them.
      for (; left != 0; left &= left - 1) {
        const size_t slot = block.slot(first + static_cast<size_t>(std::countr_zero(left)));
        tops[q].offer({rows.ids[slot], distance(q, slot)});
      }
      // The tightened bound applies from the next group on.
      thresholds[q] = tops[q].admission_bound();
    }
  }
}

template void coded_scan_queries(const ExactRows&, const CodedRows&, const CodeFilterKernels&,
                                 const float*, const CodedQuery*, size_t, std::span<TopK>,
                                 const uint64_t*);
template void coded_scan_queries(const ExactRows&, const StoredBlock&, const CodeFilterKernels&,
                                 const float*, const CodedQuery*, size_t, std::span<TopK>,
                                 const uint64_t*);

// Every query of the pass is coded once here, and each gets a TopK of k that scans of all later
// blocks keep filling.
CodedPass::CodedPass(const ExactRows& rows, const CodeFilterKernels& kernels,
                     const RowCoder& coder, const float* queries, size_t nq, uint64_t k)
    : rows_(rows),
      kernels_(kernels),
      queries_(queries),
      nq_(nq),
      coded_(coder, kernels, rows.metric, queries, nq, rows.dim),
      tops_(nq, TopK(k)) {}

template <class Block>
Status CodedPass::scan(const Block& block, size_t threads, BatchStop& stop,
                       const uint64_t* allowed) {
  // Each chunk touches only its own queries' codes and TopKs, so threads write disjoint state
  // while sharing the const block.
  return for_query_chunks(nq_, kQueryChunk, threads, stop,
                          [&](size_t begin, size_t end, BatchStop&) {
    coded_scan_queries(rows_, block, kernels_, queries_ + begin * rows_.dim,
                       coded_.data() + begin, end - begin,
                       std::span(tops_).subspan(begin, end - begin), allowed);
  });
}

template Status CodedPass::scan(const CodedRows&, size_t, BatchStop&, const uint64_t*);
template Status CodedPass::scan(const StoredBlock&, size_t, BatchStop&, const uint64_t*);

// Moves every TopK out, so call this once, after the last scan; row first + q of out gets query q.
void CodedPass::write(const BatchOutput& out, size_t first) {
  for (size_t q = 0; q < nq_; ++q) out.write_row(first + q, std::move(tops_[q]).take_sorted());
}

// Without a filter every row is a candidate; with one, only its slots, taken in their order.
Status coded_search_batch(const ExactRows& rows, const CodeFilterKernels& kernels,
                          std::span<const float> queries, size_t n, const SlotFilter* filter,
                          size_t threads, StopCheck* stop, const BatchOutput& out,
                          CodedBatchShape shape) {
  const size_t* slots = filter == nullptr ? nullptr : filter->slots().data();
  const size_t candidates = filter == nullptr ? rows.count : filter->slots().size();
  // One block buffer, sized to the smaller of a block and the candidate count, is recoded for
  // every block of every pass.
  CodedRows block(rows, kernels, std::min(shape.block_rows, candidates));
  BatchStop batch_stop(stop);
  return coded_passes(rows, kernels, block.coder(), queries, n, shape.pass_queries, out,
                      [&](CodedPass& pass) -> Status {
    // Each block is coded, then scanned by the whole pass, before the next one; a stop or error
    // from either step ends the batch with that status.
    for (size_t first = 0; first < candidates; first += shape.block_rows) {
      const size_t count = std::min(shape.block_rows, candidates - first);
      Status status = block.code(rows, first, count, threads, batch_stop, slots);
      if (!status.ok()) return status;
      status = pass.scan(block, threads, batch_stop);
      if (!status.ok()) return status;
    }
    return {};
  });
}

}  // namespace zudarav
