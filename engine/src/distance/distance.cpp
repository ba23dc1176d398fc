/*
 * Picks one kernel set per process and serves every call through it. The span wrappers pass the
 * shorter span's length, so spans of 5 and 3 floats compare only their first 3.
 */
#include "distance.h"

#include <algorithm>

#include "../base/cpu_features.h"
#include "paths.h"

namespace zudarav {
namespace {

using distance_detail::avx2_kernel_set;
using distance_detail::avx512_kernel_set;
using distance_detail::scalar_kernel_set;

// The AVX-512 file is also built for the VL forms, so both must be present.
const KernelSet& best_kernel_set() {
  // AVX-512 is tried before AVX2, so a CPU with both gets the avx512 set.
  if (cpu::has_avx512()) return avx512_kernel_set();
  if (cpu::has_avx2()) return avx2_kernel_set();
  return scalar_kernel_set();
}

}  // namespace

const KernelSet& kernels() {
  // The function-local static runs best_kernel_set once, thread-safely, and every later call
  // returns that same reference.
  static const KernelSet& chosen = best_kernel_set();
  return chosen;
}

std::vector<const KernelSet*> available_kernel_sets() {
  std::vector<const KernelSet*> sets{&scalar_kernel_set()};
  if (cpu::has_avx2()) sets.push_back(&avx2_kernel_set());
  if (cpu::has_avx512()) sets.push_back(&avx512_kernel_set());
  return sets;
}

float l2_squared(std::span<const float> a, std::span<const float> b) {
  return kernels().l2.one(a.data(), b.data(), std::min(a.size(), b.size()));
}

float dot_distance(std::span<const float> a, std::span<const float> b) {
  return kernels().dot.one(a.data(), b.data(), std::min(a.size(), b.size()));
}

float cosine_distance(std::span<const float> a, std::span<const float> b) {
  return kernels().cosine.one(a.data(), b.data(), std::min(a.size(), b.size()));
}

}  // namespace zudarav
