// Exact indexes that keep 8-bit codes answer every search exactly as the
// same index without them: single and batch, filtered or not, on any number
// of threads, through every write (flat) and from a file (disk).
#include <algorithm>
#include <bit>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "disk/disk_index.h"
#include "disk/disk_index_builder.h"
#include "flat/flat_index.h"
#include "gaussian.h"
#include "temp_dir.h"

namespace zudarav {
namespace {

// Each row and query has 24 floats, and every answer set covers 6 queries.
constexpr size_t kDim = 24;
constexpr size_t kQueries = 6;

// Every answer an index gives queries for k: each query alone and as a
// batch on two threads, over every row and over the rows `allowed` lists.
struct Answers {
  // Hits in the order collected, with distances as bits, so == compares the two indexes' answers
  // exactly.
  std::vector<std::pair<uint64_t, uint32_t>> hits;
  bool operator==(const Answers&) const = default;
};

void add_hits(Answers& out, const std::vector<SearchResult>& found) {
  for (const SearchResult& r : found) out.hits.emplace_back(r.id, std::bit_cast<uint32_t>(r.distance));
}

template <class Index>
Answers answers(const Index& index, const std::vector<float>& queries, uint64_t k,
                const std::vector<uint64_t>& allowed) {
  Answers out;
  for (size_t q = 0; q < kQueries; ++q) {
    const std::span<const float> query(queries.data() + q * kDim, kDim);
    // For each query, an unfiltered search and then one limited to `allowed`; value() assumes both
    // succeed.
    add_hits(out, index.search(query, k).value());
    add_hits(out, index.search_filtered(query, k, allowed).value());
  }
  for (bool filtered : {false, true}) {
    // Each batch fills kQueries * k slots, laid out query by query.
    std::vector<uint64_t> ids(kQueries * k);
    std::vector<float> distances(kQueries * k);
    BatchOptions options;
    options.threads = 2;
    if (filtered) options.allowed = allowed;
    EXPECT_TRUE(index.search_batch(queries, kQueries, options, {ids.data(), distances.data(), k})
                    .ok());
    // Every slot is appended, in output order, for the filtered and the unfiltered batch.
    for (size_t i = 0; i < ids.size(); ++i) {
      out.hits.emplace_back(ids[i], std::bit_cast<uint32_t>(distances[i]));
    }
  }
  return out;
}

// Rows with an offset and ties (every fifth repeats an earlier one).
std::vector<float> rows(std::mt19937& rng, size_t n) {
  std::vector<float> out = testing::gaussian(rng, n * kDim);
  // Shifting every value by 3 keeps the rows away from zero.
  for (size_t i = 0; i < out.size(); ++i) out[i] += 3.0f;
  for (size_t r = 4; r < n; r += 5) {
    // Row r copies row r / 2: e.g. row 4 copies row 2, and row 9 copies row 4, which already
    // equals row 2, so exact ties arise.
    std::copy_n(out.begin() + r / 2 * kDim, kDim, out.begin() + r * kDim);
  }
  return out;
}

BulkVector<float> bulk(const std::vector<float>& floats) {
  return BulkVector<float>(floats.begin(), floats.end());
}

std::vector<uint64_t> every_other(uint64_t first, uint64_t n) {
  // Ids step by 2: every_other(0, 6000) gives 3000 even ids, and every_other(7000, 200) gives 100
  // ids, one per row of `last`.
  std::vector<uint64_t> ids;
  for (uint64_t id = first; id < first + n; id += 2) ids.push_back(id);
  return ids;
}

class StoredCodesTest : public ::testing::TestWithParam<Metric> {};

TEST_P(StoredCodesTest, FlatIndexAnswersAsWithoutCodesThroughEveryWrite) {
  const Metric metric = GetParam();
  std::mt19937 rng(5);
  FlatIndex plain = std::move(FlatIndex::create(kDim, metric)).value();
  // Same metric and data as plain; the only difference is the Int8 codes being compared.
  FlatIndex coded = std::move(FlatIndex::create(kDim, metric, Quantize::Int8)).value();
  ASSERT_EQ(coded.quantize(), Quantize::Int8);
  const std::vector<float> queries = rows(rng, kQueries);
  const std::vector<uint64_t> allowed = every_other(0, 6000);
  const auto agree = [&](const char* after) {
    // k from 1 up to 200, so the answers are checked for very small and for large result lists.
    for (uint64_t k : {uint64_t{1}, uint64_t{10}, uint64_t{200}}) {
      EXPECT_EQ(answers(coded, queries, k, allowed), answers(plain, queries, k, allowed))
          << "after " << after << ", k " << k;
    }
  };
  // A first batch, one row at a time, a second batch, removals (the last
  // row moving into each hole), and rows added after them.
  std::vector<uint64_t> first_ids(3000);
  for (uint64_t i = 0; i < first_ids.size(); ++i) first_ids[i] = i;
  const std::vector<float> first = rows(rng, first_ids.size());
  for (FlatIndex* index : {&plain, &coded}) ASSERT_TRUE(index->add_batch(first_ids, bulk(first)).ok());
  agree("a first batch");
  const std::vector<float> singles = rows(rng, 40);
  for (uint64_t i = 0; i < 40; ++i) {
    const std::span<const float> row(singles.data() + i * kDim, kDim);
    // Single adds use ids 3000 to 3039.
    for (FlatIndex* index : {&plain, &coded}) ASSERT_TRUE(index->add(3000 + i, row).ok());
  }
  std::vector<uint64_t> second_ids(1500);
  for (uint64_t i = 0; i < second_ids.size(); ++i) second_ids[i] = 4000 + i;
  const std::vector<float> second = rows(rng, second_ids.size());
  for (FlatIndex* index : {&plain, &coded}) {
    ASSERT_TRUE(index->add_batch(second_ids, bulk(second)).ok());
  }
  agree("adds");
  // Steps of 7 remove 0, 7, …, 2996; the next id, 3003, jumps to 4000 and steps of 11 follow, so
  // the single rows 3000 to 3039 are never removed.
  for (uint64_t id = 0; id < 5500; id += id < 3000 ? 7 : 11) {
    if (id >= 3000 && id < 4000) id = 4000;
    for (FlatIndex* index : {&plain, &coded}) ASSERT_TRUE(index->remove(id).ok());
  }
  const std::vector<float> last = rows(rng, 100);
  for (FlatIndex* index : {&plain, &coded}) {
    ASSERT_TRUE(index->add_batch(every_other(7000, 200), bulk(last)).ok());
  }
  agree("removals and more adds");
}

TEST_P(StoredCodesTest, DiskIndexAnswersAsWithoutCodes) {
  const Metric metric = GetParam();
  testing::TempDir dir;
  std::mt19937 rng(6);
  DiskIndexBuilder builder = std::move(DiskIndexBuilder::create(kDim, metric)).value();
  const std::vector<float> data = rows(rng, 4000);
  for (uint64_t i = 0; i < 4000; ++i) {
    // Ids 0, 3, …, 11997; the even ids in allowed match the multiples of 6.
    ASSERT_TRUE(builder.add(i * 3, std::span(data).subspan(i * kDim, kDim)).ok());
  }
  ASSERT_TRUE(builder.save(dir / "index").ok());
  DiskIndex plain = std::move(DiskIndex::open(dir / "index")).value();
  // The same file opened with Int8 codes, to compare against the plain open.
  DiskIndex coded = std::move(DiskIndex::open(dir / "index", nullptr, Quantize::Int8)).value();
  EXPECT_EQ(coded.quantize(), Quantize::Int8);
  EXPECT_EQ(plain.quantize(), Quantize::None);
  const std::vector<float> queries = rows(rng, kQueries);
  const std::vector<uint64_t> allowed = every_other(0, 12000);
  // k goes up to 300, far past the handful of rows a single query needs.
  for (uint64_t k : {uint64_t{1}, uint64_t{10}, uint64_t{300}}) {
    EXPECT_EQ(answers(coded, queries, k, allowed), answers(plain, queries, k, allowed))
        << "k " << k;
  }
  coded.close();
  // Once closed, a search returns an error status.
  EXPECT_FALSE(coded.search(std::span(queries).first(kDim), 1).ok());
}

INSTANTIATE_TEST_SUITE_P(Metrics, StoredCodesTest,
                         ::testing::Values(Metric::L2, Metric::Dot, Metric::Cosine));

}  // namespace
}  // namespace zudarav
