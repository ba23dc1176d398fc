#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "distance/distance.h"
#include "flat/flat_index.h"

namespace zudarav {
namespace {

FlatIndex make(uint64_t dim, Metric metric = Metric::L2) {
  return std::move(FlatIndex::create(dim, metric)).value();
}

std::string error_text(const Status& status) { return status.error().display(); }

BulkVector<float> bulk(const std::vector<float>& floats) {
  return BulkVector<float>(floats.begin(), floats.end());
}

TEST(FlatIndex, CreateChecksDimension) {
  EXPECT_EQ(FlatIndex::create(0, Metric::L2).error().display(), "dimension must be > 0");
  EXPECT_EQ(FlatIndex::create(1ull << 62, Metric::L2).error().display(),
            "invalid parameter: dim * size_of::<f32>() overflows usize");
  EXPECT_TRUE(FlatIndex::create((1ull << 62) - 1, Metric::Dot).ok());
}

TEST(FlatIndex, AddRejectsBadInputAndKeepsState) {
  FlatIndex index = make(3);
  ASSERT_TRUE(index.add(1, std::vector<float>{1, 2, 3}).ok());
  EXPECT_EQ(error_text(index.add(2, std::vector<float>{1, 2})), "dimension mismatch: expected 3, got 2");
  EXPECT_EQ(error_text(index.add(2, std::vector<float>{1, NAN, 3})),
            "vector must contain only finite values");
  EXPECT_EQ(error_text(index.add(1, std::vector<float>{9, 9, 9})), "duplicate id: 1");
  EXPECT_EQ(index.len(), 1u);
  EXPECT_EQ(index.get(1).value(), (std::vector<float>{1, 2, 3}));
}

TEST(FlatIndex, RemoveMovesLastSlotIntoTheHole) {
  FlatIndex index = make(2);
  ASSERT_TRUE(index.add_batch(std::vector<uint64_t>{10, 20, 30}, bulk({1, 0, 2, 0, 3, 0})).ok());
  std::vector<float> query{0, 0};
  auto before = index.search(query, 10).value();
  ASSERT_TRUE(index.remove(10).ok());
  EXPECT_EQ(error_text(index.remove(10)), "vector not found: 10");
  EXPECT_FALSE(index.contains(10));
  EXPECT_EQ(index.get(30).value(), (std::vector<float>{3, 0}));
  EXPECT_EQ(index.get(20).value(), (std::vector<float>{2, 0}));
  auto after = index.search(query, 10).value();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].id, 20u);
  EXPECT_EQ(after[0].distance, before[1].distance);
  EXPECT_EQ(after[1].id, 30u);
  ASSERT_TRUE(index.remove(20).ok());
  ASSERT_TRUE(index.remove(30).ok());
  EXPECT_TRUE(index.search(query, 3).value().empty());
}

// The search result must be the brute-force answer under the result order,
// ties broken by id, bit for bit.
void expect_brute_force(const FlatIndex& index, const std::vector<uint64_t>& ids,
                        const std::vector<float>& floats, const std::vector<float>& query,
                        std::initializer_list<uint64_t> ks) {
  const size_t dim = query.size(), n = ids.size();
  const DistanceFn distance = kernels().for_metric(index.metric()).one;
  std::vector<SearchResult> expected;
  for (size_t i = 0; i < n; ++i) {
    expected.push_back({ids[i], distance(query.data(), &floats[i * dim], dim)});
  }
  std::sort(expected.begin(), expected.end(), result_less);
  for (uint64_t k : ks) {
    auto got = index.search(query, k).value();
    ASSERT_EQ(got.size(), std::min<uint64_t>(k, n));
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, expected[i].id) << "k=" << k << " i=" << i;
      EXPECT_EQ(std::bit_cast<uint32_t>(got[i].distance),
                std::bit_cast<uint32_t>(expected[i].distance))
          << "k=" << k << " i=" << i;
    }
  }
}

// Every metric, every size around the scan's block edges, and one index too
// large to be scanned as cached (rows streamed from memory, one at a time).
// Integer data gives many exact ties.
TEST(FlatIndex, SearchEqualsBruteForce) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> small(-2, 2);
  struct Shape {
    size_t n, dim;
  };
  const Shape shapes[] = {{1, 7}, {5, 7}, {255, 7}, {256, 7}, {257, 7}, {1000, 7}, {4200, 1024}};
  for (Metric metric : {Metric::L2, Metric::Cosine, Metric::Dot}) {
    for (const auto [n, dim] : shapes) {
      FlatIndex index = make(dim, metric);
      std::vector<uint64_t> ids;
      std::vector<float> floats;
      for (size_t i = 0; i < n; ++i) {
        ids.push_back(n * 3 - i * 3);  // ids descending against slots
        for (size_t d = 0; d < dim; ++d) floats.push_back(static_cast<float>(small(rng)));
      }
      ASSERT_TRUE(index.add_batch(ids, bulk(floats)).ok());
      std::vector<float> query(dim);
      for (float& q : query) q = static_cast<float>(small(rng));
      SCOPED_TRACE(testing::Message() << "n=" << n << " dim=" << dim);
      expect_brute_force(index, ids, floats, query, {1, 10, n, ~uint64_t{0}});
    }
  }
}

// A cosine index keeps each slot's squared norm: single adds and batches
// (into an empty and a filled index) must record it, and removals must move
// it with the vector that fills the hole.
TEST(FlatIndex, CosineNormsFollowAddsAndRemovals) {
  constexpr size_t kDim = 19;  // block loop, four-lane loop and tail
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  std::vector<uint64_t> ids;
  std::vector<float> floats;
  auto make_rows = [&](size_t count, uint64_t first_id) {
    std::vector<uint64_t> new_ids;
    std::vector<float> new_floats;
    for (size_t i = 0; i < count; ++i) {
      new_ids.push_back(first_id + i);
      // Rows of very different lengths, so a misplaced norm shows.
      const float scale = std::ldexp(1.0f, static_cast<int>(i % 9) - 4);
      for (size_t d = 0; d < kDim; ++d) new_floats.push_back(scale * normal(rng));
    }
    ids.insert(ids.end(), new_ids.begin(), new_ids.end());
    floats.insert(floats.end(), new_floats.begin(), new_floats.end());
    return std::pair{new_ids, new_floats};
  };
  FlatIndex index = make(kDim, Metric::Cosine);
  auto [first_ids, first_floats] = make_rows(40, 0);
  ASSERT_TRUE(index.add_batch(first_ids, bulk(first_floats)).ok());
  auto [more_ids, more_floats] = make_rows(30, 100);
  ASSERT_TRUE(index.add_batch(more_ids, bulk(more_floats)).ok());
  auto [one_id, one_floats] = make_rows(1, 200);
  ASSERT_TRUE(index.add(one_id[0], one_floats).ok());

  // Remove from the front, the middle and the end; the survivors in any
  // order are what the brute force sees.
  std::vector<uint64_t> live_ids;
  std::vector<float> live_floats;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] % 7 == 3 || ids[i] == 0 || ids[i] == 200) {
      ASSERT_TRUE(index.remove(ids[i]).ok());
    } else {
      live_ids.push_back(ids[i]);
      live_floats.insert(live_floats.end(), floats.begin() + i * kDim, floats.begin() + (i + 1) * kDim);
    }
  }
  ASSERT_EQ(index.len(), live_ids.size());
  for (int round = 0; round < 3; ++round) {
    std::vector<float> query(kDim);
    for (float& q : query) q = normal(rng);
    expect_brute_force(index, live_ids, live_floats, query, {live_ids.size()});
  }
}

// Searchers run beside a writer that adds and removes; every answer must be
// sorted, at most k long, and name only ids that were ever stored.
TEST(FlatIndex, ConcurrentSearchesAndWrites) {
  FlatIndex index = make(4);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (uint64_t id = 0; id < 3000; ++id) {
      float v = static_cast<float>(id % 17);
      ASSERT_TRUE(index.add(id, std::vector<float>{v, v, v, v}).ok());
      if (id % 3 == 0) {
        ASSERT_TRUE(index.remove(id / 2).ok());  // each id/2 is distinct
      }
    }
    done = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      std::vector<float> query{1, 2, 3, 4};
      while (!done) {
        auto results = index.search(query, 5).value();
        ASSERT_LE(results.size(), 5u);
        for (size_t i = 0; i < results.size(); ++i) {
          ASSERT_LT(results[i].id, 3000u);
          if (i > 0) {
            ASSERT_TRUE(result_less(results[i - 1], results[i]));
          }
        }
      }
    });
  }
  writer.join();
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(index.len(), 2000u);
}

}  // namespace
}  // namespace zudarav
