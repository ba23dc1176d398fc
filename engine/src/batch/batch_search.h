// What every index's batch search shares: the form of the answer, the checks
// of the queries, and how the queries are spread over threads.
//
// A batch search answers query i exactly as the index's single search would
// (same ids, same distance bits, same order) whatever the thread count, and
// holds the index's lock shared for the whole batch, so every row sees one
// state of the index.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "../base/error.h"
#include "../search/search_result.h"
#include "../base/stop_check.h"
#include "../base/thread_pool.h"
#include "../search/slot_filter.h"

namespace zudarav {

// What a batch search may be given besides the queries and k.
struct BatchOptions {
  size_t threads = 1;  // threads working on the batch, the caller's included
  // Only these ids may be returned (absent ids and repeats are allowed).
  std::optional<std::span<const uint64_t>> allowed;
  // Or a list of its own for each query, in place of `allowed`.
  std::optional<std::span<const std::span<const uint64_t>>> per_query;
  // Never these ids (absent ids and repeats are allowed).
  std::span<const uint64_t> excluded;
  std::optional<uint64_t> ef_search;  // ApproxIndex only: overrides its ef_search
  // Asked while the batch runs (may be null): a yes ends it with
  // stopped("search_batch"), its rows unfinished.
  StopCheck* stop = nullptr;
};

// The ids query q of a batch may return.
inline IdFilter filter_of(const BatchOptions& options, size_t q) {
  return {options.per_query ? std::optional((*options.per_query)[q]) : options.allowed,
          options.excluded};
}

// Whether a batch search's caller asked it to stop. The thread that started
// the batch asks the StopCheck on its first requested() and then at most
// once per kPollInterval; every thread sees the answer. Pool workers never ask:
// the caller's StopCheck may need the caller's thread (signal handlers run
// on the main thread only).
class BatchStop {
 public:
  explicit BatchStop(StopCheck* stop) : poll_(stop), caller_(std::this_thread::get_id()) {}

  bool requested() {
    if (stopped_.load(std::memory_order_relaxed)) return true;
    if (std::this_thread::get_id() != caller_ || !poll_.requested()) return false;
    stopped_.store(true, std::memory_order_relaxed);
    return true;
  }

 private:
  StopPoll poll_;  // the caller's thread only
  std::thread::id caller_;
  std::atomic<bool> stopped_{false};
};

// Where a batch search writes: row i of `ids` and `distances` (k entries
// each, rows back to back) is query i's answer, nearest first. A row with
// fewer than k hits ends in padding: id kPadId at distance +inf.
struct BatchOutput {
  static constexpr uint64_t kPadId = ~uint64_t{0};

  uint64_t* ids;
  float* distances;
  uint64_t k;

  void write_row(size_t row, std::span<const SearchResult> results) const;
};

// Runs search(begin, end, batch_stop) over the queries [0, n) in chunks of
// at most `chunk` queries, spread evenly over `threads` threads. search asks
// batch_stop.requested() between steps of its own (every few milliseconds of
// work) and returns early on a yes; no chunk starts after one, and the call
// returns stopped("search_batch"). The stop is asked before the first chunk,
// then as the calling thread works through its chunks and while it waits for
// the workers' last ones.
template <class Search>
Status for_query_chunks(size_t n, size_t chunk, size_t threads, BatchStop& batch_stop,
                        Search&& search) {
  if (n == 0) return {};
  threads = std::max<size_t>(threads, 1);
  // The number of chunks, a multiple of the thread count, so every thread
  // gets as many chunks as the others.
  const size_t chunks = ((n - 1) / chunk / threads + 1) * threads;
  // Asked here first: pool workers may take every chunk before the caller does.
  if (batch_stop.requested()) return stopped("search_batch");
  return parallel_for(
      n, (n - 1) / chunks + 1, threads,
      [&](size_t begin, size_t end) -> Status {
        if (!batch_stop.requested()) search(begin, end, batch_stop);
        if (batch_stop.requested()) return stopped("search_batch");
        return {};
      },
      [&] { batch_stop.requested(); });
}

// As above, asking `stop` (may be null) through a BatchStop of its own.
template <class Search>
Status for_query_chunks(size_t n, size_t chunk, size_t threads, StopCheck* stop,
                        Search&& search) {
  BatchStop batch_stop(stop);
  return for_query_chunks(n, chunk, threads, batch_stop, search);
}

}  // namespace zudarav
