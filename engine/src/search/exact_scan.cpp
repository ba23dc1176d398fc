#include "exact_scan.h"

#include <algorithm>

#include "../distance/distance.h"
#include "topk.h"

namespace zudarav {

namespace {

// Rows scored per kernel call: small enough that the distances stay in L1.
constexpr size_t kScanBlock = 256;
// Scans of up to this many bytes of rows expect them in cache: a last-level
// cache of common size holds them, and repeated searches keep them there.
// Larger scans stream their rows from memory.
constexpr uint64_t kCachedScanBytes = uint64_t{16} << 20;

}  // namespace

void cosine_norms(const float* rows, size_t count, size_t dim, float* out) {
  const NormFn norm = kernels().scan.cosine_norm;
  for (size_t r = 0; r < count; ++r) out[r] = norm(rows + r * dim, dim);
}

std::vector<SearchResult> exact_scan(Metric metric, std::span<const float> query,
                                     const float* rows, const float* norms, const uint64_t* ids,
                                     size_t count, uint64_t k) {
  TopK top(k);
  if (k == 0) return {};
  const ScanKernels& scans = kernels().scan;
  const float* q = query.data();
  const size_t dim = query.size();
  // count * dim < 2^62 in every index, so the product cannot overflow.
  const RowSource source = count * dim > kCachedScanBytes / sizeof(float) ? RowSource::Memory
                                                                           : RowSource::Cache;
  // One loop per metric; score(start, n, out) scores rows start..start+n.
  const auto scan_blocks = [&](auto&& score) {
    float distances[kScanBlock];
    for (size_t start = 0; start < count; start += kScanBlock) {
      const size_t n = std::min(kScanBlock, count - start);
      score(start, n, distances);
      offer_scored(top, distances, ids + start, n);
    }
  };
  switch (metric) {
    case Metric::Cosine: {
      const float query_norm = scans.cosine_norm(q, dim);
      scan_blocks([&](size_t start, size_t n, float* out) {
        scans.cosine(q, query_norm, rows + start * dim, norms + start, n, dim, source, out);
      });
      break;
    }
    case Metric::Dot:
      scan_blocks([&](size_t start, size_t n, float* out) {
        scans.dot(q, rows + start * dim, n, dim, source, out);
      });
      break;
    case Metric::L2:
      scan_blocks([&](size_t start, size_t n, float* out) {
        scans.l2(q, rows + start * dim, n, dim, source, out);
      });
      break;
  }
  return std::move(top).take_sorted();
}

}  // namespace zudarav
