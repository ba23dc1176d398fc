// Removal by tombstone, upsert and compaction.
#include <algorithm>
#include <mutex>
#include <type_traits>

#include "../search/vector_checks.h"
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
  graph_.replace(id, vector.data());  // an unknown id makes this an add
  return {};
}

void ApproxIndex::compact() { (void)rebuild(nullptr, std::nullopt); }

Status ApproxIndex::compact(ProgressSink& progress, std::optional<size_t> threads) {
  return rebuild(&progress, threads);
}

Status ApproxIndex::rebuild(ProgressSink* progress, std::optional<size_t> threads) {
  std::unique_lock lock(mutex_);
  if (graph_.count() == 0) return {};
  // The rebuild reads the live vectors of the old graph in slot order and
  // replaces it only once complete, so running out of memory changes nothing.
  static_assert(std::is_nothrow_move_assignable_v<Graph>);
  const uint64_t live = graph_.live_count();
  Graph rebuilt(params_, live, live);
  rebuilt.reserve_ids(live);
  const auto count = static_cast<uint32_t>(graph_.count());
  ProgressTicker ticker(progress, live);
  if (threads) {
    // One batch of the live pairs; the rebuilt graph keeps the copy as its storage.
    std::vector<uint64_t> ids;
    ids.reserve(live);
    BulkVector<float> vectors(live * params_.dim);
    for (uint32_t s = 0; s < count; ++s) {
      if (graph_.tombstoned(s)) continue;
      std::copy_n(graph_.vector(s), params_.dim, vectors.data() + ids.size() * params_.dim);
      ids.push_back(graph_.ext_id(s));
    }
    if (!rebuilt.insert_batch(ids, std::move(vectors), ticker, threads)) return stopped("compact");
  } else {
    for (uint32_t s = 0; s < count; ++s) {
      if (graph_.tombstoned(s)) continue;
      if (!ticker.tick(rebuilt.count())) return stopped("compact");
      rebuilt.insert(graph_.ext_id(s), graph_.vector(s));
    }
    if (!ticker.finish()) return stopped("compact");
  }
  graph_ = std::move(rebuilt);
  return {};
}

}  // namespace zudarav
