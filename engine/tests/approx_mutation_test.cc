// Insertion checks, removal, upsert and compaction.
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "approx/approx_index.h"

namespace zudarav {
namespace {

// Every index here is L2 with M 4 and ef_construction 20, and the seed defaults to 42, so two
// indexes built with equal arguments start alike; each snapshot comparison between two indexes
// relies on that.
ApproxIndex build(uint64_t dim, uint64_t seed = 42) {
  return std::move(ApproxIndexBuilder{.dim = dim, .capacity = 1000, .m = 4,
                                      .ef_construction = 20, .seed = seed,
                                      .metric = Metric::L2}
                       .build())
      .value();
}

// Turns a failed Status into its display text; the tests call it only on calls that are expected
// to fail.
std::string error_text(const Status& status) { return status.error().display(); }

// Coordinates come only from the id and the dimension, so an id gives the same vector in every
// index. For example, point(1) is {sin 7, sin 10}.
std::vector<float> point(uint64_t i, uint64_t dim = 2) {
  std::vector<float> v(dim);
  for (uint64_t d = 0; d < dim; ++d) v[d] = std::sin(float(i * 7 + d * 3));
  return v;
}

// Adds points id -> point(id) for every id in ids, one at a time.
void add_all(ApproxIndex& index, const std::vector<uint64_t>& ids) {
  // A failed ASSERT inside this void helper returns only from the helper, so the calling test goes
  // on running.
  for (uint64_t id : ids) ASSERT_TRUE(index.add(id, point(id)).ok());
}

TEST(ApproxInsert, RefusedAddChangesNothingAndDrawsNoLevel) {
  ApproxIndex index = build(2);
  add_all(index, {1, 2, 3});
  const GraphSnapshot before = index.snapshot();
  struct Case {
    uint64_t id;
    std::vector<float> vector;
    const char* error;
  };
  // Each case trips exactly one check. The one-element {NAN} reports the dimension mismatch rather
  // than the NaN, -INFINITY fails the finiteness check, and id 2 is already live.
  const Case cases[] = {
      {9, {NAN}, "dimension mismatch: expected 2, got 1"},
      {9, {1, -INFINITY}, "vector must contain only finite values"},
      {2, {5, 5}, "duplicate id: 2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(index.add(c.id, c.vector)), c.error);
  }
  // upsert makes the same two vector checks (a live id is what it replaces).
  EXPECT_EQ(error_text(index.upsert(9, std::vector<float>{1})), "dimension mismatch: expected 2, got 1");
  EXPECT_EQ(error_text(index.upsert(9, std::vector<float>{NAN, 1})),
            "vector must contain only finite values");
  // The snapshot equality is what shows that none of the five refused calls left a trace.
  EXPECT_TRUE(index.snapshot() == before);
}

// Row i of the flat buffer is point(ids[i], dim), which is the row order add_batch receives
// alongside the ids.
BulkVector<float> points(const std::vector<uint64_t>& ids, uint64_t dim) {
  BulkVector<float> flat;
  for (uint64_t id : ids) {
    const std::vector<float> v = point(id, dim);
    flat.insert(flat.end(), v.begin(), v.end());
  }
  return flat;
}

// Batches build exactly the graph of the same additions made one by one,
// also when the index keeps a batch's buffer as its storage (at dimension
// 65,536 a storage chunk holds 4 vectors; the second batch starts mid-chunk).
TEST(ApproxInsert, BatchEqualsSingleAdditions) {
  struct Case {
    uint64_t dim, first_batch, second_batch;
  };
  for (const Case& c : {Case{2, 120, 80}, Case{65536, 6, 11}}) {
    SCOPED_TRACE(c.dim);
    ApproxIndex single = build(c.dim), batched = build(c.dim);
    std::vector<uint64_t> first, second;
    // The ids are 1, 6, 11, ... (i * 5 + 1); the first first_batch of them go to the first batch
    // and the rest to the second.
    for (uint64_t i = 0; i < c.first_batch + c.second_batch; ++i) {
      (i < c.first_batch ? first : second).push_back(i * 5 + 1);
    }
    for (uint64_t id : first) ASSERT_TRUE(single.add(id, point(id, c.dim)).ok());
    for (uint64_t id : second) ASSERT_TRUE(single.add(id, point(id, c.dim)).ok());
    ASSERT_TRUE(batched.add_batch(first, points(first, c.dim)).ok());
    ASSERT_TRUE(batched.add_batch(second, points(second, c.dim)).ok());
    EXPECT_TRUE(single.snapshot() == batched.snapshot());
    // Reads the last row of the second batch back, checking it was stored unchanged.
    EXPECT_EQ(batched.get_vector(second.back()).value(), point(second.back(), c.dim));
  }
}

TEST(ApproxRemove, TombstonesTheSlot) {
  ApproxIndex index = build(2);
  add_all(index, {7, 8, 9});
  ASSERT_TRUE(index.remove(7).ok());
  EXPECT_FALSE(index.contains(7));
  EXPECT_EQ(index.get_vector(7).error().display(), "vector not found: 7");
  // len counts only live ids, while tombstones counts removed slots that are still held.
  EXPECT_EQ(index.len(), 2u);
  EXPECT_EQ(index.tombstones(), 1u);
  // Removing the same id again fails with the same message as an id that was never added.
  EXPECT_EQ(error_text(index.remove(7)), "vector not found: 7");
  EXPECT_EQ(error_text(index.remove(1234)), "vector not found: 1234");

  // The removed slot keeps its vector and links; re-adding makes a new slot.
  const GraphSnapshot removed = index.snapshot();
  EXPECT_EQ(removed.tombstones, (std::vector<bool>{true, false, false}));
  ASSERT_TRUE(index.add(7, std::vector<float>{4, 4}).ok());
  EXPECT_TRUE(index.contains(7));
  EXPECT_EQ(index.get_vector(7).value(), (std::vector<float>{4, 4}));
  // Re-adding 7 appends a fourth slot, and the old slot stays tombstoned until compaction, so the
  // count stays 1.
  EXPECT_EQ(index.tombstones(), 1u);
  EXPECT_EQ(index.len(), 3u);
  const GraphSnapshot readded = index.snapshot();
  EXPECT_EQ(readded.ext_ids, (std::vector<uint64_t>{7, 8, 9, 7}));
  EXPECT_EQ(readded.neighbors[0].size(), removed.neighbors[0].size());
}

TEST(ApproxUpsert, ReplacesOrAdds) {
  ApproxIndex index = build(2);
  add_all(index, {1, 2, 3});
  // Upserting a live id tombstones its slot (slot 1) and appends a new one, so len stays 3 while
  // the tombstone list grows to four entries.
  ASSERT_TRUE(index.upsert(2, std::vector<float>{9, 9}).ok());
  EXPECT_EQ(index.len(), 3u);
  EXPECT_EQ(index.tombstones(), 1u);
  EXPECT_EQ(index.get_vector(2).value(), (std::vector<float>{9, 9}));
  EXPECT_EQ(index.snapshot().tombstones, (std::vector<bool>{false, true, false, false}));

  // Upserting an unknown id is an add.
  ApproxIndex added = build(2), upserted = build(2);
  for (uint64_t id : {4, 5, 6}) {
    ASSERT_TRUE(added.add(id, point(id)).ok());
    ASSERT_TRUE(upserted.upsert(id, point(id)).ok());
  }
  EXPECT_TRUE(added.snapshot() == upserted.snapshot());
}

// Compaction ends in exactly the state of a fresh index fed the live pairs
// in slot order, generator included.
TEST(ApproxCompact, EqualsAFreshBuildOverTheLivePairs) {
  ApproxIndex index = build(2, 5);
  std::vector<uint64_t> ids;
  for (uint64_t id = 0; id < 300; ++id) ids.push_back(id);
  add_all(index, ids);
  // Removes the 100 ids 0, 3, ..., 297 and leaves 200. The upsert of 10 then moves it to the last
  // slot, which is why fresh skips 10 in its loop and adds it last.
  for (uint64_t id = 0; id < 300; id += 3) ASSERT_TRUE(index.remove(id).ok());
  ASSERT_TRUE(index.upsert(10, std::vector<float>{0.5f, 0.5f}).ok());
  // Set before compaction so that the check further down shows the setting survives the rebuild.
  index.set_ef_search(77);

  ApproxIndex fresh = build(2, 5);
  for (uint64_t id = 0; id < 300; ++id) {
    if (id % 3 != 0 && id != 10) {
      ASSERT_TRUE(fresh.add(id, point(id)).ok());
    }
  }
  ASSERT_TRUE(fresh.add(10, std::vector<float>{0.5f, 0.5f}).ok());

  index.compact();
  EXPECT_TRUE(index.snapshot() == fresh.snapshot());
  EXPECT_EQ(index.tombstones(), 0u);
  EXPECT_EQ(index.len(), 200u);
  EXPECT_EQ(index.get_ef_search(), 77u);
  EXPECT_EQ(index.get_vector(10).value(), (std::vector<float>{0.5f, 0.5f}));
  // Later insertions continue the restarted sequence.
  ASSERT_TRUE(index.add(5000, point(5000)).ok());
  ASSERT_TRUE(fresh.add(5000, point(5000)).ok());
  EXPECT_TRUE(index.snapshot() == fresh.snapshot());
}

TEST(ApproxCompact, WithoutRemovalsRebuildsTheSameGraph) {
  // With no removals, slot order equals insertion order, so compaction replays the same additions
  // under the same seed.
  ApproxIndex index = build(2);
  add_all(index, {3, 1, 4, 15, 9, 2, 6, 5, 35});
  const GraphSnapshot before = index.snapshot();
  index.compact();
  EXPECT_TRUE(index.snapshot() == before);
}

TEST(ApproxCompact, EmptiesAFullyRemovedIndex) {
  ApproxIndex index = build(2);
  index.compact();  // never used: nothing to do
  EXPECT_TRUE(index.snapshot() == build(2).snapshot());
  add_all(index, {1, 2, 3});
  for (uint64_t id : {1, 2, 3}) ASSERT_TRUE(index.remove(id).ok());
  index.compact();
  EXPECT_TRUE(index.snapshot() == build(2).snapshot());
  EXPECT_EQ(index.len(), 0u);
  EXPECT_EQ(index.tombstones(), 0u);
  add_all(index, {8});
  // After compacting an index with every id removed, the first new node takes slot 0 and becomes
  // the entry point.
  EXPECT_EQ(index.snapshot().entry_point, 0u);
  // Asking for 3 results from an index with a single live node yields just that node.
  EXPECT_EQ(index.search(point(8), 3).value().size(), 1u);
}

}  // namespace
}  // namespace zudarav
