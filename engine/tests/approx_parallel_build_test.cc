// The parallel batch insertion: one graph for every thread count, file
// bytes included; a graph as good to search as the one-at-a-time one; and
// compact on threads equal to a parallel batch of the live pairs.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "approx/approx_index.h"
#include "gaussian.h"
#include "same_graph.h"

namespace zudarav {
namespace {

using testing::expect_same_graph;

enum class Data { Gaussian, SmallIntegers, Duplicates };

// Small integers and repeated vectors make many distances exactly equal,
// where only a fixed order of every step keeps the graph the same.
std::vector<float> vectors(Data data, uint64_t n, uint64_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<float> v = testing::gaussian(rng, n * dim);
  if (data == Data::SmallIntegers) {
    for (float& x : v) x = std::clamp(std::round(x), -2.0f, 2.0f);
  } else if (data == Data::Duplicates) {
    for (uint64_t i = 0; i < n; ++i) {
      std::copy_n(v.begin() + (i % 40) * dim, dim, v.begin() + i * dim);
    }
  }
  return v;
}

std::vector<uint64_t> ids_from(uint64_t first, uint64_t n) {
  std::vector<uint64_t> ids(n);
  for (uint64_t i = 0; i < n; ++i) ids[i] = first + 7 * i;
  return ids;
}

BulkVector<float> bulk(const std::vector<float>& v) { return BulkVector<float>(v.begin(), v.end()); }

std::vector<std::byte> bytes_of(const ApproxIndex& index) {
  std::vector<std::byte> out(index.write_into({}));
  index.write_into(out);
  return out;
}

struct Case {
  const char* name;
  Metric metric;
  Prune prune;
  Data data;
  uint64_t dim, m, ef_construction;
  uint64_t base, batch;  // inserted one at a time first, then as one parallel batch
};

const Case kCases[] = {
    {"l2 gaussian onto a graph", Metric::L2, Prune::Nearest, Data::Gaussian, 12, 6, 30, 400, 1200},
    {"l2 gaussian from empty", Metric::L2, Prune::Nearest, Data::Gaussian, 12, 6, 30, 0, 1500},
    {"diverse cosine", Metric::Cosine, Prune::Diverse, Data::Gaussian, 9, 4, 20, 300, 1200},
    {"dot small integers", Metric::Dot, Prune::Nearest, Data::SmallIntegers, 3, 4, 12, 200, 1000},
    {"diverse l2 duplicates", Metric::L2, Prune::Diverse, Data::Duplicates, 5, 3, 10, 100, 900},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

ApproxIndex empty_index(const Case& c) {
  return std::move(ApproxIndexBuilder{.dim = c.dim, .capacity = 100, .m = c.m,
                                      .ef_construction = c.ef_construction, .seed = 11,
                                      .metric = c.metric, .prune = c.prune}
                       .build())
      .value();
}

class ParallelBuild : public ::testing::TestWithParam<Case> {
 protected:
  ApproxIndex index_with_base() const {
    const Case& c = GetParam();
    ApproxIndex index = empty_index(c);
    const std::vector<float> base = vectors(c.data, c.base, c.dim, 1);
    EXPECT_TRUE(index.add_batch(ids_from(1, c.base), bulk(base)).ok());
    return index;
  }
};

TEST_P(ParallelBuild, SameGraphAndBytesForEveryThreadCount) {
  const Case& c = GetParam();
  const std::vector<float> batch = vectors(c.data, c.batch, c.dim, 2);
  const std::vector<uint64_t> ids = ids_from(100000, c.batch);
  ApproxIndex one = index_with_base();
  ASSERT_TRUE(one.add_batch(ids, bulk(batch), nullptr, 1).ok());
  const GraphSnapshot graph = one.snapshot();
  const std::vector<std::byte> file = bytes_of(one);
  // Every load check holds: lists within their caps, no repeats or
  // self-links, levels and entry point consistent.
  ASSERT_TRUE(ApproxIndex::load_bytes(std::span(reinterpret_cast<const uint8_t*>(file.data()),
                                                file.size()))
                  .ok());

  for (const size_t threads : {2, 3, 7}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    ApproxIndex index = index_with_base();
    ASSERT_TRUE(index.add_batch(ids, bulk(batch), nullptr, threads).ok());
    expect_same_graph(index.snapshot(), graph);
    EXPECT_EQ(bytes_of(index), file);
  }

  // compact on threads: the live pairs as one parallel batch into a fresh index.
  ApproxIndex compacted = index_with_base();
  ASSERT_TRUE(compacted.add_batch(ids, bulk(batch), nullptr, 2).ok());
  std::vector<uint64_t> live_ids;
  std::vector<float> live_vectors;
  for (const uint64_t id : compacted.ids()) {
    if (id % 3 == 0) {
      ASSERT_TRUE(compacted.remove(id).ok());
      continue;
    }
    live_ids.push_back(id);
    const std::vector<float> v = compacted.get_vector(id).value();
    live_vectors.insert(live_vectors.end(), v.begin(), v.end());
  }
  struct : ProgressSink {
    bool report(uint64_t, uint64_t) override { return true; }
  } go_on;
  ASSERT_TRUE(compacted.compact(go_on, 3).ok());
  ApproxIndex fresh = empty_index(c);
  ASSERT_TRUE(fresh.add_batch(live_ids, bulk(live_vectors), nullptr, 1).ok());
  expect_same_graph(compacted.snapshot(), fresh.snapshot());
}

INSTANTIATE_TEST_SUITE_P(Cases, ParallelBuild, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

// Recall@10 of a graph's searches against the exact answers.
double recall_at_10(const ApproxIndex& index, const std::vector<float>& base,
                    const std::vector<float>& queries, uint64_t dim) {
  const uint64_t n = base.size() / dim, nq = queries.size() / dim;
  uint64_t found = 0;
  for (uint64_t q = 0; q < nq; ++q) {
    const float* query = queries.data() + q * dim;
    std::vector<std::pair<float, uint64_t>> exact;
    for (uint64_t i = 0; i < n; ++i) {
      float d = 0;
      for (uint64_t j = 0; j < dim; ++j) {
        const float diff = query[j] - base[i * dim + j];
        d += diff * diff;
      }
      exact.emplace_back(d, i);
    }
    std::partial_sort(exact.begin(), exact.begin() + 10, exact.end());
    const auto got = index.search_with(std::span(query, dim), 10, 40).value();
    for (int r = 0; r < 10; ++r) {
      found += std::ranges::count_if(got, [&](const SearchResult& h) { return h.id == exact[r].second; });
    }
  }
  return static_cast<double>(found) / static_cast<double>(10 * nq);
}

// Nodes of one round never see each other; the rounds are kept small enough
// that the graph finds what the one-at-a-time graph finds.
TEST(ParallelBuildQuality, FindsWhatTheSerialGraphFinds) {
  constexpr uint64_t kDim = 16, kN = 6000, kQueries = 200;
  const std::vector<float> base = vectors(Data::Gaussian, kN, kDim, 5);
  const std::vector<float> queries = vectors(Data::Gaussian, kQueries, kDim, 6);
  std::vector<uint64_t> ids(kN);
  for (uint64_t i = 0; i < kN; ++i) ids[i] = i;
  const auto built = [&](std::optional<size_t> threads) {
    ApproxIndex index = std::move(ApproxIndexBuilder{.dim = kDim, .capacity = kN, .m = 8,
                                                     .ef_construction = 64, .seed = 3,
                                                     .metric = Metric::L2}
                                      .build())
                            .value();
    EXPECT_TRUE(index.add_batch(ids, bulk(base), nullptr, threads).ok());
    return index;
  };
  const ApproxIndex serial = built(std::nullopt), parallel = built(2);
  EXPECT_FALSE(serial.snapshot() == parallel.snapshot());  // another algorithm ran
  const double serial_recall = recall_at_10(serial, base, queries, kDim);
  const double parallel_recall = recall_at_10(parallel, base, queries, kDim);
  EXPECT_GT(serial_recall, 0.8);
  EXPECT_GE(parallel_recall, serial_recall - 0.01);
}

}  // namespace
}  // namespace zudarav
