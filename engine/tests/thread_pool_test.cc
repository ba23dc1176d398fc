#include "base/thread_pool.h"

#include <dirent.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace zudarav {
namespace {

// The threads of this process, as the kernel lists them.
size_t process_threads() {
  size_t count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
  closedir(tasks);
  return count;
}

struct Calls {
  std::mutex mutex;
  std::vector<std::pair<size_t, size_t>> ranges;
  std::set<std::thread::id> threads;

  void record(size_t begin, size_t end) {
    std::lock_guard lock(mutex);
    ranges.emplace_back(begin, end);
    threads.insert(std::this_thread::get_id());
  }
};

// Every chunk is the fixed range the chunk size gives, run exactly once, on
// no more threads than asked for, whatever the thread count.
TEST(ThreadPool, RunsEveryFixedChunkOnceOnAtMostTheThreadsAskedFor) {
  struct Case {
    size_t n, chunk, threads;
  };
  const Case cases[] = {{0, 4, 3},  {1, 4, 3},   {10, 3, 1},  {10, 3, 2}, {10, 3, 8},
                        {64, 1, 4}, {1000, 7, 3}, {5, 0, 2},  {9, 100, 4}, {7, 2, 0}};
  for (const Case& c : cases) {
    Calls calls;
    const Status status = parallel_for(c.n, c.chunk, c.threads, [&](size_t begin, size_t end) {
      calls.record(begin, end);
      return Status{};
    });
    ASSERT_TRUE(status.ok());
    std::sort(calls.ranges.begin(), calls.ranges.end());
    const size_t chunk = std::max<size_t>(c.chunk, 1);
    std::vector<std::pair<size_t, size_t>> expected;
    for (size_t begin = 0; begin < c.n; begin += chunk) {
      expected.emplace_back(begin, std::min(c.n, begin + chunk));
    }
    EXPECT_EQ(calls.ranges, expected) << "n=" << c.n << " chunk=" << c.chunk;
    EXPECT_LE(calls.threads.size(), std::max<size_t>(c.threads, 1)) << "n=" << c.n;
  }
}

// Chunks that wait for each other finish only if the helpers really run
// beside the caller.
TEST(ThreadPool, HelpersRunBesideTheCaller) {
  std::atomic<int> arrived{0};
  const Status status = parallel_for(2, 1, 2, [&](size_t, size_t) {
    ++arrived;
    while (arrived.load() < 2) std::this_thread::yield();
    return Status{};
  });
  EXPECT_TRUE(status.ok());
}

// A caller out of chunks keeps calling on_wait while a worker still runs
// one, so it can tell the worker to finish (as a batch search passes on a
// Ctrl-C that only the caller's thread can see).
TEST(ThreadPool, WaitingCallerCallsOnWaitUntilTheWorkersFinish) {
  using Clock = std::chrono::steady_clock;
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> worker_running{false}, told{false}, worker_was_told{false};
  const Status status = parallel_for(
      2, 1, 2,
      [&](size_t, size_t) {
        const Clock::time_point give_up = Clock::now() + std::chrono::seconds(10);
        if (std::this_thread::get_id() == caller) {
          // Leave the other chunk to the worker.
          while (!worker_running && Clock::now() < give_up) std::this_thread::yield();
          return Status{};
        }
        worker_running = true;
        while (!told && Clock::now() < give_up) std::this_thread::yield();
        worker_was_told = told.load();
        return Status{};
      },
      [&] {
        if (worker_running) told = true;
      });
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(worker_was_told);
}

TEST(ThreadPool, OneThreadOrOneChunkStaysOnTheCaller) {
  const std::thread::id caller = std::this_thread::get_id();
  for (const auto& [n, chunk, threads] : {std::tuple{100, 1, 1}, std::tuple{100, 100, 8}}) {
    std::set<std::thread::id> seen;
    ASSERT_TRUE(parallel_for(n, chunk, threads, [&](size_t, size_t) {
                  seen.insert(std::this_thread::get_id());
                  return Status{};
                }).ok());
    EXPECT_EQ(seen, std::set<std::thread::id>{caller});
  }
}

// Workers are started once and kept: later calls asking for no more threads
// add none.
TEST(ThreadPool, WorkersAreReused) {
  const auto run = [](size_t threads) {
    return parallel_for(64, 1, threads, [](size_t, size_t) { return Status{}; });
  };
  ASSERT_TRUE(run(3).ok());
  const size_t after_first = process_threads();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(run(3).ok());
  ASSERT_TRUE(run(2).ok());
  EXPECT_EQ(process_threads(), after_first);
}

// An error stops the call: it is returned, and chunks not yet started never
// start (with one thread, the chunks run in order).
TEST(ThreadPool, FirstErrorStopsTheCall) {
  std::vector<size_t> ran;
  const Status status = parallel_for(10, 1, 1, [&](size_t begin, size_t) {
    ran.push_back(begin);
    return begin == 3 ? Status(LumraError::zero_k()) : Status{};
  });
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().display(), "k must be > 0");
  EXPECT_EQ(ran, (std::vector<size_t>{0, 1, 2, 3}));

  std::atomic<size_t> started{0};
  const Status parallel = parallel_for(1000, 1, 4, [&](size_t, size_t) {
    ++started;
    return Status(LumraError::zero_k());
  });
  ASSERT_FALSE(parallel.ok());
  EXPECT_LE(started.load(), 4u);  // one chunk per thread at most, then nothing
}

// An exception in any chunk, a worker's included, reaches the caller.
TEST(ThreadPool, ExceptionsReachTheCaller) {
  for (size_t threads : {1, 4}) {
    EXPECT_THROW(
        (void)parallel_for(64, 1, threads,
                           [&](size_t begin, size_t) -> Status {
                             if (begin % 7 == 5) throw std::bad_alloc();
                             return {};
                           }),
        std::bad_alloc);
  }
  // The pool still serves calls afterwards.
  std::atomic<size_t> total{0};
  ASSERT_TRUE(parallel_for(100, 3, 4, [&](size_t begin, size_t end) {
                total += end - begin;
                return Status{};
              }).ok());
  EXPECT_EQ(total.load(), 100u);
}

// Several callers share the workers, and a chunk may itself call
// parallel_for; every call completes with every index covered.
TEST(ThreadPool, ConcurrentAndNestedCallsComplete) {
  constexpr size_t kOuter = 16, kInner = 50;
  std::vector<std::thread> callers;
  std::atomic<size_t> covered{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      const Status status = parallel_for(kOuter, 1, 3, [&](size_t, size_t) {
        return parallel_for(kInner, 4, 3, [&](size_t begin, size_t end) {
          covered += end - begin;
          return Status{};
        });
      });
      EXPECT_TRUE(status.ok());
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(covered.load(), 4 * kOuter * kInner);
}

TEST(ThreadPool, UsableCoresIsAtLeastOne) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(usable_cores(), static_cast<size_t>(CPU_COUNT(&set)));
}

}  // namespace
}  // namespace zudarav
