/*
 * Checks the graph-based approximate index against exact answers and its own helpers. Tests cover
 * the float ordering key, search on empty or fully removed indexes, and exhaustive results on
 * small indexes compared with FlatIndex. They also cover beam widths below k, recall at 10,
 * removed nodes never returned, and the 16-bit visit generation wrapping. The build helper fixes
 * capacity and seed so graphs come out the same on every run, and ids_of strips results down to
 * their ids in result order.
 */
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "approx/approx_index.h"
#include "approx/graph/float_ord.h"
#include "approx/graph/visited_buffer.h"
#include "flat/flat_index.h"
#include "gaussian.h"

namespace zudarav {
namespace {

// Seed 42 keeps graph construction reproducible, and capacity 5000 covers the 4000 vectors of the
// recall test; value() unwraps the builder's Result, so every caller assumes these parameters are
// accepted.
ApproxIndex build(uint64_t dim, Metric metric = Metric::L2, uint64_t m = 8,
                  uint64_t ef_construction = 64) {
  return std::move(ApproxIndexBuilder{.dim = dim, .capacity = 5000, .m = m,
                                      .ef_construction = ef_construction, .seed = 42,
                                      .metric = metric}
                       .build())
      .value();
}

using testing::gaussian;

// Keeps result order, so comparing two id lists checks both membership and ranking but not
// distances.
std::vector<uint64_t> ids_of(const std::vector<SearchResult>& results) {
  std::vector<uint64_t> ids;
  for (const SearchResult& r : results) ids.push_back(r.id);
  return ids;
}

TEST(FloatOrdKey, RanksLikeTheDistanceOrder) {
  // Sixteen patterns covering both infinities, both zeros, subnormals and NaNs of either sign, so
  // all 256 ordered pairs are checked.
  const uint32_t patterns[] = {
      0xFF800000u,  // -inf
      0xFF7FFFFFu, 0xBF800000u, 0x80000001u,  // -max, -1, -smallest subnormal
      0x80000000u, 0x00000000u,               // -0, +0
      0x00000001u, 0x3F800000u, 0x7F7FFFFFu,  // smallest subnormal, 1, max
      0x7F800000u,                            // +inf
      0x7F800001u, 0x7FC00000u, 0x7FFFFFFFu,  // positive NaNs
      0xFF800001u, 0xFFC00000u, 0xFFFFFFFFu,  // negative NaNs
  };
  for (uint32_t a : patterns) {
    for (uint32_t b : patterns) {
      const float x = std::bit_cast<float>(a), y = std::bit_cast<float>(b);
      // Whatever distance_less and distance_equal decide for NaNs or for -0 against +0, comparing
      // the integer keys must give exactly the same answer.
      EXPECT_EQ(float_ord_key(x) < float_ord_key(y), distance_less(x, y))
          << std::hex << a << " vs " << b;
      EXPECT_EQ(float_ord_key(x) == float_ord_key(y), distance_equal(x, y))
          << std::hex << a << " vs " << b;
    }
  }
}

TEST(ApproxSearch, EmptyIndexFindsNothing) {
  ApproxIndex index = build(2);
  EXPECT_TRUE(index.search(std::vector<float>{0, 0}, 5).value().empty());
  ASSERT_TRUE(index.add(1, std::vector<float>{1, 1}).ok());
  // Removing the only vector leaves the entry point dead; search must still return an empty list,
  // both before and after compact.
  ASSERT_TRUE(index.remove(1).ok());
  EXPECT_TRUE(index.search(std::vector<float>{0, 0}, 5).value().empty());
  index.compact();
  EXPECT_TRUE(index.search(std::vector<float>{0, 0}, 5).value().empty());
}

// A small index is searched exhaustively: every live vector comes back, in
// the result order, with the kernel's distance.
TEST(ApproxSearch, LargeKReturnsEveryLiveVectorSorted) {
  for (Metric metric : {Metric::L2, Metric::Cosine, Metric::Dot}) {
    // Reseeded per metric, so all three metrics see the same vectors and query.
    std::mt19937 rng(3);
    ApproxIndex index = build(4, metric);
    FlatIndex exact = std::move(FlatIndex::create(4, metric)).value();
    for (uint64_t id = 100; id < 140; ++id) {
      const std::vector<float> v = gaussian(rng, 4);
      ASSERT_TRUE(index.add(id, v).ok());
      ASSERT_TRUE(exact.add(id, v).ok());
    }
    // Removes every fourth of the 40 ids (10 of them), leaving the 30 checked below; k of 1000
    // exceeds that count.
    for (uint64_t id = 100; id < 140; id += 4) {
      ASSERT_TRUE(index.remove(id).ok());
      ASSERT_TRUE(exact.remove(id).ok());
    }
    const std::vector<float> query = gaussian(rng, 4);
    const auto got = index.search(query, 1000).value();
    const auto want = exact.search(query, 1000).value();
    ASSERT_EQ(got.size(), 30u);
    EXPECT_EQ(ids_of(got), ids_of(want));
    // Exact float equality: the approximate index must compute distances with the same kernel as
    // the flat index.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].distance, want[i].distance);
  }
}

TEST(ApproxSearch, BeamIsNeverNarrowerThanK) {
  std::mt19937 rng(4);
  ApproxIndex index = build(6);
  for (uint64_t id = 0; id < 500; ++id) ASSERT_TRUE(index.add(id, gaussian(rng, 6)).ok());
  const std::vector<float> query = gaussian(rng, 6);
  // The third argument is the beam width; widths 0 and 5 below k=20 must give the same ids as
  // width 20, as must ef_search set to 0.
  const auto with_k = index.search_with(query, 20, 20).value();
  ASSERT_EQ(with_k.size(), 20u);
  EXPECT_EQ(ids_of(index.search_with(query, 20, 0).value()), ids_of(with_k));
  EXPECT_EQ(ids_of(index.search_with(query, 20, 5).value()), ids_of(with_k));
  index.set_ef_search(0);
  EXPECT_EQ(ids_of(index.search(query, 20).value()), ids_of(with_k));
  index.set_ef_search(20);
  EXPECT_EQ(ids_of(index.search(query, 20).value()), ids_of(with_k));
}

// Adds 4000 vectors of dimension 24 in one add_batch from a row-major buffer, runs 100 queries
// with beam 80, and returns the share of true top-10 ids found, e.g. 950 of 1000 gives 0.95.
double recall_at_10(Metric metric) {
  const uint64_t dim = 24, n = 4000, queries = 100;
  std::mt19937 rng(11);
  ApproxIndex index = build(dim, metric, 12, 100);
  FlatIndex exact = std::move(FlatIndex::create(dim, metric)).value();
  std::vector<uint64_t> ids(n);
  std::vector<float> flat;
  for (uint64_t i = 0; i < n; ++i) {
    ids[i] = i;
    const std::vector<float> v = gaussian(rng, dim);
    flat.insert(flat.end(), v.begin(), v.end());
    EXPECT_TRUE(exact.add(i, v).ok());
  }
  EXPECT_TRUE(index.add_batch(ids, BulkVector<float>(flat.begin(), flat.end())).ok());
  size_t found = 0;
  for (uint64_t q = 0; q < queries; ++q) {
    const std::vector<float> query = gaussian(rng, dim);
    const auto truth = ids_of(exact.search(query, 10).value());
    const std::set<uint64_t> want(truth.begin(), truth.end());
    // Set membership ignores the order within the ten, so only which ids were found counts.
    for (uint64_t id : ids_of(index.search_with(query, 10, 80).value())) found += want.count(id);
  }
  return double(found) / (10 * queries);
}

TEST(ApproxSearch, RecallAgainstExactSearch) {
  EXPECT_GE(recall_at_10(Metric::L2), 0.95);
  EXPECT_GE(recall_at_10(Metric::Cosine), 0.95);
  EXPECT_GE(recall_at_10(Metric::Dot), 0.90);
}

TEST(ApproxSearch, RemovedNodesAreWalkedButNeverReturned) {
  std::mt19937 rng(6);
  ApproxIndex index = build(5);
  for (uint64_t id = 0; id < 300; ++id) ASSERT_TRUE(index.add(id, gaussian(rng, 5)).ok());
  // entry_point is an internal slot, mapped to the external id through ext_ids.
  const uint64_t entry_id = index.snapshot().ext_ids[*index.snapshot().entry_point];
  ASSERT_TRUE(index.remove(entry_id).ok());
  for (uint64_t id = 0; id < 300; id += 2) {
    // The entry point was already removed above, so it is skipped here.
    if (id != entry_id) {
      ASSERT_TRUE(index.remove(id).ok());
    }
  }
  for (int q = 0; q < 20; ++q) {
    const auto results = index.search(gaussian(rng, 5), 10).value();
    // Every query must still fill 10 results from live ids even though the search walks through
    // removed nodes and the removed entry point.
    ASSERT_EQ(results.size(), 10u);
    for (const SearchResult& r : results) {
      EXPECT_TRUE(index.contains(r.id));
      EXPECT_NE(r.id, entry_id);
    }
  }
  for (uint64_t id = 1; id < 300; id += 2) {
    if (id != entry_id) {
      ASSERT_TRUE(index.remove(id).ok());
    }
  }
  EXPECT_TRUE(index.search(gaussian(rng, 5), 10).value().empty());
}

// 70,000 queries on one thread wrap the 16-bit visit generation; the marks
// are cleared then, so every answer stays the same.
TEST(ApproxSearch, AnswersSurviveTheVisitGenerationWrap) {
  std::mt19937 rng(8);
  ApproxIndex index = build(3, Metric::L2, 4, 16);
  for (uint64_t id = 0; id < 60; ++id) ASSERT_TRUE(index.add(id, gaussian(rng, 3)).ok());
  const std::vector<float> query = gaussian(rng, 3);
  const auto first = ids_of(index.search(query, 5).value());
  // 70,000 exceeds the 65,536 values of a 16-bit generation, so it wraps at least once.
  for (int i = 0; i < 70000; ++i) {
    ASSERT_EQ(ids_of(index.search(query, 5).value()), first) << "query " << i;
  }
}

TEST(VisitedBuffer, WrapClearsStaleMarks) {
  VisitedBuffer visited;
  visited.begin(10);
  visited.mark(5);  // generation 1
  EXPECT_TRUE(visited.visited(5));
  // A new begin makes the earlier mark read as unvisited without touching the mark itself.
  visited.begin(10);
  EXPECT_FALSE(visited.visited(5));
  // 65,535 more searches run the generation through 0 back to 1, which
  // would revive the mark from the first search without the clear.
  for (int i = 0; i < 65534; ++i) visited.begin(10);
  EXPECT_FALSE(visited.visited(5));
  visited.begin(20);  // grows with unvisited marks
  visited.mark(19);
  EXPECT_TRUE(visited.visited(19));
  // Slot 15 lies in the newly grown part and was never marked.
  EXPECT_FALSE(visited.visited(15));
}

}  // namespace
}  // namespace zudarav
