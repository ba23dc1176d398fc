// Exact search served from a memory-mapped disk index file.
//
// open() validates the whole file once (header, exact length, every float,
// unique ids) and, for Cosine, notes each row's norm on the same pass
// (one float per row beside the id map). Afterwards the index is immutable,
// so any number of threads may use it at once without a lock. Rows are read
// in place from the mapping.
// The file must keep its contents and length while the index exists;
// replacing it by rename, as DiskIndexBuilder::save does, is safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "../batch/batch_search.h"
#include "../batch/exact_batch.h"
#include "../bulk_vector.h"
#include "../error.h"
#include "../flat/search_result.h"
#include "../id_map.h"

namespace zudarav {

class DiskIndex {
 public:
  static Result<DiskIndex> open(const std::filesystem::path& path);

  DiskIndex(DiskIndex&& other) noexcept;
  DiskIndex& operator=(DiskIndex&&) = delete;
  DiskIndex(const DiskIndex&) = delete;
  DiskIndex& operator=(const DiskIndex&) = delete;
  ~DiskIndex();

  // The row's floats inside the mapping, valid while the index lives.
  Result<std::span<const float>> get(uint64_t id) const;
  bool contains(uint64_t id) const { return id_map_.contains(id); }
  // The k nearest rows, nearest first, in the same order a flat index
  // holding the same rows would give.
  Result<std::vector<SearchResult>> search(std::span<const float> query, size_t k) const;
  // As search, over only the rows whose ids `allowed` lists (ids not in the
  // file, and repeats, are ignored).
  Result<std::vector<SearchResult>> search_filtered(std::span<const float> query, uint64_t k,
                                                    std::span<const uint64_t> allowed) const;
  // n queries stored back to back, each answered into its row of out (k =
  // out.k) exactly as search, or search_filtered with options.allowed, would.
  Status search_batch(std::span<const float> queries, size_t n, const BatchOptions& options,
                      const BatchOutput& out) const;

  size_t dim() const { return dim_; }
  size_t count() const { return count_; }
  Metric metric() const { return metric_; }

 private:
  DiskIndex(const std::byte* map, size_t map_size, size_t dim, size_t count, Metric metric,
            BulkVector<float> norms, IdMap id_map);

  const uint64_t* ids() const;
  const float* vectors() const;
  ExactRows exact_rows() const;
  SlotFilter slot_filter(std::span<const uint64_t> allowed) const;

  const std::byte* map_;  // null for an empty file, which has no mapping
  size_t map_size_;
  size_t dim_;
  size_t count_;
  Metric metric_;
  BulkVector<float> norms_;  // Cosine only: row -> norm (cosine_norms)
  IdMap id_map_;             // id -> row
};

}  // namespace zudarav
