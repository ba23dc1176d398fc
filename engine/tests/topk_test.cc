#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "search/topk.h"

namespace zudarav {
namespace {

float nan_with_bits(uint32_t bits) { return std::bit_cast<float>(bits); }

std::vector<SearchResult> select_from(const std::vector<SearchResult>& candidates, size_t k) {
  return select(candidates.size(), k, [&](size_t i) { return candidates[i]; });
}

std::vector<uint64_t> ids_of(const std::vector<SearchResult>& results) {
  std::vector<uint64_t> ids;
  for (const auto& r : results) ids.push_back(r.id);
  return ids;
}

TEST(DistanceOrder, RanksInfinitiesAndNaNsLast) {
  const float inf = INFINITY;
  EXPECT_TRUE(distance_less(5.0f, inf));
  EXPECT_TRUE(distance_less(inf, -inf));
  EXPECT_TRUE(distance_less(-inf, NAN));
  EXPECT_TRUE(distance_less(-1e30f, 5.0f));
  EXPECT_FALSE(distance_less(-inf, 5.0f));
  EXPECT_FALSE(distance_less(-inf, -inf));
  EXPECT_TRUE(distance_equal(0.0f, -0.0f));
  // NaNs by the IEEE total order of their bit patterns: negative NaNs first.
  EXPECT_TRUE(distance_less(nan_with_bits(0xffc00000), nan_with_bits(0x7fc00000)));
  EXPECT_TRUE(distance_less(nan_with_bits(0x7fc00000), nan_with_bits(0x7fc00001)));
  EXPECT_TRUE(distance_equal(nan_with_bits(0x7fc00001), nan_with_bits(0x7fc00001)));
}

TEST(Select, OrdersClassesThenIds) {
  std::vector<SearchResult> candidates = {
      {1, NAN}, {2, -INFINITY}, {3, INFINITY}, {4, 5.0f}, {5, 5.0f}, {6, -0.0f}, {7, 0.0f}};
  EXPECT_EQ(ids_of(select_from(candidates, 10)), (std::vector<uint64_t>{6, 7, 4, 5, 3, 2, 1}));
  // With room for one of two equal distances, the smaller id wins.
  std::vector<SearchResult> tie = {{9, 1.0f}, {8, 1.0f}};
  EXPECT_EQ(ids_of(select_from(tie, 1)), (std::vector<uint64_t>{8}));
}

TEST(Select, EmptyAndZeroK) {
  EXPECT_TRUE(select_from({}, 5).empty());
  size_t consumed = 0;
  auto none = select(3, 0, [&](size_t i) { ++consumed; return SearchResult{i, 0.0f}; });
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(consumed, 0u);
}

TEST(Select, AllNaNStreamStillYieldsK) {
  std::vector<SearchResult> candidates = {
      {1, nan_with_bits(0x7fc00002)}, {2, nan_with_bits(0x7fc00001)}, {3, nan_with_bits(0x7fc00001)}};
  EXPECT_EQ(ids_of(select_from(candidates, 2)), (std::vector<uint64_t>{2, 3}));
}

// Whatever the arrival order, the outcome equals sorting everything and
// keeping the first k; a k far beyond the candidate count keeps them all.
TEST(Select, MatchesFullSortForAnyArrivalOrder) {
  std::mt19937 rng(3);
  std::vector<SearchResult> candidates;
  for (uint64_t id = 0; id < 500; ++id) {
    candidates.push_back({id, static_cast<float>(rng() % 40)});  // many ties
  }
  candidates[17].distance = NAN;
  candidates[99].distance = -INFINITY;
  std::vector<SearchResult> sorted = candidates;
  std::sort(sorted.begin(), sorted.end(), result_less);
  for (size_t k : {size_t{1}, size_t{10}, size_t{21}, size_t{499}, ~size_t{0}}) {
    std::shuffle(candidates.begin(), candidates.end(), rng);
    auto got = select_from(candidates, k);
    size_t want = std::min(k, sorted.size());
    ASSERT_EQ(got.size(), want);
    EXPECT_EQ(ids_of(got), ids_of({sorted.begin(), sorted.begin() + want}));
  }
}

// Once k results are held and the largest is an ordinary distance, that is
// the bound; otherwise float comparison cannot rank the candidates and the
// bound (NaN) lets all of them through to offer.
TEST(TopK, AdmissionBoundIsTheLargestOrdinaryHeld) {
  struct Case {
    std::vector<float> offered;
    size_t k;
    float bound;
  };
  const Case cases[] = {
      {{5, 1, 3}, 2, 3},          {{5, 1, 3}, 3, 5},       {{5}, 2, NAN},
      {{1, INFINITY}, 2, INFINITY}, {{1, -INFINITY}, 2, NAN}, {{1, NAN}, 2, NAN},
      {{2, 7}, 0, NAN},
  };
  for (const Case& c : cases) {
    TopK top(c.k);
    for (size_t i = 0; i < c.offered.size(); ++i) top.offer({i, c.offered[i]});
    const float bound = top.admission_bound();
    if (std::isnan(c.bound)) {
      EXPECT_TRUE(std::isnan(bound)) << "k=" << c.k << " bound=" << bound;
    } else {
      EXPECT_EQ(bound, c.bound) << "k=" << c.k;
    }
  }
}

// The pre-test dismisses only candidates offer would turn away: over a
// stream with ties, infinities, -0 and NaNs, a candidate beyond the bound
// never changes the selection.
TEST(TopK, AdmissionBoundDismissesOnlyWhatOfferRejects) {
  std::mt19937 rng(9);
  const float specials[] = {INFINITY, -INFINITY, NAN, nan_with_bits(0xffc00000), -0.0f};
  for (size_t k : {size_t{1}, size_t{3}, size_t{10}}) {
    TopK top(k);
    size_t dismissed = 0;
    for (uint64_t id = 0; id < 400; ++id) {
      const float d = rng() % 8 == 0 ? specials[rng() % 5] : static_cast<float>(rng() % 30);
      if (d > top.admission_bound()) {
        ++dismissed;
        TopK offered = top;
        offered.offer({id, d});
        EXPECT_EQ(ids_of(std::move(offered).take_sorted()), ids_of(TopK(top).take_sorted()))
            << "k=" << k << " id=" << id << " d=" << d;
      }
      top.offer({id, d});
    }
    EXPECT_GT(dismissed, 300u) << "k=" << k;  // the pre-test does its job
  }
}

}  // namespace
}  // namespace zudarav
