#include "stored_search.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "../codes/stored_codes.h"
#include "../search/topk.h"
#include "coded_batch.h"
#include "row_codes.h"

namespace zudarav {

namespace {

// Below this many candidates every one is scored: the codes save little.
constexpr size_t kMinStoredCandidates = 1024;
// A filter that allows fewer than one row in this many is served by scoring
// the rows it allows: reading every code would cost more.
constexpr size_t kMaxFilterThinning = 8;
// Rows scored before a single query's scan, spread over the candidates,
// per result asked for, and at least: their k-th distance rules out most
// rows from the first group on.
constexpr size_t kSamplePerResult = 8;
constexpr size_t kMinSample = 256;

// The tighter of two thresholds either of which the k-th result cannot
// exceed; NaN stands for none.
float tighter(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}

}  // namespace

bool stored_codes_pay(const ExactRows& rows, size_t candidates, uint64_t k) {
  return rows.codes != nullptr && candidates >= kMinStoredCandidates &&
         k <= candidates / kMinRowsPerCodedResult && candidates >= rows.count / kMaxFilterThinning;
}

std::vector<SearchResult> stored_search(const ExactRows& rows, std::span<const float> query,
                                        uint64_t k, const SlotFilter* filter,
                                        std::optional<size_t> sample) {
  const StoredCodes& codes = *rows.codes;
  const CodeFilterKernels& kernels = codes.filter();
  const CodedQueries coded(codes.coder(), kernels, rows.metric, query.data(), 1, rows.dim);
  const float magnitude = coded.data()->magnitude;
  const size_t candidates = filter == nullptr ? rows.count : filter->slots().size();
  const auto candidate = [&](size_t i) { return filter == nullptr ? i : filter->slots()[i]; };

  // A first threshold from a sample: the k-th distance of any k candidates
  // bounds the k-th result.
  TopK sampled(k);
  const size_t sample_size =
      std::min(candidates, sample.value_or(std::max(kMinSample, kSamplePerResult * k)));
  for (size_t i = 0; i < sample_size; ++i) {
    const size_t slot = candidate(i * (candidates / sample_size));
    sampled.offer({rows.ids[slot], exact_distance(rows, query.data(), magnitude, slot)});
  }
  const float first_threshold = sampled.admission_bound();

  const CodeFilterFn rule_out = kernels.for_metric(rows.metric);
  const CodeSlack slack = code_slack(rows.dim);
  const uint64_t* allowed = filter == nullptr ? nullptr : filter->words();
  TopK top(k);
  float threshold = first_threshold;
  for (size_t g = 0; g < codes.groups(); ++g) {
    const size_t first = g * kCodeGroupRows;
    const size_t in_group = std::min(kCodeGroupRows, codes.count() - first);
    uint32_t left = static_cast<uint32_t>((uint64_t{1} << in_group) - 1);
    if (allowed != nullptr) {
      left &= static_cast<uint32_t>(allowed[first / 64] >> (first % 64));
      if (left == 0) continue;
    }
    uint32_t mask;
    rule_out(coded.data(), 1, codes.group(g), codes.dim4(), slack, &threshold, &mask);
    left &= mask;
    if (left == 0) continue;
    for (; left != 0; left &= left - 1) {
      const size_t slot = first + static_cast<size_t>(std::countr_zero(left));
      top.offer({rows.ids[slot], exact_distance(rows, query.data(), magnitude, slot)});
    }
    threshold = tighter(first_threshold, top.admission_bound());
  }
  return std::move(top).take_sorted();
}

Status stored_search_batch(const ExactRows& rows, std::span<const float> queries, size_t n,
                           const SlotFilter* filter, size_t threads, StopCheck* stop,
                           const BatchOutput& out) {
  const StoredCodes& codes = *rows.codes;
  const uint64_t* allowed = filter == nullptr ? nullptr : filter->words();
  BatchStop batch_stop(stop);
  return coded_passes(rows, codes.filter(), codes.coder(), queries, n,
                      CodedBatchShape::of(rows).pass_queries, out,
                      [&](CodedPass& pass) -> Status {
    for (size_t group = 0; group < codes.groups(); group += codes.chunk_groups()) {
      const StoredBlock block(codes, group, std::min(codes.chunk_groups(), codes.groups() - group));
      const Status status = pass.scan(block, threads, batch_stop, allowed);
      if (!status.ok()) return status;
    }
    return {};
  });
}

}  // namespace zudarav
