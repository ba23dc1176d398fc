// One query at a time over the codes an exact index keeps: what scoring a
// spread sample of rows before the scan is worth. 1,000,000 x 128 rows in
// 1,000 clusters, L2, k = 10, one thread; the clusters lie either in runs
// (a query's neighbours come late or early in the scan, as in data loaded
// cluster by cluster) or spread over the rows. For each sample size,
// milliseconds per query, the median of the per-query times over 40 queries,
// the sample sizes taking turns on each query.
//
// Build the stored_scan_bench target (configure with -DZUDARAV_BUILD_TESTS=ON)
// and run <build>/engine/stored_scan_bench.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <vector>

#include "batch/stored_search.h"
#include "codes/stored_codes.h"

namespace {

using namespace zudarav;

constexpr size_t kRows = 1'000'000, kDim = 128, kClusters = 1000, kQueries = 40, kK = 10;

std::vector<float> clustered(bool in_runs, std::mt19937& gen) {
  std::normal_distribution<float> normal;
  std::vector<float> centres(kClusters * kDim);
  for (float& c : centres) c = 3 * normal(gen);
  std::vector<float> rows(kRows * kDim);
  for (size_t r = 0; r < kRows; ++r) {
    const size_t c = in_runs ? r / (kRows / kClusters) : r * 7919 % kClusters;
    for (size_t i = 0; i < kDim; ++i) rows[r * kDim + i] = centres[c * kDim + i] + normal(gen);
  }
  return rows;
}

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::printf("%zu x %zu rows, %zu clusters, L2, k = %zu, one thread; ms per query (median)\n",
              kRows, kDim, kClusters, kK);
  const std::optional<size_t> samples[] = {size_t{0}, size_t{64}, std::nullopt, size_t{4096}};
  std::printf("%-22s %10s %10s %10s %10s\n", "clusters", "no sample", "64", "default", "4096");
  for (bool in_runs : {true, false}) {
    std::mt19937 gen(7);
    const std::vector<float> rows = clustered(in_runs, gen);
    std::vector<uint64_t> ids(kRows);
    for (size_t i = 0; i < kRows; ++i) ids[i] = i;
    StoredCodes codes(stored_code_filter(), Metric::L2, kDim);
    codes.reserve(kRows);
    codes.recentre(rows.data(), kRows);
    codes.append(rows.data(), nullptr, kRows);
    const ExactRows exact{Metric::L2, rows.data(), nullptr, ids.data(), kRows, kDim, &codes};
    std::vector<std::vector<double>> ms(std::size(samples));
    std::normal_distribution<float> noise(0.0f, 0.3f);
    for (size_t q = 0; q < kQueries; ++q) {
      const size_t near = q * 24007 % kRows;
      std::vector<float> query(rows.begin() + near * kDim, rows.begin() + (near + 1) * kDim);
      for (float& v : query) v += noise(gen);
      for (size_t turn = 0; turn < std::size(samples); ++turn) {
        const size_t s = (turn + q) % std::size(samples);
        const auto start = std::chrono::steady_clock::now();
        const std::vector<SearchResult> hits = stored_search(exact, query, kK, nullptr, samples[s]);
        ms[s].push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        if (hits.size() != kK) return 1;
      }
    }
    std::printf("%-22s %10.2f %10.2f %10.2f %10.2f\n", in_runs ? "in runs" : "spread over the rows",
                median(ms[0]), median(ms[1]), median(ms[2]), median(ms[3]));
  }
}
