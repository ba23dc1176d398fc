// The byte copies a graph keeps of vectors whose values are all whole
// numbers 0..255: which values fit, and when the copies start, survive a
// stopped batch, end, and come back.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "approx/approx_index.h"
#include "approx/graph/byte_rows.h"
#include "gaussian.h"
#include "id_range.h"

namespace zudarav {
namespace {

constexpr uint64_t kDim = 24;

TEST(ByteRows, FitOnlyWholeValuesFromZeroTo255) {
  const struct {
    float value;
    bool fits;
  } cases[] = {
      {0.0f, true},   {1.0f, true},     {128.0f, true},  {255.0f, true},
      {-0.0f, false}, {-1.0f, false},   {256.0f, false}, {0.5f, false},
      {254.99f, false}, {1e-30f, false}, {std::numeric_limits<float>::infinity(), false},
  };
  for (const auto& c : cases) {
    std::vector<float> v(kDim, 7.0f);
    v[kDim - 1] = c.value;
    EXPECT_EQ(ByteRows::fits(v.data(), kDim), c.fits) << c.value;
  }
}

std::vector<float> byte_vectors(uint64_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  return testing::whole_bytes(rng, n * kDim);
}

using testing::id_range;

BulkVector<float> bulk(const std::vector<float>& v) { return BulkVector<float>(v.begin(), v.end()); }

ApproxIndex graph(Quantize quantize) {
  return std::move(ApproxIndexBuilder{.dim = kDim, .capacity = 100, .m = 4, .ef_construction = 16,
                                      .seed = 3, .metric = Metric::L2, .quantize = quantize}
                       .build())
      .value();
}

// Says stop at its fifth report, the batch's fifth insertion.
struct StopAtFive final : ProgressSink {
  bool report(uint64_t done, uint64_t) override { return done < 5; }
  std::chrono::nanoseconds interval() const override { return std::chrono::nanoseconds(0); }
};

// Both indexes give the same answers, ids and distance bits.
void expect_same_searches(const ApproxIndex& index, const ApproxIndex& reference) {
  const std::vector<float> queries = byte_vectors(10, 99);
  for (size_t q = 0; q < 10; ++q) {
    const std::span<const float> query(queries.data() + q * kDim, kDim);
    const auto got = index.search_with(query, 5, 40).value();
    const auto want = reference.search_with(query, 5, 40).value();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, want[i].id) << "query " << q << " rank " << i;
      EXPECT_EQ(got[i].distance, want[i].distance) << "query " << q << " rank " << i;
    }
  }
}

void add_both(ApproxIndex& index, ApproxIndex& reference, uint64_t id, std::vector<float> v) {
  ASSERT_TRUE(index.add(id, v).ok());
  ASSERT_TRUE(reference.add(id, v).ok());
}

ApproxIndex reloaded(const ApproxIndex& index) {
  std::vector<std::byte> file(index.write_into({}));
  index.write_into(file);
  return std::move(ApproxIndex::load_bytes(
                       {reinterpret_cast<const uint8_t*>(file.data()), file.size()},
                       {.quantize = index.quantize()})
                       .value());
}

// The reference takes the same steps but the stopped one, so whatever that
// step left behind in the copies shows in the searches. With 8-bit codes
// the copies are the code rows themselves, and behave alike.
void expect_copies_kept_while_bytes(Quantize quantize) {
  ApproxIndex index = graph(quantize), reference = graph(quantize);
  ASSERT_TRUE(index.add_batch(id_range(0, 30), bulk(byte_vectors(30, 1))).ok());
  ASSERT_TRUE(reference.add_batch(id_range(0, 30), bulk(byte_vectors(30, 1))).ok());
  ASSERT_TRUE(index.add_batch(id_range(30, 10), bulk(byte_vectors(10, 2)), nullptr, 2).ok());
  ASSERT_TRUE(reference.add_batch(id_range(30, 10), bulk(byte_vectors(10, 2)), nullptr, 2).ok());
  add_both(index, reference, 40, byte_vectors(1, 3));
  EXPECT_TRUE(index.rows_in_bytes());

  // A batch whose third vector has a fraction ends the copies; stopped, it
  // puts them back with everything else.
  std::vector<float> mixed = byte_vectors(8, 4);
  mixed[2 * kDim + 5] = 0.5f;
  StopAtFive stop;
  EXPECT_FALSE(index.add_batch(id_range(100, 8), bulk(mixed), &stop).ok());
  EXPECT_EQ(index.len(), 41u);
  EXPECT_TRUE(index.rows_in_bytes());
  add_both(index, reference, 41, byte_vectors(1, 5));
  EXPECT_TRUE(index.rows_in_bytes());
  expect_same_searches(index, reference);

  // -0.0 has no byte; from then on the floats are read.
  std::vector<float> negative_zero = byte_vectors(1, 6);
  negative_zero[0] = -0.0f;
  add_both(index, reference, 42, negative_zero);
  EXPECT_FALSE(index.rows_in_bytes());
  add_both(index, reference, 43, byte_vectors(1, 7));
  EXPECT_FALSE(index.rows_in_bytes());
  expect_same_searches(index, reference);
  EXPECT_FALSE(reloaded(index).rows_in_bytes());

  // Rebuilt from byte vectors only, a graph keeps copies again.
  ASSERT_TRUE(index.remove(42).ok());
  ASSERT_TRUE(reference.remove(42).ok());
  index.compact();
  reference.compact();
  EXPECT_TRUE(index.rows_in_bytes());
  expect_same_searches(index, reference);
  const ApproxIndex loaded = reloaded(index);
  EXPECT_TRUE(loaded.rows_in_bytes());
  expect_same_searches(loaded, reference);
}

TEST(ByteRows, KeptExactlyWhileEveryStoredVectorIsBytes) {
  expect_copies_kept_while_bytes(Quantize::None);
}

TEST(ByteRows, EightBitCodesHoldTheCopiesAndFourBitCodesReplaceThem) {
  expect_copies_kept_while_bytes(Quantize::Int8);
  ApproxIndex plain = graph(Quantize::None), coded = graph(Quantize::Int8);
  ApproxIndex nibbles = graph(Quantize::Int4);
  for (ApproxIndex* index : {&plain, &coded, &nibbles}) {
    ASSERT_TRUE(index->add_batch(id_range(0, 40), bulk(byte_vectors(40, 1))).ok());
  }
  EXPECT_FALSE(nibbles.rows_in_bytes());
  EXPECT_TRUE(coded.snapshot() == plain.snapshot());
  EXPECT_TRUE(nibbles.snapshot() == plain.snapshot());
}

}  // namespace
}  // namespace zudarav
