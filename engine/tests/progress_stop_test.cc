// Long writes that report progress, and what stopping them leaves: the
// index exactly as before the call (its file bytes and level generator
// included), whether the sink says stop or throws, at any point.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "approx/approx_index.h"
#include "disk/disk_index.h"
#include "flat/flat_index.h"
#include "gaussian.h"
#include "base/progress.h"
#include "base/rw_lock.h"
#include "search_hits.h"
#include "temp_dir.h"

namespace zudarav {
namespace {

// Every vector in these tests has kDim floats; kBase vectors go in before the batch under test,
// and kBatch vectors make up that batch.
constexpr uint64_t kDim = 8;
constexpr uint64_t kBase = 300;
constexpr uint64_t kBatch = 150;

// Reports after every unit; at report number stop_at (from 1) it says stop,
// or throws std::bad_alloc when throws is set.
struct StopAt final : ProgressSink {
  // The 1-based report number at which report stops or throws; ~uint64_t{0} is never reached, so
  // such a sink always lets the call finish.
  uint64_t stop_at;
  bool throws = false;
  // Each (done, total) pair received, the stopping one included, so the tests can check that no
  // report came after the stop by comparing its size with stop_at.
  std::vector<std::pair<uint64_t, uint64_t>> seen;

  explicit StopAt(uint64_t at, bool throwing = false) : stop_at(at), throws(throwing) {}
  bool report(uint64_t done, uint64_t total) override {
    seen.emplace_back(done, total);
    // The pair is pushed before this test, so stop_at = 1 already stops on the first report:
    // seen.size() is then 1, which is not below 1.
    if (seen.size() < stop_at) return true;
    if (throws) throw std::bad_alloc();
    return false;
  }
  // A zero interval, so reports are expected at each unit and not spaced out by time, which the
  // exact report counts below depend on.
  std::chrono::nanoseconds interval() const override { return std::chrono::nanoseconds(0); }
};

// The same seed always gives the same n vectors, so a reference index and a trial index can be fed
// identical data.
std::vector<float> gaussian(uint64_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  return testing::gaussian(rng, n * kDim);
}

// Ids step by 3 from first, e.g. id_range(1, 3) is {1, 4, 7}; the base ids end at 1 + 299 * 3 =
// 898, so batches starting at 100000 never collide with them.
std::vector<uint64_t> id_range(uint64_t first, uint64_t n) {
  std::vector<uint64_t> ids(n);
  for (uint64_t i = 0; i < n; ++i) ids[i] = first + i * 3;
  return ids;
}

BulkVector<float> bulk(const std::vector<float>& v) { return BulkVector<float>(v.begin(), v.end()); }

template <class Index>
std::vector<std::byte> bytes_of(const Index& index) {
  // The first call, given an empty buffer, supplies the byte count used to size the vector; the
  // second call fills it.
  std::vector<std::byte> out(index.write_into({}));
  index.write_into(out);
  return out;
}

// The fixed seed makes two graphs built here and fed the same data end up with equal snapshots,
// which the comparison against the reference relies on.
ApproxIndex graph(Prune prune) {
  // m = 4 keeps lists short, so the batch cuts many old lists back.
  return std::move(ApproxIndexBuilder{.dim = kDim, .capacity = 1000, .m = 4,
                                      .ef_construction = 16, .seed = 7,
                                      .metric = Metric::L2, .prune = prune}
                       .build())
      .value();
}

std::string error_text(const Status& status) { return status.error().display(); }

struct GraphCase {
  Prune prune;
  uint64_t base;                  // vectors in the index before the batch
  std::optional<size_t> threads;  // the parallel insertion, on that many threads
};

class StoppedGraphBatch : public ::testing::TestWithParam<GraphCase> {};

TEST_P(StoppedGraphBatch, LeavesTheIndexAsBeforeAndLaterInsertionsAsIfNeverCalled) {
  // The parameters: the pruning rule, the number of vectors already in the index, and the thread
  // count (none for serial insertion).
  const auto [prune, base, threads] = GetParam();
  const std::vector<float> old_vectors = gaussian(base, 1);
  const std::vector<float> new_vectors = gaussian(kBatch, 2);
  const std::vector<uint64_t> old_ids = id_range(1, base);
  const std::vector<uint64_t> new_ids = id_range(100000, kBatch);

  // What the index becomes when the batch is never stopped, and how many
  // reports it makes: one per insertion (per round when parallel), then the last.
  ApproxIndex reference = graph(prune);
  ASSERT_TRUE(reference.add_batch(old_ids, bulk(old_vectors)).ok());
  // Never stops, so this run yields the full report count that the stop points below are taken
  // from.
  StopAt never(~uint64_t{0});
  ASSERT_TRUE(reference.add_batch(new_ids, bulk(new_vectors), &never, threads).ok());
  const uint64_t reports = never.seen.size();
  ASSERT_EQ(never.seen.back(), std::make_pair(kBatch, kBatch));
  // Only a serial batch has a known count: kBatch = 150 insertions give 151 reports. A threaded
  // batch reports per round, so its count is just measured.
  if (!threads) {
    ASSERT_EQ(reports, kBatch + 1);
  }

  // Before the first insertion, after one, half-way, after the last one,
  // and at the final report (all done).
  for (const bool throws : {false, true}) {
    // For the serial case reports = 151, so this tries 1, 2, 75, 150 and 151; report n carries
    // done = n - 1.
    for (const uint64_t stop_at : {uint64_t{1}, uint64_t{2}, reports / 2, reports - 1, reports}) {
      SCOPED_TRACE("stop at report " + std::to_string(stop_at) + (throws ? ", throwing" : ""));
      ApproxIndex index = graph(prune);
      ASSERT_TRUE(index.add_batch(old_ids, bulk(old_vectors)).ok());
      // Captured before the call, to be compared after the stopped call.
      const GraphSnapshot before = index.snapshot();
      const std::vector<std::byte> file = bytes_of(index);

      StopAt sink(stop_at, throws);
      if (throws) {
        // The sink's std::bad_alloc must propagate out of add_batch; the status is discarded
        // because none is returned.
        EXPECT_THROW((void)index.add_batch(new_ids, bulk(new_vectors), &sink, threads),
                     std::bad_alloc);
      } else {
        EXPECT_EQ(error_text(index.add_batch(new_ids, bulk(new_vectors), &sink, threads)),
                  "add_batch: Interrupted system call (os error 4)");
      }
      // Exactly stop_at reports: once the sink says stop or throws, it is never called again.
      EXPECT_EQ(sink.seen.size(), stop_at);
      // The snapshot includes the level generator's state, so any draws the stopped call made must
      // have been undone too.
      EXPECT_TRUE(index.snapshot() == before);
      EXPECT_EQ(bytes_of(index), file);
      EXPECT_EQ(index.len(), base);

      // Running the whole batch afterwards must reproduce the reference graph, so the stopped call
      // left no trace in later insertions.
      ASSERT_TRUE(index.add_batch(new_ids, bulk(new_vectors), &never, threads).ok());
      EXPECT_TRUE(index.snapshot() == reference.snapshot());
    }
  }
}

// Base 0 checks stopping a batch into an empty index; the thread counts 2 and 3 cover parallel
// rounds with each pruning rule.
INSTANTIATE_TEST_SUITE_P(Cases, StoppedGraphBatch,
                         ::testing::Values(GraphCase{Prune::Nearest, kBase, std::nullopt},
                                           GraphCase{Prune::Diverse, kBase, std::nullopt},
                                           GraphCase{Prune::Nearest, 0, std::nullopt},
                                           GraphCase{Prune::Nearest, kBase, 2},
                                           GraphCase{Prune::Diverse, kBase, 3},
                                           GraphCase{Prune::Nearest, 0, 2}));

// Lets every report through, but says stop when asked between reports.
struct StopBetweenReports final : ProgressSink {
  // Counts keep_going calls, so the tests can show that stopping came from this check and not from
  // report.
  int asked = 0;
  bool report(uint64_t, uint64_t) override { return true; }
  bool keep_going() override {
    ++asked;
    return false;
  }
};

// A threaded build asks while it plans a round, which changes nothing yet.
TEST(StoppedGraphBatch, StopsWhilePlanningARound) {
  // Removing id 1 leaves a tombstone, so compact below has work to do.
  const auto with_base = [] {
    ApproxIndex index = graph(Prune::Nearest);
    EXPECT_TRUE(index.add_batch(id_range(1, kBase), bulk(gaussian(kBase, 12))).ok());
    EXPECT_TRUE(index.remove(1).ok());
    return index;
  };
  ApproxIndex index = with_base();
  const std::vector<std::byte> file = bytes_of(index);
  StopBetweenReports adding;
  // Every report says continue, yet the threaded add stops because keep_going returns false.
  EXPECT_EQ(error_text(index.add_batch(id_range(100000, kBatch), bulk(gaussian(kBatch, 13)),
                                       &adding, 2)),
            "add_batch: Interrupted system call (os error 4)");
  StopBetweenReports compacting;
  EXPECT_EQ(error_text(index.compact(compacting, 2)),
            "compact: Interrupted system call (os error 4)");
  EXPECT_GE(adding.asked, 1);
  EXPECT_GE(compacting.asked, 1);
  // Neither the stopped add nor the stopped compact changed the index's file bytes.
  EXPECT_EQ(bytes_of(index), file);
  // Without threads nothing is planned, so nothing asks.
  StopBetweenReports serial;
  // The same ids are accepted after the stopped add, and a serial call never calls keep_going.
  EXPECT_TRUE(index.add_batch(id_range(100000, kBatch), bulk(gaussian(kBatch, 13)), &serial).ok());
  EXPECT_EQ(serial.asked, 0);
}

TEST(GraphBatchProgress, ReportsEachInsertionThenTheFinalCount) {
  ApproxIndex index = graph(Prune::Nearest);
  StopAt sink(~uint64_t{0});
  ASSERT_TRUE(index.add_batch(id_range(1, kBatch), bulk(gaussian(kBatch, 3)), &sink).ok());
  ASSERT_EQ(sink.seen.size(), kBatch + 1);
  for (uint64_t i = 0; i <= kBatch; ++i) {
    // Report i is (i, kBatch): the first is (0, 150) before any insertion and the last is (150,
    // 150).
    EXPECT_EQ(sink.seen[i], std::make_pair(i, kBatch));
  }
}

TEST(StoppedCompact, LeavesTheGraphAsBefore) {
  const std::vector<uint64_t> ids = id_range(1, kBase);
  const auto with_removals = [&] {
    ApproxIndex index = graph(Prune::Diverse);
    EXPECT_TRUE(index.add_batch(ids, bulk(gaussian(kBase, 4))).ok());
    // Removes ids[0], ids[3], …, ids[297]: 100 removals, leaving 200 live vectors.
    for (uint64_t i = 0; i < kBase; i += 3) EXPECT_TRUE(index.remove(ids[i]).ok());
    return index;
  };
  for (const std::optional<size_t> threads : {std::optional<size_t>(), std::optional<size_t>(2)}) {
    SCOPED_TRACE(threads ? "parallel" : "one at a time");
    ApproxIndex compacted = with_removals();
    const uint64_t live = compacted.len();
    StopAt all(~uint64_t{0});
    ASSERT_TRUE(compacted.compact(all, threads).ok());
    // The last report counts live vectors, here (200, 200).
    EXPECT_EQ(all.seen.back(), std::make_pair(live, live));
    EXPECT_EQ(compacted.tombstones(), 0u);

    // One index is reused across every stop point: each stopped compaction must return it to
    // `before`, so repeated stops cannot accumulate changes.
    ApproxIndex index = with_removals();
    const GraphSnapshot before = index.snapshot();
    // The uninterrupted compaction of an identical graph with the same thread setting gives the
    // number of reports the stop points are drawn from.
    const uint64_t reports = all.seen.size();
    for (const uint64_t stop_at : {uint64_t{1}, reports / 2, reports}) {
      StopAt sink(stop_at);
      EXPECT_EQ(error_text(index.compact(sink, threads)),
                "compact: Interrupted system call (os error 4)");
      EXPECT_EQ(sink.seen.size(), stop_at);
      EXPECT_TRUE(index.snapshot() == before);
    }
  }
}

// Cosine metric, so the flat tests also cover the norms that metric keeps per row.
FlatIndex flat() { return std::move(FlatIndex::create(kDim, Metric::Cosine)).value(); }

TEST(StoppedFlatBatch, ChangesNothingAndTheSameBatchGoesInAfterwards) {
  // Rows are checked, then registered, 4096 per report, and a batch onto
  // stored rows may first copy them: the call is stopped at each report in
  // turn, the last (done == total) included.
  constexpr uint64_t kRows = 10000;
  // With 4096 rows per report, 10000 rows are registered at 0, 4096, 8192 and 10000.
  const std::vector<float> vectors = gaussian(kRows, 5);
  const std::vector<uint64_t> ids = id_range(1, kRows);
  const std::vector<float> query = gaussian(1, 6);
  // first_batch false starts from 50 stored rows (ids 2, 5, …, 149), which never collide with the
  // batch ids 1, 4, 7, ….
  for (const bool first_batch : {true, false}) {
    const auto fresh = [&] {
      FlatIndex index = flat();
      if (!first_batch) {
        EXPECT_TRUE(index.add_batch(id_range(2, 50), bulk(gaussian(50, 7))).ok());
      }
      return index;
    };
    StopAt never(UINT64_MAX);
    ASSERT_TRUE(fresh().add_batch(ids, bulk(vectors), &never).ok());
    const std::vector<std::pair<uint64_t, uint64_t>> all = never.seen;
    // Looked up with find, not by position, because other reports (from checking or copying) come
    // between the registration counts.
    for (const uint64_t registered : {0, 4096, 8192, 10000}) {
      EXPECT_NE(std::find(all.begin(), all.end(), std::make_pair(registered, kRows)), all.end());
    }
    EXPECT_EQ(all.back(), std::make_pair(kRows, kRows));
    for (const bool throws : {false, true}) {
      // Every report is tried as the stop point, the final one (done == total) included, each on a
      // fresh index.
      for (uint64_t stop_at = 1; stop_at <= all.size(); ++stop_at) {
        SCOPED_TRACE(std::to_string(stop_at) + (throws ? " throwing" : "") +
                     (first_batch ? " first batch" : ""));
        FlatIndex index = fresh();
        const std::vector<std::byte> file = bytes_of(index);
        // Hits compare ids and distance bits, so the search after the stop must match exactly.
        const auto found = testing::hits(index.search(query, 5));

        StopAt sink(stop_at, throws);
        if (throws) {
          EXPECT_THROW((void)index.add_batch(ids, bulk(vectors), &sink), std::bad_alloc);
        } else {
          EXPECT_EQ(error_text(index.add_batch(ids, bulk(vectors), &sink)),
                    "add_batch: Interrupted system call (os error 4)");
        }
        // Up to the stop, the stopped call reports exactly what the uninterrupted call did.
        EXPECT_EQ(sink.seen, std::vector(all.begin(), all.begin() + stop_at));
        EXPECT_EQ(bytes_of(index), file);
        EXPECT_EQ(testing::hits(index.search(query, 5)), found);
        // The same batch then goes in whole, and len counts it once beside any 50 rows already
        // stored.
        EXPECT_TRUE(index.add_batch(ids, bulk(vectors)).ok());
        EXPECT_EQ(index.len(), kRows + (first_batch ? 0 : 50));
      }
    }
  }
}

TEST(StoppedLoad, EndsWithStoppedAtAnyReportAndReportsTheFileSizeLast) {
  ApproxIndex index = graph(Prune::Nearest);
  ASSERT_TRUE(index.add_batch(id_range(1, kBase), bulk(gaussian(kBase, 12))).ok());
  testing::TempDir dir;
  const auto path = dir.path() / "graph";
  ASSERT_TRUE(index.save(path).ok());
  // Load reports progress in bytes; the file's size is taken from the serialised form and expected
  // as the final (size, size) report.
  const uint64_t size = bytes_of(index).size();

  StopAt never(~uint64_t{0});
  Result<ApproxIndex> loaded = ApproxIndex::load(path, {}, nullptr, &never);
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(loaded.value().snapshot() == index.snapshot());
  ASSERT_GE(never.seen.size(), 2u);
  EXPECT_EQ(never.seen.back(), std::make_pair(size, size));
  // Even a stop at the final report, after every byte has been read, must fail rather than return
  // an index.
  for (uint64_t stop_at = 1; stop_at <= never.seen.size(); ++stop_at) {
    StopAt sink(stop_at);
    Result<ApproxIndex> stopped_load = ApproxIndex::load(path, {}, nullptr, &sink);
    ASSERT_FALSE(stopped_load.ok());
    EXPECT_EQ(stopped_load.error().display(), "read: Interrupted system call (os error 4)");
  }
}

// Answers every request with `answer`, and counts them.
struct FixedStop final : StopCheck {
  bool answer;
  int asked = 0;
  explicit FixedStop(bool a) : answer(a) {}
  // Counts every request, whatever the answer, so the tests can check it was asked.
  bool stop_requested() override {
    ++asked;
    return answer;
  }
};

TEST(StoppedSearchBatch, EndsWithStoppedOnceAsked) {
  FlatIndex exact = flat();
  ApproxIndex approx = graph(Prune::Nearest);
  const std::vector<float> vectors = gaussian(kBase, 8);
  ASSERT_TRUE(exact.add_batch(id_range(1, kBase), bulk(vectors)).ok());
  ASSERT_TRUE(approx.add_batch(id_range(1, kBase), bulk(vectors)).ok());
  constexpr size_t kQueries = 40;
  const std::vector<float> queries = gaussian(kQueries, 9);
  std::vector<uint64_t> ids(kQueries * 3);
  std::vector<float> distances(kQueries * 3);
  // Three results per query, written query by query into ids and distances (40 * 3 slots each).
  const BatchOutput out{ids.data(), distances.data(), 3};
  for (const size_t threads : {1, 2}) {
    for (const bool answer : {false, true}) {
      FixedStop stop(answer);
      BatchOptions options;
      options.threads = threads;
      options.stop = &stop;
      // One stop object serves both indexes, so asked adds up across the two calls.
      const Status statuses[] = {exact.search_batch(queries, kQueries, options, out),
                                 approx.search_batch(queries, kQueries, options, out)};
      for (const Status& status : statuses) {
        if (answer) {
          EXPECT_EQ(error_text(status), "search_batch: Interrupted system call (os error 4)");
        } else {
          EXPECT_TRUE(status.ok());
        }
      }
      EXPECT_GE(stop.asked, 2);  // at least once per batch, by the calling thread
    }
  }
}

// A graph file's bytes in memory are read asking as they go.
TEST(StoppedGraphRead, EndsWithStoppedOnceAsked) {
  ApproxIndex index = graph(Prune::Nearest);
  ASSERT_TRUE(index.add_batch(id_range(1, kBase), bulk(gaussian(kBase, 11))).ok());
  const std::vector<std::byte> file = bytes_of(index);
  // The same bytes viewed as uint8_t for load_bytes; no copy is made.
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(file.data()), file.size());
  for (const bool answer : {false, true}) {
    FixedStop stop(answer);
    const Result<ApproxIndex> read = ApproxIndex::load_bytes(bytes, {}, &stop);
    // Asked at least once even when the answer is no, so the check is not skipped on the success
    // path.
    EXPECT_GE(stop.asked, 1);
    if (answer) {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().display(), "read: Interrupted system call (os error 4)");
    } else {
      ASSERT_TRUE(read.ok());
      // A read that was asked but not stopped reproduces the original file byte for byte.
      EXPECT_EQ(bytes_of(read.value()), file);
    }
  }
}

// The readers of flat files ask as they copy and check the rows: a yes ends
// them with stopped("read"), a no reads what no stop check reads.
TEST(StoppedFlatRead, EndsWithStoppedOnceAsked) {
  FlatIndex index = flat();
  ASSERT_TRUE(index.add_batch(id_range(1, kBase), bulk(gaussian(kBase, 10))).ok());
  testing::TempDir dir;
  const auto path = dir.path() / "flat";
  ASSERT_TRUE(index.save(path).ok());
  const std::vector<std::byte> file = bytes_of(index);
  for (const bool answer : {false, true}) {
    FixedStop stop(answer);
    const Result<FlatIndex> from_bytes = FlatIndex::from_bytes(file, &stop);
    const Result<FlatIndex> loaded = FlatIndex::load(path, &stop);
    const Result<DiskIndex> opened = DiskIndex::open(path, &stop);
    // One stop object is shared by the three readers, so at least one request each gives three.
    EXPECT_GE(stop.asked, 3);
    if (answer) {
      ASSERT_FALSE(from_bytes.ok() || loaded.ok() || opened.ok());
      for (const LumraError& error : {from_bytes.error(), loaded.error(), opened.error()}) {
        EXPECT_EQ(error.display(), "read: Interrupted system call (os error 4)");
      }
    } else {
      ASSERT_TRUE(from_bytes.ok() && loaded.ok() && opened.ok());
      EXPECT_EQ(bytes_of(from_bytes.value()), file);
      EXPECT_EQ(bytes_of(loaded.value()), file);
      EXPECT_EQ(opened.value().len(), kBase);
    }
  }
}

TEST(LockReentry, AWriterAskingForItsOwnLockAgainGetsAnErrorNotAWait) {
  RwLock lock;
  // This thread holds the exclusive lock until the end of the test.
  std::unique_lock writing(lock);
  // Asking again for either the shared or the exclusive lock on the same thread throws
  // LockReentered instead of blocking.
  EXPECT_THROW(lock.lock_shared(), LockReentered);
  EXPECT_THROW(lock.lock(), LockReentered);
}

// A sink that reads the index it reports on, as a careless callback would.
struct ReadsIndex final : ProgressSink {
  const ApproxIndex* index;
  // Calls len() on the index whose add_batch is calling it, which needs the index's lock.
  bool report(uint64_t, uint64_t) override { return index->len() > 0; }
};

TEST(LockReentry, ASinkUsingItsOwnIndexStopsTheBatch) {
  ApproxIndex index = graph(Prune::Nearest);
  ASSERT_TRUE(index.add_batch(id_range(1, kBase), bulk(gaussian(kBase, 10))).ok());
  const GraphSnapshot before = index.snapshot();
  ReadsIndex sink;
  sink.index = &index;
  // The LockReentered from len() inside the sink propagates out of add_batch, and the check below
  // shows the index is as before.
  EXPECT_THROW((void)index.add_batch(id_range(100000, kBatch), bulk(gaussian(kBatch, 11)), &sink),
               LockReentered);
  EXPECT_TRUE(index.snapshot() == before);
}

}  // namespace
}  // namespace zudarav
