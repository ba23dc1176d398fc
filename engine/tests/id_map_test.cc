#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "base/id_map.h"

namespace zudarav {
namespace {

// Random inserts and erases checked against std::map, with ids drawn from a
// small range so that probe chains collide and wrap often.
TEST(IdMap, AgreesWithAReferenceMapUnderChurn) {
  std::mt19937_64 rng(7);
  IdMap map;
  std::map<uint64_t, uint64_t> reference;
  for (int step = 0; step < 200000; ++step) {
    uint64_t id = rng() % 3000;
    if (step % 97 == 0) id = ~uint64_t{0} - (rng() % 3);  // the top of the id range
    if (rng() % 3 == 0) {
      auto it = reference.find(id);
      uint64_t expected = it == reference.end() ? IdMap::kAbsent : it->second;
      ASSERT_EQ(map.erase(id), expected);
      if (it != reference.end()) reference.erase(it);
    } else {
      bool fresh = reference.emplace(id, step).second;
      ASSERT_EQ(map.insert(id, step), fresh);
    }
    ASSERT_EQ(map.size(), reference.size());
  }
  for (uint64_t id = 0; id < 3000; ++id) {
    auto it = reference.find(id);
    EXPECT_EQ(map.find(id), it == reference.end() ? IdMap::kAbsent : it->second);
  }
}

TEST(IdMap, AssignAndEmptyLookups) {
  IdMap map;
  EXPECT_EQ(map.find(0), IdMap::kAbsent);
  EXPECT_EQ(map.erase(0), IdMap::kAbsent);
  ASSERT_TRUE(map.insert(5, 1));
  EXPECT_FALSE(map.insert(5, 2));
  map.assign(5, 9);
  EXPECT_EQ(map.find(5), 9u);
}

// A batch goes in whole or not at all: a repeat within the batch or of a
// stored id withdraws what the batch had added, and its position is named.
TEST(IdMap, InsertAllIsAllOrNothing) {
  struct Case {
    std::vector<uint64_t> ids;
    size_t repeat;
  };
  const Case cases[] = {
      {{10, 11, 12}, 3},
      {{}, 0},
      {{10, 11, 10}, 2},  // within the batch
      {{10, 1, 11}, 1},   // a stored id
      {{1}, 0},
  };
  for (const Case& c : cases) {
    IdMap map;
    ASSERT_TRUE(map.insert(1, 0));
    map.reserve(1 + c.ids.size());
    ASSERT_EQ(map.insert_all(c.ids, 5), c.repeat);
    if (c.repeat == c.ids.size()) {
      ASSERT_EQ(map.size(), 1 + c.ids.size());
      for (size_t i = 0; i < c.ids.size(); ++i) EXPECT_EQ(map.find(c.ids[i]), 5 + i);
    } else {
      EXPECT_EQ(map.size(), 1u);
      for (uint64_t id : c.ids) EXPECT_EQ(map.find(id), id == 1 ? 0u : IdMap::kAbsent);
    }
  }
}

}  // namespace
}  // namespace zudarav
