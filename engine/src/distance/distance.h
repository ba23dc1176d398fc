// The three distance kernels, with one fixed summation order.
//
// Every function here returns bit-identical results on every CPU path
// (scalar, AVX2, AVX-512): each path keeps the same four-lane partial sums,
// block sizes and reduction order, and no product is fused into an addition.
// Smaller distances are nearer. Kernels never fail and never allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "metric.h"

namespace zudarav {

// One distance between a and b over their first n floats.
using DistanceFn = float (*)(const float* a, const float* b, size_t n);
// Four distances from a to b[0..3] at once, each in its own exact order.
using Distance4Fn = void (*)(const float* a, const float* const* b, size_t n, float* out);
// Four distances as Distance4Fn, for a caller that discards every distance
// at or above `bound`: a row whose distance is at least bound may stop being
// summed early, and its out[r] is then a value from bound up to its
// distance. Every other out[r] is the row's distance, bit for bit. Only L2
// stops early; the other metrics return the Distance4Fn results.
using BoundedDistance4Fn = void (*)(const float* a, const float* const* b, size_t n, float bound,
                                    float* out);
// Where a scan expects its rows: in cache (it reads them as they are), or in
// main memory (it requests rows ahead of use and walks long rows in order).
// Only the speed differs, never a result.
enum class RowSource : uint8_t { Cache, Memory };

// Distances from `query` to `count` rows stored back to back, `dim` floats
// each, written to out[0..count).
using ScanFn = void (*)(const float* query, const float* rows, size_t count, size_t dim,
                        RowSource source, float* out);
// A vector's norm for cosine_distance: the correctly rounded square root of
// its squared norm, summed exactly as cosine_distance sums aa and bb.
using NormFn = float (*)(const float* v, size_t n);
// The cosine scan with both norms known (from NormFn): query_norm for the
// query, row_norms[r] for row r. A norm depends on one vector only, so an
// index computes it once and the scan sums only the dot products; the
// results equal cosine_distance bit for bit.
using CosineScanFn = void (*)(const float* query, float query_norm, const float* rows,
                              const float* row_norms, size_t count, size_t dim, RowSource source,
                              float* out);

// Distances from each of `nq` queries to each of `count` rows, both stored
// back to back with `dim` floats each: out[q * count + r] for query q and
// row r. Every distance equals the single kernel's bit for bit: each (query,
// row) pair keeps its own partial sums in the fixed order, while a block of
// queries shares every row load (a row is read once per block of queries,
// not once per query).
using BlockScanFn = void (*)(const float* queries, size_t nq, const float* rows, size_t count,
                             size_t dim, float* out);
// The cosine block scan with every norm known (NormFn): query_norms[q] and
// row_norms[r].
using CosineBlockScanFn = void (*)(const float* queries, const float* query_norms, size_t nq,
                                   const float* rows, const float* row_norms, size_t count,
                                   size_t dim, float* out);

struct MetricKernels {
  DistanceFn one;
  Distance4Fn four;
  BoundedDistance4Fn four_bounded;
};

// Cosine distances with both norms known (NormFn): norm_a for a, norm_b for
// b (one norm per row for the four-row form). Only the dot products are
// summed, and the results equal the cosine kernels' bit for bit.
using NormedCosineFn = float (*)(const float* a, float norm_a, const float* b, float norm_b,
                                 size_t n);
using NormedCosine4Fn = void (*)(const float* a, float norm_a, const float* const* b,
                                 const float* norm_b, size_t n, float* out);

struct NormedCosineKernels {
  NormedCosineFn one;
  NormedCosine4Fn four;
};

// The exact scans, one specialised form per metric, for one query and for
// a block of queries.
struct ScanKernels {
  ScanFn l2;
  ScanFn dot;
  NormFn cosine_norm;
  CosineScanFn cosine;
  BlockScanFn l2_block;
  BlockScanFn dot_block;
  CosineBlockScanFn cosine_block;
};

// A float query against rows held as bytes, each byte a whole value 0..255.
// A byte widens to exactly the float it stands for, and every kernel here
// sums in its float form's order, so each result equals that form's on the
// same values, bit for bit, from a quarter of the bytes.
using ByteDistanceFn = float (*)(const float* a, const uint8_t* b, size_t n);
using ByteBoundedDistance4Fn = void (*)(const float* a, const uint8_t* const* b, size_t n,
                                        float bound, float* out);
using ByteNormedCosineFn = float (*)(const float* a, float norm_a, const uint8_t* b, float norm_b,
                                     size_t n);
using ByteNormedCosine4Fn = void (*)(const float* a, float norm_a, const uint8_t* const* b,
                                     const float* norm_b, size_t n, float* out);

// The L2 and DOT distances of a query that is whole bytes too, from exact
// integer sums. While a sum is at most 2^24, every partial sum of its terms
// (none negative) is a whole number that a float holds exactly, so the
// float kernels, in whatever order they add, reach exactly that sum: the
// result has their bits. A row whose sum is larger comes back as NaN, for
// the caller to score through the float query.
using BytePairDistanceFn = float (*)(const uint8_t* a, const uint8_t* b, size_t n);
using BytePairDistance4Fn = void (*)(const uint8_t* a, const uint8_t* const* b, size_t n,
                                     float* out);

struct ByteRowKernels {
  ByteDistanceFn one;
  ByteBoundedDistance4Fn four_bounded;
  BytePairDistanceFn pair_one;
  BytePairDistance4Fn pair_four;
};

struct ByteRowCosineKernels {
  ByteNormedCosineFn one;
  ByteNormedCosine4Fn four;
};

// The graph's forms (MetricKernels::one and four_bounded, and the normed
// cosine kernels) over byte rows.
struct ByteRowKernelSet {
  ByteRowKernels l2;
  ByteRowKernels dot;
  ByteRowCosineKernels cosine;

  // The L2 or DOT forms; cosine's are the normed ones alone, so under
  // cosine this gives L2's, which a graph never calls.
  const ByteRowKernels& for_metric(Metric metric) const {
    return metric == Metric::Dot ? dot : l2;
  }
};

// All kernels of one instruction-set path.
struct KernelSet {
  const char* name;  // "scalar", "avx2", "avx512"
  MetricKernels l2;
  MetricKernels cosine;
  MetricKernels dot;
  NormedCosineKernels normed_cosine;
  ScanKernels scan;
  ByteRowKernelSet byte_rows;

  const MetricKernels& for_metric(Metric metric) const {
    switch (metric) {
      case Metric::Cosine: return cosine;
      case Metric::Dot: return dot;
      case Metric::L2: break;
    }
    return l2;
  }
};

// The fastest path this CPU supports, chosen once on first use.
const KernelSet& kernels();
// Every path this CPU can run, scalar first (for tests and benchmarks).
std::vector<const KernelSet*> available_kernel_sets();

// The kernels over two spans; n is the shorter length.
float l2_squared(std::span<const float> a, std::span<const float> b);
float dot_distance(std::span<const float> a, std::span<const float> b);
float cosine_distance(std::span<const float> a, std::span<const float> b);

}  // namespace zudarav
