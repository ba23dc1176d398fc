// What the filter of each instruction set builds its kernels from: its
// block of queries (filtered at once against a group) over the shared bound
// and coding.
#pragma once

#include "code_bound.h"
#include "group_code.h"
#include "vector_code.h"

namespace zudarav::code_filter_detail {
namespace {  // internal linkage: each instruction-set file gets its own copy

// A CodeFilterFn from Block<kMetric, Q>::run(queries, group, dim4, slack,
// thresholds, masks), which filters Q queries at once: blocks of kBlock
// queries, then of kBlock / 2, then one at a time. The vector blocks keep
// run out of line: inlined into this loop, the AVX2 block's registers were
// allocated worse and it ran a fifth slower.
template <template <Metric, size_t> class Block, size_t kBlock>
struct BlockedFilter {
  template <Metric kMetric>
  static void run(const CodedQuery* queries, size_t nq, const CodedGroup& group, size_t dim4,
                  CodeSlack slack, const float* thresholds, uint32_t* masks) {
    size_t q = 0;
    const auto blocks = [&]<size_t Q>() {
      for (; q + Q <= nq; q += Q) {
        Block<kMetric, Q>::run(queries + q, group, dim4, slack, thresholds + q, masks + q);
      }
    };
    blocks.template operator()<kBlock>();
    if constexpr (kBlock / 2 > 1) blocks.template operator()<kBlock / 2>();
    if constexpr (kBlock > 1) blocks.template operator()<1>();
  }

  template <int32_t kRowOffset>
  static constexpr CodeFilterKernels kernels(const char* name) {
    return {name,           kRowOffset,       code_vector,          code_rows<kRowOffset>,
            run<Metric::L2>, run<Metric::Dot>, run<Metric::Cosine>};
  }
};

}  // namespace
}  // namespace zudarav::code_filter_detail
