// The code pre-filter of exact batch scans: its bound never exceeds the
// float kernels' distance, so a scan it filters gives the exact scan's
// answer bit for bit, on data chosen to strain the bound; and it does rule
// out most rows of ordinary data.
#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filter_cases.h"

#include "codes/code_filter.h"
#include "batch/coded_batch.h"
#include "batch/exact_batch.h"
#include "batch/row_codes.h"
#include "batch/stored_search.h"
#include "codes/stored_codes.h"
#include "search/slot_filter.h"
#include "base/id_map.h"
#include "distance/distance.h"
#include "gaussian.h"
#include "search_hits.h"
#include "search/exact_scan.h"
#include "search/topk.h"

namespace zudarav {
namespace {

constexpr size_t kDim = 37;   // whole 16-lane blocks, then a tail; not whole fours
constexpr size_t kRows = 610;  // whole groups of 32, then 2 rows
constexpr size_t kQueries = 13;

// A data set: rows and queries, kDim floats each, back to back.
struct Data {
  std::string name;
  std::vector<float> rows;
  std::vector<float> queries;
};

// n vectors, element (v, i) from value(v, i).
std::vector<float> vectors(size_t n, const std::function<float(size_t, size_t)>& value) {
  std::vector<float> out(n * kDim);
  for (size_t v = 0; v < n; ++v) {
    for (size_t i = 0; i < kDim; ++i) out[v * kDim + i] = value(v, i);
  }
  return out;
}

// Each data set strains the bound in its own way; the queries mix stored
// rows (distance 0, ties), zeros and fresh vectors of the same kind.
std::vector<Data> data_sets() {
  std::mt19937 rng(21);
  std::normal_distribution<float> normal;
  const auto with_queries = [&](std::string name, std::vector<float> rows,
                                const std::function<float(size_t, size_t)>& fresh) {
    std::vector<float> queries = vectors(kQueries, [&](size_t q, size_t i) {
      if (q % 4 == 0) return rows[(q * 37 % kRows) * kDim + i];
      if (q % 4 == 1) return 0.0f;
      return fresh(q, i);
    });
    return Data{std::move(name), std::move(rows), std::move(queries)};
  };
  const auto gauss = [&](size_t, size_t) { return normal(rng); };
  std::vector<Data> sets;
  sets.push_back(with_queries("gaussian", vectors(kRows, gauss), gauss));
  // Far from the origin: the distances are tiny beside the norms.
  const auto offset = [&](size_t, size_t i) { return 1000.0f + float(i) + 1e-3f * normal(rng); };
  sets.push_back(with_queries("offset", vectors(kRows, offset), offset));
  // Whole numbers with many repeats: exact ties, broken by id.
  const auto small_whole = [&](size_t, size_t) { return float(rng() % 3); };
  sets.push_back(with_queries("ties", vectors(kRows, small_whole), small_whole));
  // Subnormal territory: squares round to zero or lose relative precision.
  const auto tiny = [&](size_t, size_t) { return 1e-22f * normal(rng); };
  sets.push_back(with_queries("tiny", vectors(kRows, tiny), tiny));
  // Squares and sums that overflow to infinity, and centred values whose
  // scale is no longer finite.
  const auto huge = [&](size_t v, size_t i) {
    return (v + i) % 5 == 0 ? 3e38f * (rng() % 2 ? 1.0f : -1.0f) : 1e18f * normal(rng);
  };
  sets.push_back(with_queries("huge", vectors(kRows, huge), huge));
  // One element dominates each vector: its code leaves the others as residual.
  const auto spiky = [&](size_t v, size_t i) {
    return i == v % kDim ? 1e6f : normal(rng);
  };
  sets.push_back(with_queries("spiky", vectors(kRows, spiky), spiky));
  // Residuals that point along the queries, which are coded exactly (whole
  // numbers up to 127): the bound's residual term is then nearly tight. Each
  // row is a spike, which its code takes, plus a small multiple of w, which
  // its code leaves as residual; rows come in pairs of opposite sign, so the
  // centre is zero.
  const auto w = [](size_t i) { return i == 0 ? 127.0f : float(1 + i % 5); };
  const auto aligned_row = [&](size_t v, size_t i) {
    const float spike = i == 1 + v / 2 % (kDim - 1) ? 500.0f : 0.0f;
    return (v % 2 == 0 ? 1.0f : -1.0f) * (spike + 0.01f * w(i));
  };
  sets.push_back(with_queries("aligned", vectors(kRows, aligned_row),
                              [&](size_t, size_t i) { return w(i); }));
  // Zero rows among ordinary ones.
  const auto some_zero = [&](size_t v, size_t) { return v % 3 == 0 ? 0.0f : normal(rng); };
  sets.push_back(with_queries("zeros", vectors(kRows, some_zero), gauss));
  return sets;
}

// Rows as an exact index holds them: with their norms under cosine.
struct Rows {
  Rows(Metric metric, const std::vector<float>& data, size_t count, size_t dim)
      : ids(count), norms(count) {
    for (size_t i = 0; i < count; ++i) ids[i] = (count - i) * 7;  // id order is not slot order
    cosine_norms(data.data(), count, dim, norms.data());
    exact = {metric, data.data(), norms.data(), ids.data(), count, dim};
  }

  std::vector<uint64_t> ids;
  std::vector<float> norms;
  ExactRows exact;
};

// Every row coded as one block.
CodedRows coded(const ExactRows& rows, const CodeFilterKernels& filter) {
  CodedRows codes(rows, filter, rows.count);
  BatchStop stop(nullptr);
  EXPECT_TRUE(codes.code(rows, 0, rows.count, 2, stop).ok());
  return codes;
}

using Case = testing::FilterCase;

class CodeFilterTest : public ::testing::TestWithParam<Case> {};

// With the threshold set to a row's own distance, the bound may not rule the
// row out: for every pair of every data set, bound <= distance.
TEST_P(CodeFilterTest, BoundNeverExceedsTheKernelDistance) {
  const auto [filter, metric] = GetParam();
  const DistanceFn distance = kernels().for_metric(metric).one;
  const CodeFilterFn rule_out = filter->for_metric(metric);
  const CodeSlack slack = code_slack(kDim);
  for (const Data& data : data_sets()) {
    SCOPED_TRACE(data.name);
    const CodedRows codes = coded(Rows(metric, data.rows, kRows, kDim).exact, *filter);
    const CodedQueries queries(codes.coder(), *filter, metric, data.queries.data(), kQueries, kDim);
    for (size_t g = 0; g < codes.groups(); ++g) {
      for (size_t t = 0; t < kCodeGroupRows && g * kCodeGroupRows + t < kRows; ++t) {
        const size_t slot = g * kCodeGroupRows + t;
        std::vector<float> own(kQueries);
        for (size_t q = 0; q < kQueries; ++q) {
          own[q] = distance(data.queries.data() + q * kDim, data.rows.data() + slot * kDim, kDim);
        }
        std::vector<uint32_t> masks(kQueries);
        rule_out(queries.data(), kQueries, codes.group(g), codes.dim4(), slack, own.data(),
                 masks.data());
        for (size_t q = 0; q < kQueries; ++q) {
          ASSERT_TRUE(masks[q] >> t & 1) << "query " << q << " row " << slot << " at " << own[q];
        }
      }
    }
  }
}

// The filtered scan's selections end exactly as the exact scan's.
TEST_P(CodeFilterTest, FilteredScanGivesTheExactAnswer) {
  const auto [filter, metric] = GetParam();
  for (const Data& data : data_sets()) {
    const Rows held(metric, data.rows, kRows, kDim);
    const ExactRows& rows = held.exact;
    const CodedRows codes = coded(rows, *filter);
    for (size_t k : {size_t{1}, size_t{10}, kRows + 3}) {
      SCOPED_TRACE(data.name + " k=" + std::to_string(k));
      std::vector<TopK> exact(kQueries, TopK(k)), filtered(kQueries, TopK(k));
      exact_scan_queries(rows, data.queries.data(), kQueries, nullptr, exact);
      const CodedQueries queries(codes.coder(), *filter, metric, data.queries.data(), kQueries, kDim);
      coded_scan_queries(rows, codes, *filter, data.queries.data(), queries.data(), kQueries,
                         filtered);
      for (size_t q = 0; q < kQueries; ++q) {
        ASSERT_EQ(testing::hits(std::move(filtered[q]).take_sorted()),
                  testing::hits(std::move(exact[q]).take_sorted()))
            << "query " << q;
      }
    }
  }
}

// On ordinary data a query's tenth nearest distance rules out nearly every
// row: the filter is worth its codes.
TEST_P(CodeFilterTest, RulesOutMostRowsOfOrdinaryData) {
  const auto [filter, metric] = GetParam();
  constexpr size_t kMany = 4096, kDimHere = 64;
  std::mt19937 rng(4);
  const std::vector<float> data = testing::gaussian(rng, kMany * kDimHere);
  const std::vector<float> query_data = testing::gaussian(rng, kQueries * kDimHere);
  const CodedRows codes = coded(Rows(metric, data, kMany, kDimHere).exact, *filter);
  const CodedQueries queries(codes.coder(), *filter, metric, query_data.data(), kQueries, kDimHere);
  const DistanceFn distance = kernels().for_metric(metric).one;
  std::vector<float> tenth(kQueries);
  for (size_t q = 0; q < kQueries; ++q) {
    std::vector<float> all(kMany);
    for (size_t r = 0; r < kMany; ++r) {
      all[r] = distance(query_data.data() + q * kDimHere, data.data() + r * kDimHere, kDimHere);
    }
    std::nth_element(all.begin(), all.begin() + 9, all.end());
    tenth[q] = all[9];
  }
  size_t passed = 0;
  std::vector<uint32_t> masks(kQueries);
  for (size_t g = 0; g < codes.groups(); ++g) {
    filter->for_metric(metric)(queries.data(), kQueries, codes.group(g), codes.dim4(),
                               code_slack(kDimHere), tenth.data(), masks.data());
    for (uint32_t mask : masks) passed += std::popcount(mask);
  }
  // At least the ten nearest pass; a sound, useful bound lets few others by.
  EXPECT_GE(passed, 10 * kQueries);
  EXPECT_LT(passed, kMany * kQueries / 20);
}

// A batch cut into blocks of rows and passes of queries, on any number of
// threads, with or without a filter, answers every query as a single exact
// scan does.
TEST_P(CodeFilterTest, BlocksAndPassesGiveTheExactAnswers) {
  const auto [kernels, metric] = GetParam();
  const Data data = data_sets().front();
  const Rows held(metric, data.rows, kRows, kDim);
  // Every third row, an absent id and a repeat.
  std::vector<uint64_t> allowed{1};
  for (size_t i = 0; i < kRows; i += 3) allowed.push_back(held.ids[i]);
  allowed.push_back(held.ids[0]);
  const SlotFilter every_third(allowed, kRows, [&](uint64_t id) {
    const auto at = std::find(held.ids.begin(), held.ids.end(), id);
    return at == held.ids.end() ? IdMap::kAbsent : uint64_t(at - held.ids.begin());
  });
  for (const SlotFilter* filter : {static_cast<const SlotFilter*>(nullptr), &every_third}) {
    constexpr uint64_t k = 5;
    std::vector<std::vector<SearchResult>> expected;
    for (size_t q = 0; q < kQueries; ++q) {
      const std::span<const float> query(data.queries.data() + q * kDim, kDim);
      expected.push_back(filter == nullptr
                             ? exact_scan(metric, query, data.rows.data(), held.norms.data(),
                                          held.ids.data(), kRows, k)
                             : exact_search_filtered(held.exact, query, k, *filter));
    }
    for (size_t threads : {1, 3}) {
      SCOPED_TRACE(::testing::Message() << "filtered " << (filter != nullptr) << " threads "
                                        << threads);
      std::vector<uint64_t> ids(kQueries * k);
      std::vector<float> distances(kQueries * k);
      const BatchOutput out{ids.data(), distances.data(), k};
      const CodedBatchShape shape{2 * kCodeGroupRows, 5};  // blocks of 64 rows; 3 passes
      ASSERT_TRUE(coded_search_batch(held.exact, *kernels, data.queries, kQueries, filter,
                                     threads, nullptr, out, shape)
                      .ok());
      for (size_t q = 0; q < kQueries; ++q) {
        for (size_t i = 0; i < k; ++i) {
          ASSERT_EQ(ids[q * k + i], expected[q][i].id) << "query " << q << " rank " << i;
          ASSERT_EQ(std::bit_cast<uint32_t>(distances[q * k + i]),
                    std::bit_cast<uint32_t>(expected[q][i].distance));
        }
      }
    }
  }
}

// Codes an index keeps through appends in pieces and removals (the last
// row moved into the hole) answer single queries and batches, filtered or
// not, on any number of threads, exactly as the exact scan does.
TEST_P(CodeFilterTest, StoredCodesGiveTheExactAnswers) {
  const auto [filter, metric] = GetParam();
  for (const Data& data : data_sets()) {
    SCOPED_TRACE(data.name);
    // The first rows in three pieces, then three removals, then the rest.
    const size_t before = kRows - 40;
    std::vector<float> table(data.rows.begin(), data.rows.begin() + before * kDim);
    std::vector<float> norms(before);
    cosine_norms(table.data(), before, kDim, norms.data());
    StoredCodes codes(*filter, metric, kDim);
    codes.recentre(table.data(), before);
    for (size_t begin : {size_t{0}, size_t{1}, size_t{100}}) {
      const size_t end = begin == 0 ? 1 : begin == 1 ? 100 : before;
      codes.reserve(end - begin);
      codes.append(table.data() + begin * kDim, norms.data() + begin, end - begin);
    }
    std::vector<uint64_t> ids(before);
    for (size_t i = 0; i < before; ++i) ids[i] = (before - i) * 7;
    for (size_t hole : {size_t{5}, size_t{300}, before - 3}) {
      const size_t last = ids.size() - 1;
      std::copy_n(table.begin() + last * kDim, kDim, table.begin() + hole * kDim);
      ids[hole] = ids[last];
      norms[hole] = norms[last];
      codes.move(last, hole);
      table.resize(last * kDim);
      ids.pop_back();
      norms.pop_back();
      codes.truncate(last);
    }
    const size_t kept = ids.size();
    table.insert(table.end(), data.rows.begin() + before * kDim, data.rows.end());
    for (size_t i = before; i < kRows; ++i) ids.push_back(i * 7 + 1);
    norms.resize(ids.size());
    cosine_norms(table.data() + kept * kDim, ids.size() - kept, kDim, norms.data() + kept);
    codes.reserve(ids.size() - kept);
    codes.append(table.data() + kept * kDim, norms.data() + kept, ids.size() - kept);
    ASSERT_EQ(codes.count(), ids.size());

    ExactRows rows{metric, table.data(), norms.data(), ids.data(), ids.size(), kDim};
    std::vector<uint64_t> allowed;
    for (size_t i = 0; i < ids.size(); i += 3) allowed.push_back(ids[i]);
    const SlotFilter every_third(allowed, ids.size(), [&](uint64_t id) {
      const auto at = std::find(ids.begin(), ids.end(), id);
      return at == ids.end() ? IdMap::kAbsent : uint64_t(at - ids.begin());
    });
    for (const SlotFilter* allow : {static_cast<const SlotFilter*>(nullptr), &every_third}) {
      for (uint64_t k : {uint64_t{1}, uint64_t{10}}) {
        SCOPED_TRACE(::testing::Message() << "filtered " << (allow != nullptr) << " k " << k);
        std::vector<std::vector<SearchResult>> expected, single;
        for (size_t q = 0; q < kQueries; ++q) {
          const std::span<const float> query(data.queries.data() + q * kDim, kDim);
          rows.codes = nullptr;
          expected.push_back(allow == nullptr ? exact_search(rows, query, k)
                                              : exact_search_filtered(rows, query, k, *allow));
          rows.codes = &codes;
          single.push_back(stored_search(rows, query, k, allow));
          ASSERT_EQ(testing::hits(single.back()), testing::hits(expected.back())) << "query " << q;
        }
        for (size_t threads : {1, 3}) {
          std::vector<uint64_t> out_ids(kQueries * k);
          std::vector<float> out_distances(kQueries * k);
          const BatchOutput out{out_ids.data(), out_distances.data(), k};
          ASSERT_TRUE(stored_search_batch(rows, data.queries, kQueries, allow, threads, nullptr,
                                          out)
                          .ok());
          for (size_t q = 0; q < kQueries; ++q) {
            for (size_t i = 0; i < k; ++i) {
              ASSERT_EQ(out_ids[q * k + i], expected[q][i].id) << "query " << q << " rank " << i;
              ASSERT_EQ(std::bit_cast<uint32_t>(out_distances[q * k + i]),
                        std::bit_cast<uint32_t>(expected[q][i].distance));
            }
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, CodeFilterTest, ::testing::ValuesIn(testing::filter_cases()),
                         testing::filter_case_name);

}  // namespace
}  // namespace zudarav
