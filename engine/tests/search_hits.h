// Search results in a form tests compare whole: (id, distance bits) pairs,
// so distances are compared bit for bit.
#pragma once

#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "search/search_result.h"

namespace zudarav::testing {

inline std::vector<std::pair<uint64_t, uint32_t>> hits(
    const Result<std::vector<SearchResult>>& found) {
  EXPECT_TRUE(found.ok());
  std::vector<std::pair<uint64_t, uint32_t>> out;
  if (!found) return out;
  for (const SearchResult& r : found.value()) {
    out.emplace_back(r.id, std::bit_cast<uint32_t>(r.distance));
  }
  return out;
}

}  // namespace zudarav::testing
