// Exact search served from a memory-mapped disk index file.
//
// open() validates the whole file once (header, exact length, every float,
// unique ids) and, for Cosine, notes each row's norm on the same pass
// (one float per row beside the id map). Rows are read in place from the
// mapping. The file must keep its contents and length while the index has it
// mapped; replacing it by rename, as DiskIndexBuilder::save does, is safe.
//
// With quantize = Int8, open() also codes every row on its checking pass and
// keeps the codes in memory (a quarter of the mapped floats' bytes,
// stored_codes.h); searches rule rows out from them before scoring the
// rest, with the answers of scoring every row, bit for bit.
//
// Thread safety: the contents never change, but close() unmaps them. One
// reader/writer lock guards the mapping and the lookup: every reading call
// holds it shared, and close() takes it exclusively, so it waits for running
// calls and every later call fails with "index is closed". dim, len,
// metric and path never change and need no lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "../batch/batch_search.h"
#include "../batch/exact_batch.h"
#include "../base/error.h"
#include "../distance/metric.h"
#include "../search/search_result.h"
#include "../base/rw_lock.h"
#include "../disk_file/disk_format.h"
#include "../disk_file/mapped_file.h"
#include "../codes/quantize.h"
#include "../codes/stored_codes.h"

namespace zudarav {

class DiskIndex {
 public:
  // Maps and validates a regular file; anything else (a directory, a FIFO,
  // a device) is refused before it is read, with the I/O error "mmap" of
  // ENODEV, as mmap itself reports a file it cannot map. When stop (may be
  // null) asks while the rows are checked, ends with stopped("read").
  static Result<DiskIndex> open(const std::filesystem::path& path, StopCheck* stop = nullptr,
                                Quantize quantize = Quantize::None);

  DiskIndex(DiskIndex&& other) noexcept;
  DiskIndex& operator=(DiskIndex&&) = delete;
  DiskIndex(const DiskIndex&) = delete;
  DiskIndex& operator=(const DiskIndex&) = delete;

  // A copy of the row's floats.
  Result<std::vector<float>> get(uint64_t id) const;
  Result<bool> contains(uint64_t id) const;
  // The k nearest rows, nearest first, in the same order a flat index
  // holding the same rows would give.
  Result<std::vector<SearchResult>> search(std::span<const float> query, size_t k) const;
  // As search, over only the rows whose ids the filter lets through (ids
  // not in the file, and repeats, are ignored).
  Result<std::vector<SearchResult>> search_filtered(std::span<const float> query, uint64_t k,
                                                    const IdFilter& filter) const;
  // n queries stored back to back, each answered into its row of out (k =
  // out.k) exactly as search, or search_filtered with filter_of(options, q),
  // would.
  Status search_batch(std::span<const float> queries, size_t n, const BatchOptions& options,
                      const BatchOutput& out) const;
  // Every id, in file order.
  Result<std::vector<uint64_t>> ids() const;

  // Waits for running calls, then unmaps the file and drops the lookup and
  // the codes.
  // Closing a closed index does nothing.
  void close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  size_t dim() const { return dim_; }
  // The rows in the file.
  size_t len() const { return count_; }
  Metric metric() const { return metric_; }
  Quantize quantize() const { return quantize_; }
  // The path the file was opened under, made absolute at open.
  const std::filesystem::path& path() const { return path_; }

 private:
  struct Mapped {
    MappedFile file;
    disk_format::RowLookup lookup;
    std::optional<StoredCodes> codes;
  };

  DiskIndex(std::filesystem::path path, const disk_format::Header& header, Quantize quantize,
            Mapped mapped);

  // The stored rows, and an allow-list as rows, for scans; the caller holds
  // the lock and has seen that the index is open.
  ExactRows exact_rows() const;
  SlotFilter slot_filter(const IdFilter& filter) const;

  // The rows inside the mapping; the caller holds the lock and has seen
  // that the index is open.
  disk_format::Rows rows() const;

  std::filesystem::path path_;
  size_t dim_;
  size_t count_;
  Metric metric_;
  Quantize quantize_;
  mutable RwLock mutex_;
  std::optional<Mapped> mapped_;  // empty once closed
  std::atomic<bool> closed_{false};
};

}  // namespace zudarav
