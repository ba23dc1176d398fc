// The three distance kernels, with one fixed summation order.
//
// Every function here returns bit-identical results on every CPU path
// (scalar, AVX2, AVX-512): each path keeps the same four-lane partial sums,
// block sizes and reduction order, and no product is fused into an addition.
// Smaller distances are nearer. Kernels never fail and never allocate.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "../error.h"

namespace zudarav {

// One distance between a and b over their first n floats.
using DistanceFn = float (*)(const float* a, const float* b, size_t n);
// Four distances from a to b[0..3] at once, each in its own exact order.
using Distance4Fn = void (*)(const float* a, const float* const* b, size_t n, float* out);
// Distances from `query` to `count` rows stored back to back, `dim` floats
// each, written to out[0..count).
using ScanFn = void (*)(const float* query, const float* rows, size_t count, size_t dim,
                        float* out);

struct MetricKernels {
  DistanceFn one;
  Distance4Fn four;
  ScanFn scan;
};

// All kernels of one instruction-set path.
struct KernelSet {
  const char* name;  // "scalar", "avx2", "avx512"
  MetricKernels l2;
  MetricKernels cosine;
  MetricKernels dot;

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
