// Normally distributed test vectors from a seeded generator, so a test's
// data is the same on every run.
#pragma once

#include <cstddef>
#include <random>
#include <vector>

namespace zudarav::testing {

inline std::vector<float> gaussian(std::mt19937& rng, size_t n) {
  std::normal_distribution<float> normal;
  std::vector<float> v(n);
  for (float& x : v) x = normal(rng);
  return v;
}

}  // namespace zudarav::testing
