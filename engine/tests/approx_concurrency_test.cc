// Searches running while other threads add, remove, upsert and compact.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "approx/approx_index.h"
#include "distance/distance.h"

namespace zudarav {
namespace {

constexpr uint64_t kDim = 8;
constexpr uint64_t kStable = 400;          // ids 0..399: always live
constexpr uint64_t kAddedBase = 10000;     // added while searches run
constexpr uint64_t kAdded = 1200;
constexpr uint64_t kRemovedBase = 20000;   // present at the start, removed in order
constexpr uint64_t kRemoved = 800;

std::vector<float> vector_of(uint64_t id) {
  std::mt19937 rng(static_cast<uint32_t>(id));
  std::normal_distribution<float> normal;
  std::vector<float> v(kDim);
  for (float& x : v) x = normal(rng);
  return v;
}

TEST(ApproxConcurrency, SearchesSeeOnlyLiveIdsWhileMutatorsRun) {
  ApproxIndex index = std::move(ApproxIndexBuilder{.dim = kDim, .capacity = 4000, .m = 8,
                                                   .ef_construction = 40, .seed = 1,
                                                   .metric = Metric::L2}
                                    .build())
                          .value();
  for (uint64_t id = 0; id < kStable; ++id) ASSERT_TRUE(index.add(id, vector_of(id)).ok());
  for (uint64_t i = 0; i < kRemoved; ++i) {
    ASSERT_TRUE(index.add(kRemovedBase + i, vector_of(kRemovedBase + i)).ok());
  }

  // Published around each mutation so that readers can bound what they may see:
  // an id at or below `adding` may be live; the first `removed` removable ids
  // are gone for any search that starts after reading the count.
  std::atomic<uint64_t> adding{0}, removed{0};
  std::atomic<int> mutators_running{4};
  std::atomic<uint64_t> failures{0}, searches{0};

  auto adder = [&] {
    for (uint64_t i = 0; i < kAdded; ++i) {
      adding.store(i + 1, std::memory_order_release);
      if (!index.add(kAddedBase + i, vector_of(kAddedBase + i)).ok()) ++failures;
    }
    --mutators_running;
  };
  auto remover = [&] {
    for (uint64_t i = 0; i < kRemoved; ++i) {
      if (!index.remove(kRemovedBase + i).ok()) ++failures;
      removed.store(i + 1, std::memory_order_release);
    }
    --mutators_running;
  };
  auto upserter = [&] {
    // Same vector back under the same id: the id must never look missing.
    for (uint64_t round = 0; round < 600; ++round) {
      const uint64_t id = round % kStable;
      if (!index.upsert(id, vector_of(id)).ok()) ++failures;
    }
    --mutators_running;
  };
  auto compactor = [&] {
    for (int round = 0; round < 6; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      index.compact();
    }
    --mutators_running;
  };
  auto searcher = [&](uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal;
    const DistanceFn l2 = kernels().for_metric(Metric::L2).one;
    while (mutators_running.load() > 0) {
      std::vector<float> query(kDim);
      for (float& x : query) x = normal(rng);
      const uint64_t removed_before = removed.load(std::memory_order_acquire);
      const auto results = index.search(query, 10).value();
      const uint64_t added_after = adding.load(std::memory_order_acquire);
      ++searches;
      if (results.size() != 10) ++failures;
      std::set<uint64_t> seen;
      for (size_t i = 0; i < results.size(); ++i) {
        const SearchResult& r = results[i];
        if (i > 0 && !result_less(results[i - 1], r)) ++failures;
        if (!seen.insert(r.id).second) ++failures;
        const bool live = r.id < kStable ||
                          (r.id >= kAddedBase && r.id < kAddedBase + added_after) ||
                          (r.id >= kRemovedBase + removed_before && r.id < kRemovedBase + kRemoved);
        if (!live) ++failures;
        if (live && r.distance != l2(query.data(), vector_of(r.id).data(), kDim)) ++failures;
      }
      const uint64_t probe = rng() % kStable;
      if (!index.contains(probe) || index.get_vector(probe).value() != vector_of(probe)) {
        ++failures;
      }
    }
  };

  std::vector<std::thread> threads;
  threads.emplace_back(adder);
  threads.emplace_back(remover);
  threads.emplace_back(upserter);
  threads.emplace_back(compactor);
  threads.emplace_back(searcher, 1);
  threads.emplace_back(searcher, 2);
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(failures.load(), 0u);
  EXPECT_GT(searches.load(), 0u);
  EXPECT_EQ(index.len(), kStable + kAdded);
  for (uint64_t i = 0; i < kRemoved; ++i) EXPECT_FALSE(index.contains(kRemovedBase + i));
  for (uint64_t i = 0; i < kAdded; ++i) EXPECT_TRUE(index.contains(kAddedBase + i));
}

// A writer gets in while searches keep coming: readers search back to back,
// their searches overlapping, until the writer's add has returned. A lock that
// let new readers in ahead of a waiting writer could keep the add waiting for
// as long as the searches go on; a watchdog then stops the readers after
// kPatience, the add returns, and the test fails.
TEST(ApproxConcurrency, WaitingWriterGoesAheadOfNewReaders) {
  constexpr int kReaders = 4;
  constexpr auto kPatience = std::chrono::seconds(30);
  ApproxIndex index = std::move(ApproxIndexBuilder{.dim = kDim, .capacity = 2000, .m = 8,
                                                   .ef_construction = 40, .seed = 3,
                                                   .metric = Metric::L2}
                                    .build())
                          .value();
  for (uint64_t id = 0; id < 2000; ++id) ASSERT_TRUE(index.add(id, vector_of(id)).ok());

  std::atomic<bool> written{false}, gave_up{false};
  std::atomic<int> started{0};
  auto reader = [&](uint64_t seed) {
    const std::vector<float> query = vector_of(seed);
    bool counted = false;
    while (!written.load() && !gave_up.load()) {
      // A wide beam walks most of the graph, so searches overlap.
      EXPECT_TRUE(index.search_with(query, 10, 1000).ok());
      if (!counted) ++started;
      counted = true;
    }
  };
  std::mutex mutex;
  std::condition_variable done;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!done.wait_for(lock, kPatience, [&] { return written.load(); })) gave_up = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) readers.emplace_back(reader, 100000 + r);
  while (started.load() < kReaders) std::this_thread::yield();

  const Status added = index.add(5000, vector_of(5000));
  const bool starved = gave_up.load();
  {
    std::lock_guard lock(mutex);
    written = true;
  }
  done.notify_all();
  for (std::thread& t : readers) t.join();
  watchdog.join();

  EXPECT_TRUE(added.ok());
  EXPECT_FALSE(starved) << "the add waited until the searches stopped";
  EXPECT_TRUE(index.contains(5000));
}

}  // namespace
}  // namespace zudarav
