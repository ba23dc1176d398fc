// Batch searches of the three indexes: every row is the single search's
// answer, whatever the thread count and filter; rows see one index state.
#include <atomic>
#include <bit>
#include <cmath>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "approx/approx_index.h"
#include "batch/batch_search.h"
#include "disk/disk_index.h"
#include "disk/disk_index_builder.h"
#include "flat/flat_index.h"
#include "search_hits.h"
#include "temp_dir.h"
#include "gaussian.h"

namespace zudarav {
namespace {

using testing::TempDir;

constexpr size_t kDim = 37;    // whole 16-blocks, a four-lane step and a tail
constexpr size_t kRows = 600;  // several tiles, not a multiple of any
constexpr uint64_t kEf = 40;

using testing::gaussian;

// Row i's id: descending, so id order differs from slot order.
uint64_t id_of(size_t row) { return (kRows - row) * 3; }

// Rows with repeats (every tenth repeats an earlier row), so ties are broken
// by id.
std::vector<std::vector<float>> make_rows() {
  std::mt19937 rng(5);
  std::vector<std::vector<float>> rows;
  for (size_t i = 0; i < kRows; ++i) rows.push_back(i % 10 == 9 ? rows[i / 2] : gaussian(rng, kDim));
  return rows;
}

// Stored rows (exact ties), the zero vector and fresh vectors, back to back.
std::vector<float> make_queries(const std::vector<std::vector<float>>& rows, size_t n) {
  std::mt19937 rng(6);
  std::vector<float> queries;
  for (size_t q = 0; q < n; ++q) {
    const std::vector<float> v =
        q % 5 == 0 ? rows[q * 7 % kRows] : q % 5 == 1 ? std::vector<float>(kDim, 0.0f) : gaussian(rng, kDim);
    queries.insert(queries.end(), v.begin(), v.end());
  }
  return queries;
}

// One index of each kind over the same rows and ids, searched through one
// interface: single(query, k, allowed) and batch(queries, n, options, out).
struct Indexes {
  explicit Indexes(Metric metric) : metric(metric) {
    rows = make_rows();
    flat = std::make_unique<FlatIndex>(std::move(FlatIndex::create(kDim, metric)).value());
    approx = std::make_unique<ApproxIndex>(
        std::move(ApproxIndexBuilder{.dim = kDim, .capacity = kRows, .m = 8, .ef_construction = 40,
                                     .seed = 3, .metric = metric}
                      .build())
            .value());
    DiskIndexBuilder builder = std::move(DiskIndexBuilder::create(kDim, metric)).value();
    for (size_t i = 0; i < kRows; ++i) {
      EXPECT_TRUE(flat->add(id_of(i), rows[i]).ok());
      EXPECT_TRUE(approx->add(id_of(i), rows[i]).ok());
      EXPECT_TRUE(builder.add(id_of(i), rows[i]).ok());
    }
    EXPECT_TRUE(builder.save(dir / "rows").ok());
    disk = std::make_unique<DiskIndex>(std::move(DiskIndex::open(dir / "rows")).value());
  }

  Metric metric;
  TempDir dir;
  std::vector<std::vector<float>> rows;
  std::unique_ptr<FlatIndex> flat;
  std::unique_ptr<ApproxIndex> approx;
  std::unique_ptr<DiskIndex> disk;
};

enum class Kind { Flat, Disk, Approx };
constexpr Kind kKinds[] = {Kind::Flat, Kind::Disk, Kind::Approx};

const char* name(Kind kind) {
  return kind == Kind::Flat ? "flat" : kind == Kind::Disk ? "disk" : "approx";
}

Result<std::vector<SearchResult>> single(const Indexes& x, Kind kind, std::span<const float> query,
                                         uint64_t k,
                                         std::optional<std::span<const uint64_t>> allowed) {
  switch (kind) {
    case Kind::Flat:
      return allowed ? x.flat->search_filtered(query, k, *allowed) : x.flat->search(query, k);
    case Kind::Disk:
      return allowed ? x.disk->search_filtered(query, k, *allowed) : x.disk->search(query, k);
    case Kind::Approx:
      return allowed ? x.approx->search_filtered(query, k, kEf, *allowed)
                     : x.approx->search_with(query, k, kEf);
  }
  return LumraError::zero_k();
}

struct Answer {
  Status status;
  std::vector<uint64_t> ids;
  std::vector<float> distances;
};

Answer batch(const Indexes& x, Kind kind, const std::vector<float>& queries, size_t n, uint64_t k,
             BatchOptions options) {
  options.ef_search = kEf;
  Answer a{{}, std::vector<uint64_t>(n * k), std::vector<float>(n * k)};
  const BatchOutput out{a.ids.data(), a.distances.data(), k};
  switch (kind) {
    case Kind::Flat: a.status = x.flat->search_batch(queries, n, options, out); break;
    case Kind::Disk: a.status = x.disk->search_batch(queries, n, options, out); break;
    case Kind::Approx: a.status = x.approx->search_batch(queries, n, options, out); break;
  }
  return a;
}

// Row `row` of a holds exactly `expected`, then padding.
void expect_row(const Answer& a, size_t row, uint64_t k, const std::vector<SearchResult>& expected) {
  ASSERT_LE(expected.size(), k);
  for (size_t i = 0; i < k; ++i) {
    const uint64_t id = a.ids[row * k + i];
    const float distance = a.distances[row * k + i];
    if (i < expected.size()) {
      ASSERT_EQ(id, expected[i].id) << "row " << row << " rank " << i;
      ASSERT_EQ(std::bit_cast<uint32_t>(distance), std::bit_cast<uint32_t>(expected[i].distance))
          << "row " << row << " rank " << i;
    } else {
      ASSERT_EQ(id, BatchOutput::kPadId) << "row " << row << " rank " << i;
      ASSERT_EQ(distance, INFINITY) << "row " << row << " rank " << i;
    }
  }
}

BatchOptions options(size_t threads, std::optional<std::span<const uint64_t>> allowed = {}) {
  BatchOptions o;
  o.threads = threads;
  o.allowed = allowed;
  return o;
}

// Every third id (the graph scores these 200), or every id but every third
// (it walks for these 400), with ids no index holds and a repeat.
std::vector<uint64_t> some_allowed(bool most = false) {
  std::vector<uint64_t> allowed;
  for (size_t i = 0; i < kRows; ++i) {
    if ((i % 3 == 0) != most) allowed.push_back(id_of(i));
  }
  for (uint64_t absent : {uint64_t{1}, uint64_t{2}, ~uint64_t{0}}) allowed.push_back(absent);
  allowed.push_back(allowed.front());
  return allowed;
}

class BatchSearch : public ::testing::TestWithParam<Metric> {};

TEST_P(BatchSearch, RowsEqualSingleSearchesForAnyThreadCountAndFilter) {
  const Indexes x(GetParam());
  constexpr size_t kQueries = 150;  // several chunks of every index
  const std::vector<float> queries = make_queries(x.rows, kQueries);
  const std::vector<uint64_t> few = some_allowed(), most = some_allowed(true);
  for (Kind kind : kKinds) {
    for (int filtered : {0, 1, 2}) {
      std::optional<std::span<const uint64_t>> filter;
      if (filtered > 0) filter = filtered == 1 ? few : most;
      for (uint64_t k : {uint64_t{1}, uint64_t{10}, uint64_t{kRows + 7}}) {
        std::vector<std::vector<SearchResult>> expected;
        for (size_t q = 0; q < kQueries; ++q) {
          expected.push_back(single(x, kind, {queries.data() + q * kDim, kDim}, k, filter).value());
        }
        for (size_t threads : {1, 2, 3}) {
          SCOPED_TRACE(::testing::Message() << name(kind) << " filtered=" << filtered << " k=" << k
                                            << " threads=" << threads);
          const Answer a = batch(x, kind, queries, kQueries, k, options(threads, filter));
          ASSERT_TRUE(a.status.ok());
          for (size_t q = 0; q < kQueries; ++q) expect_row(a, q, k, expected[q]);
        }
      }
    }
  }
}

// Each query's own allow-list less the excluded ids, or the excluded ids
// alone: every row equals the single search with that filter, no row holds
// an excluded id, and an exact index answers as an index of just the rows
// the filter lets through.
TEST_P(BatchSearch, PerQueryListsAndExclusions) {
  const Indexes x(GetParam());
  constexpr size_t kQueries = 40;
  constexpr uint64_t k = 10;
  const std::vector<float> queries = make_queries(x.rows, kQueries);
  const std::vector<uint64_t> few = some_allowed(), most = some_allowed(true);
  const std::vector<uint64_t> absent_only = {1, 2, ~uint64_t{0}};
  std::vector<std::span<const uint64_t>> lists;
  for (size_t q = 0; q < kQueries; ++q) {
    const std::vector<uint64_t>* pick[] = {&few, &most, &absent_only};
    lists.push_back(q % 4 == 3 ? std::span<const uint64_t>() : std::span(*pick[q % 4 % 3]));
  }
  std::vector<uint64_t> excluded = {~uint64_t{0}};
  for (size_t i = 0; i < kRows; i += 7) excluded.push_back(id_of(i));
  const std::set<uint64_t> never(excluded.begin(), excluded.end());
  FlatIndex kept = std::move(FlatIndex::create(kDim, GetParam())).value();
  for (size_t i = 0; i < kRows; ++i) {
    if (i % 7 != 0) ASSERT_TRUE(kept.add(id_of(i), x.rows[i]).ok());
  }
  for (bool per_query : {true, false}) {
    for (Kind kind : kKinds) {
      std::vector<std::vector<SearchResult>> expected;
      for (size_t q = 0; q < kQueries; ++q) {
        const std::span<const float> query(queries.data() + q * kDim, kDim);
        const IdFilter filter(per_query ? std::optional(lists[q]) : std::nullopt, excluded);
        expected.push_back(kind == Kind::Approx
                               ? x.approx->search_filtered(query, k, kEf, filter).value()
                           : kind == Kind::Flat ? x.flat->search_filtered(query, k, filter).value()
                                                : x.disk->search_filtered(query, k, filter).value());
        for (const SearchResult& r : expected.back()) ASSERT_EQ(never.count(r.id), 0u);
        if (!per_query && kind != Kind::Approx) {
          ASSERT_EQ(testing::hits(expected.back()), testing::hits(kept.search(query, k).value()));
        }
      }
      for (size_t threads : {1, 3}) {
        SCOPED_TRACE(::testing::Message() << name(kind) << " per_query=" << per_query
                                          << " threads=" << threads);
        BatchOptions o = options(threads);
        if (per_query) o.per_query = lists;
        o.excluded = excluded;
        const Answer a = batch(x, kind, queries, kQueries, k, o);
        ASSERT_TRUE(a.status.ok());
        for (size_t q = 0; q < kQueries; ++q) expect_row(a, q, k, expected[q]);
      }
    }
  }
}

// A filtered exact search is the search of an index holding only the allowed
// rows.
TEST_P(BatchSearch, FilteredExactSearchEqualsAnIndexOfTheAllowedRows) {
  const Indexes x(GetParam());
  const std::vector<uint64_t> allowed = some_allowed();
  FlatIndex only = std::move(FlatIndex::create(kDim, GetParam())).value();
  for (size_t i = 0; i < kRows; i += 3) ASSERT_TRUE(only.add(id_of(i), x.rows[i]).ok());
  const std::vector<float> queries = make_queries(x.rows, 20);
  for (size_t q = 0; q < 20; ++q) {
    const std::span<const float> query(queries.data() + q * kDim, kDim);
    const auto expected = only.search(query, 10).value();
    for (Kind kind : {Kind::Flat, Kind::Disk}) {
      const auto got = single(x, kind, query, 10, allowed).value();
      ASSERT_EQ(got.size(), expected.size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].id, expected[i].id) << name(kind) << " query " << q;
        EXPECT_EQ(std::bit_cast<uint32_t>(got[i].distance), std::bit_cast<uint32_t>(expected[i].distance));
      }
    }
  }
}

// A filter allowing few of the graph's slots is answered exactly (the true k
// nearest allowed); a broad one by the walk, returning only allowed, live ids
// with high recall (queries in general position: the zero vector ties every
// row under cosine and dot, and a walk returns any of the ties).
TEST_P(BatchSearch, FilteredGraphSearch) {
  Indexes x(GetParam());
  ASSERT_TRUE(x.approx->remove(id_of(0)).ok());
  ASSERT_TRUE(x.flat->remove(id_of(0)).ok());
  std::mt19937 rng(7);
  const std::vector<float> queries = gaussian(rng, 40 * kDim);
  for (const bool broad : {false, true}) {  // 6 of 600 allowed, then 400
    std::vector<uint64_t> allowed;
    for (size_t i = 0; i < kRows; ++i) {
      if (broad ? i % 3 != 1 : i % 100 == 0) allowed.push_back(id_of(i));  // id_of(0) is removed
    }
    size_t found = 0, wanted = 0;
    for (size_t q = 0; q < 40; ++q) {
      const std::span<const float> query(queries.data() + q * kDim, kDim);
      const auto exact = x.flat->search_filtered(query, 10, allowed).value();
      const auto got = x.approx->search_filtered(query, 10, kEf, allowed).value();
      for (const SearchResult& r : got) {
        EXPECT_TRUE(std::find(allowed.begin(), allowed.end(), r.id) != allowed.end());
        EXPECT_NE(r.id, id_of(0));
      }
      if (!broad) {
        ASSERT_EQ(got.size(), exact.size());
        for (size_t i = 0; i < got.size(); ++i) {
          EXPECT_EQ(got[i].id, exact[i].id);
          EXPECT_EQ(std::bit_cast<uint32_t>(got[i].distance), std::bit_cast<uint32_t>(exact[i].distance));
        }
      }
      for (const SearchResult& e : exact) {
        ++wanted;
        for (const SearchResult& r : got) found += r.id == e.id;
      }
    }
    EXPECT_GE(static_cast<double>(found) / static_cast<double>(wanted), 0.95) << "broad " << broad;
  }
}

// An allow-list far from the query, too long to be scored outright: the walk
// spends its budget among the filtered-out rows near the query and gives
// way to scoring the allowed rows, so the answer is the exact one.
TEST(FilteredGraphSearch, AllowListsFarFromTheQueryAreAnsweredExactly) {
  constexpr size_t kNear = 1700, kFar = 300, kDimHere = 8;
  std::mt19937 rng(11);
  std::normal_distribution<float> normal;
  FlatIndex flat = std::move(FlatIndex::create(kDimHere, Metric::L2)).value();
  ApproxIndex graph = std::move(ApproxIndexBuilder{.dim = kDimHere, .capacity = kNear + kFar,
                                                   .m = 8, .ef_construction = 40, .seed = 5,
                                                   .metric = Metric::L2}
                                    .build())
                          .value();
  std::vector<uint64_t> far_ids;
  for (uint64_t id = 0; id < kNear + kFar; ++id) {
    std::vector<float> row(kDimHere);
    for (float& v : row) v = normal(rng) + (id < kNear ? 0.0f : 100.0f);
    if (id >= kNear) far_ids.push_back(id);
    ASSERT_TRUE(flat.add(id, row).ok());
    ASSERT_TRUE(graph.add(id, row).ok());
  }
  for (int q = 0; q < 20; ++q) {
    std::vector<float> query(kDimHere);
    for (float& v : query) v = normal(rng);
    const auto exact = flat.search_filtered(query, 10, far_ids).value();
    const auto got = graph.search_filtered(query, 10, std::nullopt, far_ids).value();
    ASSERT_EQ(testing::hits(got), testing::hits(exact)) << "query " << q;
  }
}

INSTANTIATE_TEST_SUITE_P(Metrics, BatchSearch,
                         ::testing::Values(Metric::L2, Metric::Cosine, Metric::Dot),
                         [](const auto& info) {
                           return info.param == Metric::L2     ? "L2"
                                  : info.param == Metric::Cosine ? "Cosine"
                                                                 : "Dot";
                         });

// The single search's checks, in its order, for the whole batch: one bad
// query refuses the call before any row is written.
TEST(BatchSearchChecks, RefuseTheWholeBatchInTheSingleSearchOrder) {
  const Indexes x(Metric::L2);
  std::vector<float> queries = make_queries(x.rows, 3);
  for (Kind kind : kKinds) {
    SCOPED_TRACE(name(kind));
    const std::vector<float> short_by_one(queries.begin(), queries.end() - 1);
    EXPECT_EQ(batch(x, kind, short_by_one, 3, 0, {}).status.error().display(),
              "dimension mismatch: expected 37, got 36");
    std::vector<float> with_nan = queries;
    with_nan[2 * kDim + 5] = NAN;
    const Answer refused = batch(x, kind, with_nan, 3, 0, {});
    EXPECT_EQ(refused.status.error().display(), "query must contain only finite values");
    EXPECT_EQ(batch(x, kind, queries, 3, 0, {}).status.error().display(), "k must be > 0");
    Answer untouched{{}, std::vector<uint64_t>(3 * 2, 7), std::vector<float>(3 * 2, 7.0f)};
    with_nan[5] = INFINITY;
    const BatchOutput out{untouched.ids.data(), untouched.distances.data(), 2};
    const Status status = kind == Kind::Flat   ? x.flat->search_batch(with_nan, 3, {}, out)
                          : kind == Kind::Disk ? x.disk->search_batch(with_nan, 3, {}, out)
                                               : x.approx->search_batch(with_nan, 3, {}, out);
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(untouched.ids, std::vector<uint64_t>(6, 7));
    EXPECT_TRUE(batch(x, kind, {}, 0, 5, {}).status.ok());
  }
}

TEST(BatchSearchChecks, EmptyIndexesAndEmptyFiltersGivePaddedRows) {
  TempDir dir;
  ASSERT_TRUE(DiskIndexBuilder::create(4, Metric::L2).value().save(dir / "empty").ok());
  const DiskIndex disk = std::move(DiskIndex::open(dir / "empty")).value();
  const FlatIndex flat = std::move(FlatIndex::create(4, Metric::L2)).value();
  const ApproxIndex approx =
      std::move(ApproxIndexBuilder{.dim = 4, .capacity = 10, .m = 4, .ef_construction = 8,
                                   .seed = 1, .metric = Metric::L2}
                    .build())
          .value();
  const std::vector<float> queries = {1, 2, 3, 4, 0, 0, 0, 0};
  const std::vector<uint64_t> none;
  for (std::optional<std::span<const uint64_t>> allowed :
       {std::optional<std::span<const uint64_t>>{}, std::optional<std::span<const uint64_t>>{none}}) {
    std::vector<uint64_t> ids(6, 0);
    std::vector<float> distances(6, 0.0f);
    const BatchOutput out{ids.data(), distances.data(), 3};
    for (const Status& status : {flat.search_batch(queries, 2, options(1, allowed), out),
                                 disk.search_batch(queries, 2, options(1, allowed), out),
                                 approx.search_batch(queries, 2, options(1, allowed), out)}) {
      ASSERT_TRUE(status.ok());
      EXPECT_EQ(ids, std::vector<uint64_t>(6, BatchOutput::kPadId));
      EXPECT_EQ(distances, std::vector<float>(6, INFINITY));
    }
  }
  const Indexes x(Metric::Dot);
  const std::vector<float> query = make_queries(x.rows, 1);
  for (Kind kind : kKinds) EXPECT_TRUE(single(x, kind, query, 5, none).value().empty()) << name(kind);
}

// A batch holds the lock shared throughout: rows of one batch all see the
// same state, so a batch of one query repeated gives identical rows while
// another thread adds and removes vectors near that query.
TEST(BatchSearchChecks, EveryRowSeesTheSameIndexState) {
  Indexes x(Metric::L2);
  constexpr size_t kRepeats = 64;
  std::vector<float> queries;
  for (size_t q = 0; q < kRepeats; ++q) queries.insert(queries.end(), x.rows[3].begin(), x.rows[3].end());
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::mt19937 rng(9);
    for (uint64_t round = 0; !stop.load(); ++round) {
      std::vector<float> near = x.rows[3];
      near[0] += 1e-3f * static_cast<float>(round % 7 + 1);
      const uint64_t id = 1'000'000 + round;
      ASSERT_TRUE(x.flat->add(id, near).ok());
      ASSERT_TRUE(x.approx->add(id, near).ok());
      if (round % 2 == 1) {
        ASSERT_TRUE(x.flat->remove(id - 1).ok());
        ASSERT_TRUE(x.approx->remove(id - 1).ok());
      }
    }
  });
  for (int round = 0; round < 30; ++round) {
    for (Kind kind : {Kind::Flat, Kind::Approx}) {
      const Answer a = batch(x, kind, queries, kRepeats, 5, options(2));
      ASSERT_TRUE(a.status.ok());
      for (size_t q = 1; q < kRepeats; ++q) {
        for (size_t i = 0; i < 5; ++i) {
          ASSERT_EQ(a.ids[q * 5 + i], a.ids[i]) << name(kind) << " row " << q;
          ASSERT_EQ(std::bit_cast<uint32_t>(a.distances[q * 5 + i]), std::bit_cast<uint32_t>(a.distances[i]));
        }
      }
    }
  }
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace zudarav
