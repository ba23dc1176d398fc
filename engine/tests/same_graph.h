// Whether two graphs are the same, reporting the first difference, which
// says far more than a failed ==.
#pragma once

#include <gtest/gtest.h>

#include "approx/graph/graph.h"

namespace zudarav::testing {

inline void expect_same_graph(const GraphSnapshot& got, const GraphSnapshot& want) {
  ASSERT_EQ(got.ext_ids, want.ext_ids);
  ASSERT_EQ(got.levels, want.levels);
  ASSERT_EQ(got.tombstones, want.tombstones);
  ASSERT_EQ(got.entry_point, want.entry_point);
  ASSERT_EQ(got.max_level, want.max_level);
  ASSERT_EQ(got.neighbors.size(), want.neighbors.size());
  for (size_t s = 0; s < got.neighbors.size(); ++s) {
    ASSERT_EQ(got.neighbors[s], want.neighbors[s]) << "slot " << s;
  }
  ASSERT_EQ(got.vectors, want.vectors);
  ASSERT_TRUE(got.rng == want.rng);
}

}  // namespace zudarav::testing
