// Collects rows in memory and writes them once as a disk index file.
//
// Thread safety: one reader/writer lock guards ids_, vectors_ and id_set_.
// add and add_batch hold it exclusively; save, len and ids hold it shared,
// so saves run side by side and wait for a running add. Argument checks run
// before the lock is taken and every check before the first change, so a
// rejected call leaves the builder as it was. dim and metric never change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "../base/bulk_vector.h"
#include "../base/error.h"
#include "../distance/metric.h"
#include "../base/id_map.h"
#include "../base/rw_lock.h"

namespace zudarav {

class DiskIndexBuilder {
 public:
  static Result<DiskIndexBuilder> create(size_t dim, Metric metric);

  DiskIndexBuilder(DiskIndexBuilder&& other) noexcept;
  DiskIndexBuilder& operator=(DiskIndexBuilder&&) = delete;

  // Appends one row; a rejected row changes nothing, and neither does
  // running out of memory (std::bad_alloc).
  Status add(uint64_t id, std::span<const float> vector);
  // Appends ids[i] with floats [i*dim, (i+1)*dim), all or nothing: the
  // checks and messages of FlatIndex::add_batch.
  Status add_batch(std::span<const uint64_t> ids, std::span<const float> vectors);
  // Writes every row, in insertion order, atomically to path. The builder is
  // unchanged and can grow and be saved again.
  Status save(const std::filesystem::path& path) const;

  size_t len() const;
  // The ids added so far, in insertion order.
  std::vector<uint64_t> ids() const;
  size_t dim() const { return dim_; }
  Metric metric() const { return metric_; }

 private:
  DiskIndexBuilder(size_t dim, Metric metric) : dim_(dim), metric_(metric) {}

  const size_t dim_;
  const Metric metric_;
  mutable RwLock mutex_;
  std::vector<uint64_t> ids_;
  BulkVector<float> vectors_;  // row r at [r * dim, (r + 1) * dim)
  IdMap id_set_;                // id -> row, used only to refuse duplicates
};

}  // namespace zudarav
