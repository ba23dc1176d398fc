#include <cmath>
#include <random>
#include <thread>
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

TEST(FlatIndex, BatchIsAllOrNothing) {
  FlatIndex index = make(2);
  ASSERT_TRUE(index.add(50, std::vector<float>{0, 0}).ok());
  struct Case {
    std::vector<uint64_t> ids;
    std::vector<float> floats;
    const char* error;
  };
  const Case cases[] = {
      {{1, 2, 1}, {1, 1, 2, 2, 3, 3}, "duplicate id: 1"},
      {{1, 50, 2}, {1, 1, 2, 2, 3, 3}, "duplicate id: 50"},
      {{1, 2}, {1, 1, 2, NAN}, "vector batch must contain only finite values"},
      // The float count is checked before any float is inspected.
      {{1, 2}, {1, NAN, 2}, "batch length mismatch: 2 ids need 4 floats at dimension 2, got 3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(index.add_batch(c.ids, bulk(c.floats))), c.error);
    EXPECT_EQ(index.len(), 1u);
    EXPECT_FALSE(index.contains(1));
  }
  ASSERT_TRUE(index.add_batch({}, BulkVector<float>{}).ok());
  ASSERT_TRUE(index.add_batch(std::vector<uint64_t>{1, 2}, bulk({1, 1, 2, 2})).ok());
  EXPECT_EQ(index.get(2).value(), (std::vector<float>{2, 2}));
  EXPECT_EQ(index.len(), 3u);
}

TEST(FlatIndex, BatchSizeOverflowIsReported) {
  FlatIndex index = make(1ull << 40);
  std::vector<uint64_t> ids(1 << 24);
  EXPECT_EQ(error_text(index.add_batch(ids, BulkVector<float>{})),
            "invalid parameter: ids.len() * dim overflows usize");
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

TEST(FlatIndex, SearchChecksInOrder) {
  FlatIndex index = make(2);
  EXPECT_EQ(index.search(std::vector<float>{1}, 0).error().display(),
            "dimension mismatch: expected 2, got 1");
  EXPECT_EQ(index.search(std::vector<float>{1, NAN}, 0).error().display(),
            "query must contain only finite values");
  EXPECT_EQ(index.search(std::vector<float>{1, 2}, 0).error().display(), "k must be > 0");
  EXPECT_TRUE(index.search(std::vector<float>{1, 2}, ~uint64_t{0}).value().empty());
}

// Every metric, every size around the scan's block edges: the results are
// the brute-force answer under the result order, ties broken by id.
TEST(FlatIndex, SearchEqualsBruteForce) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> small(-2, 2);  // integer data: many exact ties
  for (Metric metric : {Metric::L2, Metric::Cosine, Metric::Dot}) {
    for (size_t n : {1u, 5u, 255u, 256u, 257u, 1000u}) {
      const size_t dim = 7;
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
      DistanceFn distance = kernels().for_metric(metric).one;
      std::vector<SearchResult> expected;
      for (size_t i = 0; i < n; ++i) {
        expected.push_back({ids[i], distance(query.data(), &floats[i * dim], dim)});
      }
      std::sort(expected.begin(), expected.end(), result_less);
      for (uint64_t k : {uint64_t{1}, uint64_t{10}, uint64_t{n}, ~uint64_t{0}}) {
        auto got = index.search(query, k).value();
        ASSERT_EQ(got.size(), std::min<uint64_t>(k, n));
        for (size_t i = 0; i < got.size(); ++i) {
          EXPECT_EQ(got[i].id, expected[i].id);
          EXPECT_EQ(std::bit_cast<uint32_t>(got[i].distance),
                    std::bit_cast<uint32_t>(expected[i].distance));
        }
      }
    }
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
      if (id % 3 == 0) ASSERT_TRUE(index.remove(id / 2).ok());  // each id/2 is distinct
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
          if (i > 0) ASSERT_TRUE(result_less(results[i - 1], results[i]));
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
