// What every index's batch search shares: the form of the answer, the checks
// of the queries, and how the queries are spread over threads.
//
// A batch search answers query i exactly as the index's single search would
// (same ids, same distance bits, same order) whatever the thread count, and
// holds the index's lock shared for the whole batch, so every row sees one
// state of the index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../error.h"
#include "../search/search_result.h"
#include "../thread_pool.h"

namespace zudarav {

// What a batch search may be given besides the queries and k.
struct BatchOptions {
  size_t threads = 1;  // threads working on the batch, the caller's included
  // Only these ids may be returned (absent ids and repeats are allowed).
  std::optional<std::span<const uint64_t>> allowed;
  std::optional<uint64_t> ef_search;  // ApproxIndex only: overrides its ef_search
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

// Runs search(begin, end) over the queries [0, n) in chunks of at most
// `chunk` queries, spread evenly over `threads` threads.
template <class Search>
Status for_query_chunks(size_t n, size_t chunk, size_t threads, Search&& search) {
  if (n == 0) return {};
  threads = std::max<size_t>(threads, 1);
  // The number of chunks, a multiple of the thread count, so every thread
  // gets as many chunks as the others.
  const size_t chunks = ((n - 1) / chunk / threads + 1) * threads;
  return parallel_for(n, (n - 1) / chunks + 1, threads, [&](size_t begin, size_t end) {
    search(begin, end);
    return Status{};
  });
}

}  // namespace zudarav
