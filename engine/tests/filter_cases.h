// The table the code tests run over: every code filter this CPU runs,
// under every metric.
#pragma once

#include <vector>

#include "codes/code_filter.h"
#include "distance/metric.h"

namespace zudarav::testing {

struct FilterCase {
  const CodeFilterKernels* filter;
  Metric metric;
};

inline std::vector<FilterCase> filter_cases() {
  std::vector<FilterCase> out;
  for (const CodeFilterKernels* filter : available_code_filters()) {
    for (Metric metric : {Metric::L2, Metric::Dot, Metric::Cosine}) out.push_back({filter, metric});
  }
  return out;
}

}  // namespace zudarav::testing
