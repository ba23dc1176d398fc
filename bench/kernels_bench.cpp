// Nanoseconds per distance for every kernel path this CPU runs, each metric,
// at dimensions 128 and 768: the single kernel, the four-at-a-time kernel and
// the scan, over a cache-resident block of rows and over 100,000 rows, and
// the block scan of 64 queries at once over the same rows, tile by tile as a
// batch search runs it. The cosine scans are timed as an index runs them:
// the rows' norms are known, the queries' are taken once per scan.
//
// Build the kernels_bench target (configure with -DZUDARAV_BUILD_TESTS=ON)
// and run <build>/engine/kernels_bench. Figures are the fastest of 7 runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "distance/distance.h"

namespace {

using zudarav::KernelSet;
using zudarav::Metric;
using zudarav::MetricKernels;
using zudarav::RowSource;
using zudarav::ScanKernels;

constexpr size_t kLargeRows = 100'000;
constexpr size_t kCachedBytes = 256 * 1024;  // well inside L2
constexpr int kRepeats = 7;

// Keeps every result alive so no call can be dropped.
volatile float g_sink;

std::vector<float> random_floats(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return v;
}

// The fastest of several runs, in nanoseconds per distance.
template <class Run>
double best_ns(size_t distances_per_run, Run&& run) {
  double best = 1e300;
  for (int rep = 0; rep < kRepeats; ++rep) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
    best = std::min(best, elapsed.count() / static_cast<double>(distances_per_run));
  }
  return best;
}

constexpr size_t kBlockQueries = 64;
constexpr size_t kTileRows = 128;

struct Figures {
  double one, four, scan_cached, scan_large, block_large;
};

// The scan of the metric: rows[0..count) into out, row_norms[r] being row r's
// norm for cosine.
void scan(const ScanKernels& s, Metric metric, const float* query, const float* rows,
          const float* row_norms, size_t count, size_t dim, RowSource source, float* out) {
  switch (metric) {
    case Metric::L2: return s.l2(query, rows, count, dim, source, out);
    case Metric::Dot: return s.dot(query, rows, count, dim, source, out);
    case Metric::Cosine:
      return s.cosine(query, s.cosine_norm(query, dim), rows, row_norms, count, dim, source, out);
  }
}

// The block scan of the metric: queries[0..nq) against rows[0..count) into out.
void block(const ScanKernels& s, Metric metric, const float* queries, const float* query_norms,
           size_t nq, const float* rows, const float* row_norms, size_t count, size_t dim,
           float* out) {
  switch (metric) {
    case Metric::L2: return s.l2_block(queries, nq, rows, count, dim, out);
    case Metric::Dot: return s.dot_block(queries, nq, rows, count, dim, out);
    case Metric::Cosine:
      return s.cosine_block(queries, query_norms, nq, rows, row_norms, count, dim, out);
  }
}

Figures measure(const KernelSet& set, Metric metric, const std::vector<float>& query,
                const std::vector<float>& large, size_t dim) {
  const MetricKernels& k = set.for_metric(metric);
  const size_t cached_rows = kCachedBytes / (dim * sizeof(float)) / 4 * 4;
  const float* rows = large.data();
  std::vector<float> out(kLargeRows), norms(kLargeRows);
  for (size_t r = 0; r < kLargeRows; ++r) norms[r] = set.scan.cosine_norm(rows + r * dim, dim);
  Figures f{};

  // Cache-resident rows visited round and round until 100,000 distances.
  f.one = best_ns(kLargeRows, [&] {
    float sum = 0.0f;
    for (size_t i = 0; i < kLargeRows; ++i) sum += k.one(query.data(), rows + (i % cached_rows) * dim, dim);
    g_sink = sum;
  });
  f.four = best_ns(kLargeRows, [&] {
    float sum = 0.0f;
    for (size_t i = 0; i < kLargeRows; i += 4) {
      const float* group = rows + (i % cached_rows) * dim;
      const float* const b[4] = {group, group + dim, group + 2 * dim, group + 3 * dim};
      float o[4];
      k.four(query.data(), b, dim, o);
      sum += o[0] + o[1] + o[2] + o[3];
    }
    g_sink = sum;
  });
  f.scan_cached = best_ns(kLargeRows, [&] {
    for (size_t done = 0; done < kLargeRows; done += cached_rows) {
      scan(set.scan, metric, query.data(), rows, norms.data(), std::min(cached_rows, kLargeRows - done),
           dim, RowSource::Cache, out.data());
    }
    g_sink = out[0];
  });
  f.scan_large = best_ns(kLargeRows, [&] {
    scan(set.scan, metric, query.data(), rows, norms.data(), kLargeRows, dim, RowSource::Memory,
         out.data());
    g_sink = out[kLargeRows - 1];
  });
  const std::vector<float> queries = random_floats(kBlockQueries * dim, 3);
  std::vector<float> query_norms(kBlockQueries), tile_out(kBlockQueries * kTileRows);
  for (size_t q = 0; q < kBlockQueries; ++q) {
    query_norms[q] = set.scan.cosine_norm(queries.data() + q * dim, dim);
  }
  f.block_large = best_ns(kBlockQueries * kLargeRows, [&] {
    for (size_t start = 0; start < kLargeRows; start += kTileRows) {
      block(set.scan, metric, queries.data(), query_norms.data(), kBlockQueries, rows + start * dim,
            norms.data() + start, std::min(kTileRows, kLargeRows - start), dim, tile_out.data());
    }
    g_sink = tile_out[0];
  });
  return f;
}

const char* metric_name(Metric metric) {
  switch (metric) {
    case Metric::L2: return "l2";
    case Metric::Cosine: return "cosine";
    case Metric::Dot: return "dot";
  }
  return "?";
}

}  // namespace

int main() {
  std::printf("chosen path: %s\n", zudarav::kernels().name);
  std::printf("ns per distance; scan over %zu rows, cached = %zu KiB of rows re-read\n\n", kLargeRows,
              kCachedBytes / 1024);
  std::printf("%-7s %-7s %4s %9s %9s %12s %12s %12s\n", "path", "metric", "dim", "single", "four",
              "scan-cached", "scan-large", "block-large");
  for (size_t dim : {size_t{128}, size_t{768}}) {
    const std::vector<float> query = random_floats(dim, 1);
    const std::vector<float> large = random_floats(kLargeRows * dim, 2);
    for (const KernelSet* set : zudarav::available_kernel_sets()) {
      for (Metric metric : {Metric::L2, Metric::Cosine, Metric::Dot}) {
        const Figures f = measure(*set, metric, query, large, dim);
        std::printf("%-7s %-7s %4zu %9.2f %9.2f %12.2f %12.2f %12.2f\n", set->name,
                    metric_name(metric), dim, f.one, f.four, f.scan_cached, f.scan_large,
                    f.block_large);
      }
    }
  }
  return 0;
}
