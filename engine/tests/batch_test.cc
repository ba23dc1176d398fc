// Batches are all or nothing, with the same checks and messages, in every
// index that takes them.
#include <cmath>
#include <span>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "approx/approx_index.h"
#include "disk/disk_index_builder.h"
#include "flat/flat_index.h"

namespace zudarav {
namespace {

template <class Index>
Index make(uint64_t dim);
template <>
FlatIndex make(uint64_t dim) {
  return std::move(FlatIndex::create(dim, Metric::L2)).value();
}
template <>
ApproxIndex make(uint64_t dim) {
  return std::move(ApproxIndexBuilder{.dim = dim, .capacity = 100, .m = 4,
                                      .ef_construction = 10, .seed = 1, .metric = Metric::L2}
                       .build())
      .value();
}
template <>
DiskIndexBuilder make(uint64_t dim) {
  return std::move(DiskIndexBuilder::create(dim, Metric::L2)).value();
}

// The in-memory indexes take the batch's buffer; the builder copies it.
template <class Index>
Status add_batch(Index& index, const std::vector<uint64_t>& ids, const std::vector<float>& floats) {
  if constexpr (std::is_same_v<Index, DiskIndexBuilder>) {
    return index.add_batch(ids, floats);
  } else {
    return index.add_batch(ids, BulkVector<float>(floats.begin(), floats.end()));
  }
}

template <class Index>
class Batches : public ::testing::Test {};
using BatchIndexes = ::testing::Types<FlatIndex, ApproxIndex, DiskIndexBuilder>;
TYPED_TEST_SUITE(Batches, BatchIndexes);

struct Refused {
  std::vector<uint64_t> ids;
  std::vector<float> floats;
  const char* message;
};

TYPED_TEST(Batches, RefusedBatchesChangeNothing) {
  TypeParam index = make<TypeParam>(2);
  ASSERT_TRUE(add_batch(index, {9}, {5, 5}).ok());
  const Refused cases[] = {
      {{1, 2, 1}, {0, 0, 1, 1, 2, 2}, "duplicate id: 1"},
      {{3, 9}, {0, 0, 1, 1}, "duplicate id: 9"},
      {{1, 2}, {0, 0, NAN, 1}, "vector batch must contain only finite values"},
      // The float count is checked before any float is inspected.
      {{1, 2}, {0, NAN, 1}, "batch length mismatch: 2 ids need 4 floats at dimension 2, got 3"},
  };
  for (const Refused& c : cases) {
    EXPECT_EQ(add_batch(index, c.ids, c.floats).error().display(), c.message);
    EXPECT_EQ(index.ids(), std::vector<uint64_t>{9});
  }
  // The ids a refused batch registered were withdrawn: each is free again.
  ASSERT_TRUE(add_batch(index, {1, 2, 3}, std::vector<float>(6, 1)).ok());
  ASSERT_TRUE(add_batch(index, {}, {}).ok());
  EXPECT_EQ(index.ids(), (std::vector<uint64_t>{9, 1, 2, 3}));
}

}  // namespace
}  // namespace zudarav
