// The two rules that cut back a neighbour list a reverse link overfills: a
// case worked by hand, and the diverse rule's graph on every kernel path.
#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "approx/approx_index.h"
#include "approx/graph/graph.h"
#include "approx_file_builders.h"
#include "approx_reference_model.h"
#include "distance/distance.h"

namespace zudarav {
namespace {

GraphParams params_of(uint64_t dim, Metric metric, uint64_t m, uint64_t ef_construction,
                      uint64_t seed, Prune prune) {
  return ApproxIndexBuilder{.dim = dim, .capacity = 1000, .m = m,
                            .ef_construction = ef_construction, .seed = seed,
                            .metric = metric, .prune = prune}
      .build()
      .value()
      .params();
}

const char* name_of(Prune prune) { return prune == Prune::Nearest ? "nearest" : "diverse"; }

// M = 2 (layer-0 cap 4) on a line, all on layer 0 under this seed, inserted
// in the order 0, 4, 3, 2, 1, -5. Worked by hand: slots 1 to 4 each link to
// slot 0 (at x = 0), filling its list with 1, 2, 3 and 4, all on one side.
// Slot 5 (x = -5) then links to 0 and overfills it. By plain distance the
// far point is the one cut. The heuristic keeps x = 1 (distance 1), rejects
// 2, 3 and 4 (each nearer to x = 1 than to 0), keeps -5 (36 from x = 1, 25
// from 0), and fills the list from the rejected ones nearest first, so the
// cut falls on x = 4 and the link across survives.
TEST(Prune, CutsAListOnALineByHand) {
  using List = std::vector<uint64_t>;
  const struct {
    Prune prune;
    List slot0;
  } cases[] = {{Prune::Nearest, {4, 3, 2, 1}}, {Prune::Diverse, {4, 5, 3, 2}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(name_of(c.prune));
    ApproxIndex index = std::move(ApproxIndexBuilder{.dim = 1, .capacity = 10, .m = 2,
                                                     .ef_construction = 50, .seed = 4,
                                                     .metric = Metric::L2, .prune = c.prune}
                                      .build())
                            .value();
    for (float x : {0.0f, 4.0f, 3.0f, 2.0f, 1.0f, -5.0f}) {
      ASSERT_TRUE(index.add(index.len(), std::vector<float>{x}).ok());
    }
    const GraphSnapshot g = index.snapshot();
    ASSERT_EQ(g.levels, (std::vector<int32_t>(6, 0)));
    const List expected[6] = {c.slot0, {0, 2}, {1, 0, 3}, {2, 0, 4}, {0, 3, 5}, {0, 4}};
    for (int s = 0; s < 6; ++s) EXPECT_EQ(g.neighbors[s][0], expected[s]) << "slot " << s;
  }
}

// 16 tight clusters in 12 dimensions: lists overflow within a cluster, where
// the two rules part ways. Rounded to steps of `step`, many distances tie.
std::vector<std::vector<float>> clustered(size_t n, uint32_t seed, float step = 0) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  constexpr size_t kDim = 12, kClusters = 16;
  std::vector<std::vector<float>> centres(kClusters, std::vector<float>(kDim));
  for (auto& c : centres) {
    for (float& x : c) x = 4.0f * normal(rng);
  }
  std::vector<std::vector<float>> out(n, std::vector<float>(kDim));
  for (auto& v : out) {
    const auto& c = centres[rng() % kClusters];
    for (size_t i = 0; i < kDim; ++i) v[i] = c[i] + 0.3f * normal(rng);
    if (step > 0) {
      for (float& x : v) x = step * std::round(x / step);
    }
  }
  return out;
}

// Every list within its layer's cap, without repeats or self-links, naming
// only slots that reach the layer.
void expect_well_formed(const GraphSnapshot& g, const GraphParams& p) {
  for (size_t s = 0; s < g.neighbors.size(); ++s) {
    for (size_t layer = 0; layer < g.neighbors[s].size(); ++layer) {
      const std::vector<uint64_t>& list = g.neighbors[s][layer];
      ASSERT_LE(list.size(), layer == 0 ? 2 * p.m : p.m) << "slot " << s;
      ASSERT_EQ(std::set<uint64_t>(list.begin(), list.end()).size(), list.size()) << "slot " << s;
      for (uint64_t n : list) {
        ASSERT_NE(n, s);
        ASSERT_GE(g.levels[n], static_cast<int32_t>(layer)) << "slot " << s << " links " << n;
      }
    }
  }
}

GraphSnapshot graph_on(const KernelSet& path, const GraphParams& params,
                       const std::vector<std::vector<float>>& vectors) {
  Graph graph(params, vectors.size(), vectors.size(), path);
  for (uint64_t id = 0; id < vectors.size(); ++id) graph.insert(id * 5, vectors[id].data());
  return graph.snapshot();
}

// A list the diverse rule has cut is cut again from what is known of the
// last cut where that gives the same list; many cuts of the same lists, with
// and without ties, and the same lists cut afresh after a reload, must come
// out as the plain transcription's, which always runs the whole rule.
TEST(Prune, DiverseCutsAgainAsTheWholeRuleDoes) {
  for (float step : {0.0f, 0.5f}) {
    for (uint64_t m : {2, 5}) {
      SCOPED_TRACE("step " + std::to_string(step) + " M " + std::to_string(m));
      const std::vector<std::vector<float>> vectors = clustered(900, 7, step);
      ApproxIndex index = std::move(ApproxIndexBuilder{.dim = 12, .capacity = 1000, .m = m,
                                                       .ef_construction = 24, .seed = m,
                                                       .metric = Metric::L2,
                                                       .prune = Prune::Diverse}
                                        .build())
                              .value();
      testing::ReferenceGraph ref(index.params());
      for (uint64_t id = 0; id < 600; ++id) {
        ASSERT_TRUE(index.add(id, vectors[id]).ok());
        ref.insert(id, vectors[id]);
      }
      ASSERT_TRUE(index.snapshot() == ref.snapshot());
      ApproxIndex reloaded =
          std::move(ApproxIndex::load_bytes(testing::graph_bytes(index), {.prune = Prune::Diverse})).value();
      for (uint64_t id = 600; id < vectors.size(); ++id) {
        ASSERT_TRUE(index.add(id, vectors[id]).ok());
        ASSERT_TRUE(reloaded.add(id, vectors[id]).ok());
        ref.insert(id, vectors[id]);
      }
      ASSERT_TRUE(index.snapshot() == ref.snapshot());
      ASSERT_TRUE(reloaded.snapshot() == ref.snapshot());
    }
  }
}

class PrunePath : public ::testing::TestWithParam<Metric> {};

// The same diverse graph from two builds and from every kernel path the CPU
// runs (the scalar one at least), well formed, and not the nearest rule's.
TEST_P(PrunePath, DiverseGraphIsTheSameOnEveryPath) {
  const std::vector<std::vector<float>> vectors = clustered(1500, 3);
  const GraphParams diverse = params_of(12, GetParam(), 5, 40, 9, Prune::Diverse);
  const std::vector<const KernelSet*> paths = available_kernel_sets();
  const GraphSnapshot first = graph_on(*paths.front(), diverse, vectors);
  expect_well_formed(first, diverse);
  ASSERT_GT(first.max_level, 0);
  EXPECT_TRUE(graph_on(*paths.front(), diverse, vectors) == first);
  for (const KernelSet* path : paths) {
    EXPECT_TRUE(graph_on(*path, diverse, vectors) == first) << path->name;
  }

  const GraphParams nearest = params_of(12, GetParam(), 5, 40, 9, Prune::Nearest);
  const GraphSnapshot other = graph_on(*paths.back(), nearest, vectors);
  expect_well_formed(other, nearest);
  EXPECT_EQ(other.levels, first.levels);
  EXPECT_NE(other.neighbors, first.neighbors);
}

INSTANTIATE_TEST_SUITE_P(Metrics, PrunePath,
                         ::testing::Values(Metric::L2, Metric::Cosine, Metric::Dot),
                         [](const auto& info) {
                           switch (info.param) {
                             case Metric::Cosine: return std::string("Cosine");
                             case Metric::Dot: return std::string("Dot");
                             case Metric::L2: break;
                           }
                           return std::string("L2");
                         });

}  // namespace
}  // namespace zudarav
