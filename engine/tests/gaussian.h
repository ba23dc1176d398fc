// Test vectors from a seeded generator, so a test's data is the same on
// every run: normally distributed, or whole numbers 0..255.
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

inline std::vector<float> whole_bytes(std::mt19937& rng, size_t n) {
  std::vector<float> v(n);
  for (float& x : v) x = static_cast<float>(rng() % 256);
  return v;
}

}  // namespace zudarav::testing
