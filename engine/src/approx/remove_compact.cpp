// Removal by tombstone, upsert and compaction.
#include <mutex>

#include "../flat/flat_index.h"
#include "approx_index.h"

namespace zudarav {

Status ApproxIndex::remove(uint64_t id) {
  std::unique_lock lock(mutex_);
  if (!graph_.remove(id)) return LumraError::vector_not_found(id);
  return {};
}

Status ApproxIndex::upsert(uint64_t id, std::span<const float> vector) {
  if (Status checked = check_vector(vector, params_.dim, "vector"); !checked) return checked;
  std::unique_lock lock(mutex_);
  if (Status room = check_room(1); !room) return room;
  graph_.remove(id);  // an unknown id makes this an add
  graph_.insert(id, vector.data());
  return {};
}

void ApproxIndex::compact() {
  std::unique_lock lock(mutex_);
  if (graph_.count() == 0) return;
  // The old graph lends its live vectors to the rebuild, in slot order, so
  // nothing is copied twice.
  const Graph old = std::move(graph_);
  const uint64_t live = old.live_count();
  graph_ = Graph(params_, live, live);
  graph_.reserve_ids(live);
  const auto count = static_cast<uint32_t>(old.count());
  for (uint32_t s = 0; s < count; ++s) {
    if (!old.tombstoned(s)) graph_.insert(old.ext_id(s), old.vector(s));
  }
}

}  // namespace zudarav
