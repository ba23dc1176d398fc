// Collects rows in memory and writes them once as a disk index file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "../bulk_vector.h"
#include "../error.h"
#include "../id_map.h"

namespace zudarav {

// Has no lock of its own: its owner serialises add() against everything else;
// save() and the accessors only read and may run concurrently.
class DiskIndexBuilder {
 public:
  static Result<DiskIndexBuilder> create(size_t dim, Metric metric);

  // Appends one row; a rejected row changes nothing, and neither does
  // running out of memory (std::bad_alloc).
  Status add(uint64_t id, std::span<const float> vector);
  // Writes every row, in insertion order, atomically to path. The builder is
  // unchanged and can grow and be saved again.
  Status save(const std::filesystem::path& path) const;

  size_t size() const { return ids_.size(); }
  size_t dim() const { return dim_; }
  Metric metric() const { return metric_; }

 private:
  DiskIndexBuilder(size_t dim, Metric metric) : dim_(dim), metric_(metric) {}

  size_t dim_;
  Metric metric_;
  std::vector<uint64_t> ids_;
  BulkVector<float> vectors_;  // row r at [r * dim, (r + 1) * dim)
  IdMap id_set_;                // id -> row, used only to refuse duplicates
};

}  // namespace zudarav
