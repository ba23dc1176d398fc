// Exact batch search of 1,000 queries over 1,000,000 x 128 random rows
// (k = 10, one thread) through every code filter this CPU runs, against
// scoring every row with the block scan of the float kernels: seconds per
// batch, the fastest of 3 runs, and each filter's speed-up. The Python
// module picks the fastest filter on its own; this shows what a CPU without
// AVX-512 VNNI gets from the AVX2 form.
//
// Build the code_filter_bench target (configure with -DZUDARAV_BUILD_TESTS=ON)
// and run <build>/engine/code_filter_bench.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "codes/code_filter.h"
#include "batch/coded_batch.h"
#include "batch/exact_batch.h"

namespace {

using namespace zudarav;

constexpr size_t kRows = 1'000'000, kDim = 128, kQueries = 1000, kK = 10;
constexpr int kRepeats = 3;

std::vector<float> gaussian(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal;
  std::vector<float> v(n);
  for (float& x : v) x = normal(gen);
  return v;
}

template <class Run>
double best_seconds(Run&& run) {
  double best = 1e300;
  for (int rep = 0; rep < kRepeats; ++rep) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    best = std::min(best, elapsed.count());
  }
  return best;
}

}  // namespace

int main() {
  const std::vector<float> rows = gaussian(kRows * kDim, 1);
  const std::vector<float> queries = gaussian(kQueries * kDim, 2);
  std::vector<uint64_t> ids(kRows);
  for (size_t i = 0; i < kRows; ++i) ids[i] = i;
  const ExactRows exact{Metric::L2, rows.data(), nullptr, ids.data(), kRows, kDim};
  std::vector<uint64_t> out_ids(kQueries * kK);
  std::vector<float> out_distances(kQueries * kK);
  const BatchOutput out{out_ids.data(), out_distances.data(), kK};

  // Every row scored, 64 queries at a time, as a batch does without codes.
  const double floats = best_seconds([&] {
    for (size_t begin = 0; begin < kQueries; begin += 64) {
      std::vector<TopK> tops(std::min<size_t>(64, kQueries - begin), TopK(kK));
      exact_scan_queries(exact, queries.data() + begin * kDim, tops.size(), nullptr, tops);
    }
  });
  std::printf("L2, %zu queries over %zu x %zu, k = %zu, one thread\n", kQueries, kRows, kDim, kK);
  std::printf("%-12s %8.3f s\n", "every row", floats);
  for (const CodeFilterKernels* filter : available_code_filters()) {
    if (std::string(filter->name) == "portable") continue;  // the tests' reference
    const double coded = best_seconds([&] {
      if (!coded_search_batch(exact, *filter, queries, kQueries, nullptr, 1, nullptr, out,
                              CodedBatchShape::of(exact))
               .ok()) {
        std::printf("stopped\n");
      }
    });
    std::printf("%-12s %8.3f s  %5.2fx\n", filter->name, coded, floats / coded);
  }
}
