// The shape of every scan. Rows in cache go in groups of four through the
// four-at-a-time kernel (four independent addition chains in flight), the
// last count % 4 rows one at a time. Rows in memory are requested ahead of
// use, and long ones are walked one row after another.
#pragma once

#include <cstddef>
#include <cstdint>

#include "distance.h"

namespace zudarav::distance_detail {
namespace {  // internal linkage: instantiated per instruction-set file

// How far ahead of the row being scored rows in memory are requested: about
// what the memory system must have in flight to stream at full speed. The
// hardware prefetcher alone leaves the kernels waiting (at dimension 128 the
// requests raise the scan rate by about a fifth); for rows already in cache
// the requests are pure overhead, about a tenth of the scan time.
constexpr size_t kPrefetchAheadBytes = 4096;
// The requests fill the second-level cache, not the first: with 64 lines
// requested into the first level, the scan spent most of its time stalled on
// the requests themselves (1M x 128 read at 0.78 of the rate of a plain
// AVX-512 streaming read; filling the second level, 0.93).
constexpr int kPrefetchToL2 = 2;
constexpr size_t kCacheLine = 64;
// From this row length on, rows in memory are scored one at a time, in
// address order: a single sequential stream reaches the streaming rate,
// four rows read side by side fall about a tenth short. Each row's addition
// chains are long enough by then to keep the arithmetic units busy.
constexpr size_t kSequentialRowBytes = 1024;

// Requests `bytes` bytes from `address` on into the second-level cache.
inline void prefetch_bytes(uintptr_t address, size_t bytes) {
  for (size_t byte = 0; byte < bytes; byte += kCacheLine) {
    __builtin_prefetch(reinterpret_cast<const void*>(address + byte), 0, kPrefetchToL2);
  }
}

// Requests the `bytes` bytes that follow `run` by kPrefetchAheadBytes. The
// address may lie past the end of the rows: a prefetch never faults, and
// integer arithmetic keeps the pointer computation defined.
inline void prefetch_ahead(const float* run, size_t bytes) {
  prefetch_bytes(reinterpret_cast<uintptr_t>(run) + kPrefetchAheadBytes, bytes);
}

// four(r, rows4, out4) scores rows r..r+3 into out4[0..4); one(r, row) returns
// row r's distance. The index lets a kernel read per-row data beside the rows.
template <class Four, class One>
inline void scan_rows(const float* rows, size_t count, size_t dim, RowSource source, float* out,
                      Four&& four, One&& one) {
  const size_t row_bytes = dim * sizeof(float);
  const bool from_memory = source == RowSource::Memory;
  size_t r = 0;
  if (from_memory && row_bytes >= kSequentialRowBytes) {
    for (; r < count; ++r) {
      const float* row = rows + r * dim;
      prefetch_ahead(row, row_bytes);
      out[r] = one(r, row);
    }
    return;
  }
  for (; r + 4 <= count; r += 4) {
    // A group is one contiguous run of four rows.
    const float* group = rows + r * dim;
    if (from_memory) prefetch_ahead(group, 4 * row_bytes);
    const float* const group_rows[4] = {group, group + dim, group + 2 * dim, group + 3 * dim};
    four(r, group_rows, out + r);
  }
  for (; r < count; ++r) out[r] = one(r, rows + r * dim);
}

// The shape of every block scan, out[q * count + r] being query q's distance
// to row r. Rows go in groups of R, and against each group the queries in
// groups of Q through tile(q, r), which scores queries q..q+Q against rows
// r..r+R. Rows are the outer loop: a group is read from memory once and
// stays in L1 while every query passes over it. The queries left over from
// the groups of Q, and the last count % R rows, go through rest(q, r, n),
// which scores query q against rows r..r+n.
template <size_t Q, size_t R, class Tile, class Rest>
inline void block_rows(size_t nq, size_t count, Tile&& tile, Rest&& rest) {
  size_t r = 0;
  for (; r + R <= count; r += R) {
    size_t q = 0;
    for (; q + Q <= nq; q += Q) tile(q, r);
    for (; q < nq; ++q) rest(q, r, R);
  }
  if (r == count) return;
  for (size_t q = 0; q < nq; ++q) rest(q, r, count - r);
}

}  // namespace
}  // namespace zudarav::distance_detail
