#include "code_filter.h"

#include <cmath>
#include <cstring>

#include "../base/cpu_features.h"
#include "blocked_filter.h"

namespace zudarav {

namespace code_filter_detail {
namespace {

// Queries against one group one at a time, a lane at a time: the reference
// the vector forms must agree with.
template <Metric kMetric, size_t Q>
struct PortableBlock {
  static void run(const CodedQuery* queries, const CodedGroup& group, size_t dim4,
                  CodeSlack slack, const float* thresholds, uint32_t* masks) {
    for (size_t q = 0; q < Q; ++q) {
      const CodedQuery& query = queries[q];
      uint32_t mask = 0;
      for (size_t t = 0; t < kCodeGroupRows; ++t) {
        int32_t dot = query.bias;
        for (size_t j = 0; j < dim4; ++j) {
          const uint8_t* row = group.codes + j * 4 * kCodeGroupRows + t * 4;
          for (size_t i = 0; i < 4; ++i) dot += int32_t{row[i]} * query.codes[j * 4 + i];
        }
        const float bound = lower_bound<kMetric>(static_cast<float>(dot), group.scale[t],
                                                 group.residual[t], group.code_norm[t],
                                                 group.base[t], query, slack,
                                                 [](float v) { return std::fabs(v); });
        if (!(bound > thresholds[q])) mask |= uint32_t{1} << t;
      }
      masks[q] = mask;
    }
  }
};

}  // namespace

const CodeFilterKernels& portable_code_filter() {
  static constexpr CodeFilterKernels kernels =
      BlockedFilter<PortableBlock, 1>::kernels<128>("portable");
  return kernels;
}

}  // namespace code_filter_detail

CodeSlack code_slack(size_t dim) {
  // gamma(m) = m u / (1 - m u) bounds the relative error of a sum of m
  // rounded terms (u = 2^-24). The float kernels' result strays by gamma(dim
  // + 2) at most, and so do the norms the codes carry (three of which meet
  // in one product); 2^-16 (256 u) covers the bound's own dozen roundings,
  // the rounding of the centred vectors and their residuals, with room to
  // spare.
  const double m = static_cast<double>(dim) + 2;
  const double u = std::ldexp(1.0, -24);
  const double gamma = m * u / (1 - m * u);
  // Near zero, the float kernels and the bound each lose at most half the
  // smallest subnormal (2^-150) per rounding: (m + 64) 2^-150 in all, far
  // below 2^-100. The slack itself is kept out of the subnormals, whose
  // arithmetic is slow on many CPUs.
  return {static_cast<float>(4 * gamma * (1 + 1e-6)) + std::ldexp(1.0f, -16),
          std::ldexp(1.0f, -100)};
}

namespace {

const CodeFilterKernels* best_code_filter() {
  if (cpu::has_avx512_vnni()) return &code_filter_detail::vnni_code_filter();
  if (cpu::has_avx2()) return &code_filter_detail::avx2_code_filter();
  return nullptr;
}

}  // namespace

const CodeFilterKernels* code_filter() {
  static const CodeFilterKernels* chosen = best_code_filter();
  return chosen;
}

const CodeFilterKernels& stored_code_filter() {
  const CodeFilterKernels* cpu = code_filter();
  return cpu != nullptr ? *cpu : code_filter_detail::portable_code_filter();
}

std::vector<const CodeFilterKernels*> available_code_filters() {
  std::vector<const CodeFilterKernels*> filters{&code_filter_detail::portable_code_filter()};
  if (cpu::has_avx2()) filters.push_back(&code_filter_detail::avx2_code_filter());
  if (cpu::has_avx512_vnni()) filters.push_back(&code_filter_detail::vnni_code_filter());
  return filters;
}

}  // namespace zudarav
