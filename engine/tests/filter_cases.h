// The table the code tests run over: every code filter this CPU runs,
// under every metric.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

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

// A case's name in the test list: the filter's, then the metric's.
inline std::string filter_case_name(const ::testing::TestParamInfo<FilterCase>& info) {
  const Metric m = info.param.metric;
  return std::string(info.param.filter->name) +
         (m == Metric::L2 ? "_L2" : m == Metric::Dot ? "_Dot" : "_Cosine");
}

}  // namespace zudarav::testing
