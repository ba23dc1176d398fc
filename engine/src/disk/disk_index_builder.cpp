#include "disk_index_builder.h"

#include <mutex>
#include <shared_mutex>

#include "../search/vector_checks.h"
#include "../disk_file/disk_format.h"

namespace zudarav {

Result<DiskIndexBuilder> DiskIndexBuilder::create(size_t dim, Metric metric) {
  if (Status checked = check_dimension(dim); !checked) return checked.error();
  return DiskIndexBuilder(dim, metric);
}

// Only a fresh builder is moved (out of create's result), before any other
// thread can see it.
DiskIndexBuilder::DiskIndexBuilder(DiskIndexBuilder&& other) noexcept
    : dim_(other.dim_),
      metric_(other.metric_),
      ids_(std::move(other.ids_)),
      vectors_(std::move(other.vectors_)),
      id_set_(std::move(other.id_set_)) {}

Status DiskIndexBuilder::add(uint64_t id, std::span<const float> vector) {
  if (Status checked = check_vector(vector, dim_, "vector"); !checked) return checked;
  std::unique_lock lock(mutex_);
  if (id_set_.contains(id)) return LumraError::duplicate_id(id);
  // Room first, so that the row goes in whole or, out of memory, not at all.
  id_set_.reserve(id_set_.size() + 1);
  reserve_more(ids_, 1);
  reserve_more(vectors_, dim_);
  id_set_.insert(id, ids_.size());
  ids_.push_back(id);
  vectors_.insert(vectors_.end(), vector.begin(), vector.end());
  return {};
}

Status DiskIndexBuilder::add_batch(std::span<const uint64_t> ids, std::span<const float> vectors) {
  if (Status checked = check_batch(ids.size(), vectors, dim_); !checked) return checked;
  const size_t n = ids.size();
  std::unique_lock lock(mutex_);
  // Every allocation happens here, before the first change.
  reserve_more(ids_, n);
  reserve_more(vectors_, vectors.size());
  id_set_.reserve(id_set_.size() + n);
  // Registering the ids finds duplicates against the builder and within the
  // batch in one pass, and a refused batch changes nothing.
  if (const size_t repeat = id_set_.insert_all(ids, ids_.size()); repeat < n) {
    return LumraError::duplicate_id(ids[repeat]);
  }
  ids_.insert(ids_.end(), ids.begin(), ids.end());
  vectors_.insert(vectors_.end(), vectors.begin(), vectors.end());
  return {};
}

Status DiskIndexBuilder::save(const std::filesystem::path& path) const {
  std::shared_lock lock(mutex_);
  return disk_format::save({dim_, metric_, ids_, vectors_}, path);
}

size_t DiskIndexBuilder::len() const {
  std::shared_lock lock(mutex_);
  return ids_.size();
}

std::vector<uint64_t> DiskIndexBuilder::ids() const {
  std::shared_lock lock(mutex_);
  return ids_;
}

}  // namespace zudarav
