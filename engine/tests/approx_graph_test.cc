// The graph the engine builds, compared with hand-worked cases and with the
// plain transcription in approx_reference_model.h.
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "approx/approx_index.h"
#include "approx_reference_model.h"
#include "same_graph.h"

namespace zudarav {
namespace {

using testing::expect_same_graph;
using testing::ReferenceGraph;

ApproxIndex build(uint64_t dim, Metric metric, uint64_t m, uint64_t ef_construction,
                  uint64_t seed, Prune prune = Prune::Nearest) {
  return std::move(ApproxIndexBuilder{.dim = dim, .capacity = 1000, .m = m,
                                      .ef_construction = ef_construction, .seed = seed,
                                      .metric = metric, .prune = prune}
                       .build())
      .value();
}

// FrontLoaded puts most of each distance in the first 128 elements, so that
// an L2 walk's partial sums reach its bound and rows stop being read early.
// Bytes are whole values 0..255, which the graph also keeps as bytes and
// searches through, its own vectors and whole-byte queries as bytes too; BytesThenFractions adds x.5 values from the 201st
// vector on, which ends the byte copies half-way.
enum class Data { Gaussian, SmallIntegers, Duplicates, FrontLoaded, Bytes, BytesThenFractions };

struct ModelCase {
  const char* name;
  Metric metric;
  uint64_t dim, m, ef_construction, seed;
  Data data;
};

// Small integer values and repeated vectors produce many exactly equal
// distances; a 1-dimensional cosine index has only the distances 0 and 2.
const ModelCase kModelCases[] = {
    {"l2 gaussian", Metric::L2, 12, 4, 24, 1, Data::Gaussian},
    {"l2 gaussian M2", Metric::L2, 5, 2, 8, 2, Data::Gaussian},
    {"dot gaussian", Metric::Dot, 9, 6, 30, 3, Data::Gaussian},
    {"cosine gaussian", Metric::Cosine, 17, 3, 10, 4, Data::Gaussian},
    {"l2 small integers", Metric::L2, 2, 3, 12, 5, Data::SmallIntegers},
    {"dot small integers", Metric::Dot, 3, 4, 9, 6, Data::SmallIntegers},
    {"cosine one dimension", Metric::Cosine, 1, 3, 6, 7, Data::SmallIntegers},
    {"l2 duplicates", Metric::L2, 4, 2, 5, 8, Data::Duplicates},
    {"l2 front-loaded wide", Metric::L2, 300, 4, 16, 9, Data::FrontLoaded},
    {"l2 small integers wide", Metric::L2, 390, 3, 12, 10, Data::SmallIntegers},
    {"l2 bytes wide", Metric::L2, 300, 4, 16, 11, Data::Bytes},
    {"dot bytes", Metric::Dot, 37, 3, 12, 12, Data::Bytes},
    // Whole-byte dot products of 1,024 values sum to about 2^24, on both
    // sides of the largest sum a float holds exactly.
    {"dot bytes long", Metric::Dot, 1024, 3, 10, 15, Data::Bytes},
    {"cosine bytes", Metric::Cosine, 50, 3, 10, 13, Data::Bytes},
    {"l2 bytes then fractions", Metric::L2, 21, 3, 12, 14, Data::BytesThenFractions},
};

class VectorSource {
 public:
  VectorSource(const ModelCase& c) : c_(c), rng_(c.seed * 7919) {}
  std::vector<float> next() {
    std::vector<float> v(c_.dim);
    for (size_t i = 0; i < v.size(); ++i) {
      switch (c_.data) {
        case Data::Gaussian: v[i] = normal_(rng_); break;
        case Data::SmallIntegers: v[i] = float(int(rng_() % 5) - 2); break;
        case Data::Duplicates: v[i] = float(rng_() % 3); break;
        case Data::FrontLoaded: v[i] = normal_(rng_) * (i < 128 ? 4.0f : 0.25f); break;
        case Data::Bytes: v[i] = float(rng_() % 256); break;
        case Data::BytesThenFractions:
          v[i] = float(rng_() % 256) + (produced_ >= 200 ? 0.5f : 0.0f);
          break;
      }
    }
    ++produced_;
    return v;
  }

 private:
  const ModelCase& c_;
  uint64_t produced_ = 0;
  std::mt19937_64 rng_;
  std::normal_distribution<float> normal_;
};

void expect_same_searches(const ApproxIndex& index, ReferenceGraph& ref, VectorSource& source) {
  for (int q = 0; q < 15; ++q) {
    const std::vector<float> query = source.next();
    for (uint64_t k : {1, 7}) {
      for (uint64_t ef : {0, 3, 40}) {
        const auto got = index.search_with(query, k, ef).value();
        const auto want = ref.search(query, k, ef);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
          ASSERT_EQ(got[i].id, want[i].id) << "query " << q << " rank " << i;
          ASSERT_EQ(got[i].distance, want[i].distance);
        }
      }
    }
  }
}

class ApproxGraphModel : public ::testing::TestWithParam<Prune> {};

TEST_P(ApproxGraphModel, MatchesThePlainTranscription) {
  for (const ModelCase& c : kModelCases) {
    SCOPED_TRACE(c.name);
    ApproxIndex index = build(c.dim, c.metric, c.m, c.ef_construction, c.seed, GetParam());
    ASSERT_EQ(index.prune(), GetParam());
    ReferenceGraph ref(index.params());
    VectorSource source(c);

    // A batch, then single additions.
    std::vector<uint64_t> ids;
    std::vector<float> flat;
    for (uint64_t id = 0; id < 120; ++id) {
      const std::vector<float> v = source.next();
      ids.push_back(id * 3);
      flat.insert(flat.end(), v.begin(), v.end());
      ref.insert(id * 3, v);
    }
    ASSERT_TRUE(index.add_batch(ids, BulkVector<float>(flat.begin(), flat.end())).ok());
    for (uint64_t id = 360; id < 480; ++id) {
      const std::vector<float> v = source.next();
      ASSERT_TRUE(index.add(id, v).ok());
      ref.insert(id, v);
    }
    expect_same_graph(index.snapshot(), ref.snapshot());

    // Removals, then upserts of live, removed and new ids.
    for (uint64_t id = 0; id < 480; id += 15) {
      if (!ref.contains(id)) continue;
      ASSERT_TRUE(index.remove(id).ok());
      ref.remove(id);
    }
    for (uint64_t id : {3, 15, 30, 400, 401, 1000, 1001}) {
      const std::vector<float> v = source.next();
      ASSERT_TRUE(index.upsert(id, v).ok());
      ref.remove(id);
      ref.insert(id, v);
    }
    expect_same_graph(index.snapshot(), ref.snapshot());
    expect_same_searches(index, ref, source);

    index.compact();
    ref.compact();
    expect_same_graph(index.snapshot(), ref.snapshot());
    expect_same_searches(index, ref, source);

    for (uint64_t id = 2000; id < 2060; ++id) {
      const std::vector<float> v = source.next();
      ASSERT_TRUE(index.add(id, v).ok());
      ref.insert(id, v);
    }
    expect_same_graph(index.snapshot(), ref.snapshot());
    expect_same_searches(index, ref, source);
    EXPECT_EQ(index.rows_in_bytes(), c.data == Data::Bytes || c.data == Data::Duplicates);
  }
}

INSTANTIATE_TEST_SUITE_P(BothRules, ApproxGraphModel,
                         ::testing::Values(Prune::Nearest, Prune::Diverse),
                         [](const auto& info) {
                           return std::string(info.param == Prune::Nearest ? "Nearest" : "Diverse");
                         });

// M = 2 on a line of points 0, 1, ..., 5, then 2.1, all on layer 0 under
// this seed. Worked by hand: node 3 sees candidates 2 (distance 1), 1 (4) and
// 0 (9); 1 and 0 are nearer to the kept 2 than to 3, so both are rejected
// and 1 comes back as the nearest discarded one. Node 2.1 keeps 2 and then 3
// (3 lies at 1 from 2 but at 0.81 from the new node: not nearer, so kept).
// Its reverse links overfill the lists of 2 and 3, which are cut back to the
// four nearest by plain distance, equal distances in list order.
TEST(ApproxGraph, SelectsAndPrunesNeighboursOnALine) {
  const uint64_t kSeed = 4;
  ApproxIndex index = build(1, Metric::L2, 2, 50, kSeed);
  for (uint64_t i = 0; i < 6; ++i) ASSERT_TRUE(index.add(i, std::vector<float>{float(i)}).ok());
  ASSERT_TRUE(index.add(6, std::vector<float>{2.1f}).ok());
  const GraphSnapshot g = index.snapshot();
  ASSERT_EQ(g.levels, (std::vector<int32_t>(7, 0)));
  using List = std::vector<uint64_t>;
  const List expected[7] = {{1, 2}, {0, 2, 3}, {6, 1, 3, 0}, {6, 2, 4, 1}, {3, 2, 5}, {4, 3}, {2, 3}};
  for (int s = 0; s < 7; ++s) EXPECT_EQ(g.neighbors[s][0], expected[s]) << "slot " << s;
  EXPECT_EQ(g.entry_point, 0u);
}

// The first node becomes the entry point with empty lists; the second links
// to it on every layer they share, and it links back.
TEST(ApproxGraph, SecondNodeLinksBothWays) {
  for (uint64_t seed = 0; seed < 40; ++seed) {
    ApproxIndex index = build(2, Metric::L2, 4, 10, seed);
    ASSERT_TRUE(index.add(10, std::vector<float>{0, 0}).ok());
    GraphSnapshot g = index.snapshot();
    ASSERT_EQ(g.entry_point, 0u);
    ASSERT_EQ(g.max_level, g.levels[0]);
    for (const auto& list : g.neighbors[0]) ASSERT_TRUE(list.empty());

    ASSERT_TRUE(index.add(11, std::vector<float>{1, 0}).ok());
    g = index.snapshot();
    const int32_t shared = std::min(g.levels[0], g.levels[1]);
    for (int32_t layer = 0; layer <= std::max(g.levels[0], g.levels[1]); ++layer) {
      const bool both = layer <= shared;
      if (layer <= g.levels[0]) {
        EXPECT_EQ(g.neighbors[0][layer], std::vector<uint64_t>(both, 1));
      }
      if (layer <= g.levels[1]) {
        EXPECT_EQ(g.neighbors[1][layer], std::vector<uint64_t>(both, 0));
      }
    }
    // Ties keep the old entry point.
    EXPECT_EQ(g.entry_point, g.levels[1] > g.levels[0] ? 1u : 0u);
    EXPECT_EQ(g.max_level, std::max(g.levels[0], g.levels[1]));
  }
}

TEST(ApproxGraph, SameSeedSameGraphOtherSeedOtherGraph) {
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  std::vector<float> flat(800 * 8);
  for (float& x : flat) x = normal(rng);
  std::vector<uint64_t> ids(800);
  for (uint64_t i = 0; i < ids.size(); ++i) ids[i] = i * 11;

  auto build_with = [&](uint64_t seed) {
    ApproxIndex index = build(8, Metric::L2, 6, 40, seed);
    EXPECT_TRUE(index.add_batch(ids, BulkVector<float>(flat.begin(), flat.end())).ok());
    return index.snapshot();
  };
  const GraphSnapshot a = build_with(77), b = build_with(77), c = build_with(78);
  expect_same_graph(a, b);
  EXPECT_NE(a.levels, c.levels);
}

// One layer-0 list reaching 2M + 1 entries is cut back to the 2M nearest.
TEST(ApproxGraph, DegreeNeverExceedsTheLayerCap) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> uniform(-1, 1);
  for (uint64_t m : {2, 3, 5}) {
    ApproxIndex index = build(3, Metric::L2, m, 20, m);
    // A hub at the origin that every later point links to.
    ASSERT_TRUE(index.add(0, std::vector<float>{0, 0, 0}).ok());
    for (uint64_t id = 1; id < 300; ++id) {
      ASSERT_TRUE(index.add(id, std::vector<float>{uniform(rng), uniform(rng), uniform(rng)}).ok());
    }
    const GraphSnapshot g = index.snapshot();
    EXPECT_EQ(g.neighbors[0][0].size(), 2 * m);
    for (const auto& layers : g.neighbors) {
      for (size_t layer = 0; layer < layers.size(); ++layer) {
        EXPECT_LE(layers[layer].size(), layer == 0 ? 2 * m : m);
      }
    }
  }
}

}  // namespace
}  // namespace zudarav
