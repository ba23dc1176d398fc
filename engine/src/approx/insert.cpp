// Linking a new node into the graph.
#include <algorithm>

#include "float_ord.h"
#include "graph.h"
#include "layer_search.h"

namespace zudarav {

void Graph::insert(uint64_t id, const float* vector) {
  const int32_t level = get_level(rng_, params_.mult);
  const uint32_t s = append_node(id, vector, level);
  if (!entry_point_) {
    entry_point_ = s;
    max_level_ = level;
    return;
  }
  // The stored copy: chunks never move, so this pointer outlives the linking.
  const float* query = vectors_.at(s);
  uint32_t ep = greedy_descent(*this, query, *entry_point_, max_level_, level + 1);
  for (int32_t layer = std::min(max_level_, level); layer >= 0; --layer) {
    search_layer(*this, query, ep, params_.ef_construction, layer, /*exclude_tombstones=*/false,
                 layer_result_);
    select_neighbors(layer_result_, params_.m, selected_);
    adjacency_.assign(s, layer, selected_);
    for (uint32_t n : selected_) add_reverse_link(n, layer, s);
    // Never empty: nothing is excluded and the entry itself is a result.
    ep = key_slot(layer_result_.front().key);
  }
  if (level > max_level_) {
    entry_point_ = s;
    max_level_ = level;
  }
}

size_t Graph::select_neighbors(std::span<const Scored> ordered, uint64_t m,
                               std::vector<uint32_t>& selected) {
  selected.clear();
  if (ordered.size() <= m) {
    for (const Scored& c : ordered) selected.push_back(key_slot(c.key));
    return selected.size();
  }
  // A candidate is kept unless some already kept neighbour is strictly
  // nearer to it than the node being linked is; the rejected ones fill any
  // remaining room, nearest first. Every candidate is either kept or rejected
  // once, so the two lists never share a slot.
  //
  // Each neighbour, once kept, is compared at once with every later
  // candidate still open, four per pass: exactly the comparisons the rule
  // needs, where comparing each candidate with the kept ones four at a time
  // would waste up to three past the one that rejects it (most candidates
  // are rejected by the first or second kept neighbour).
  discarded_.clear();
  rejected_.assign(ordered.size(), 0);
  for (size_t c = 0; c < ordered.size() && selected.size() < m; ++c) {
    const uint32_t slot = key_slot(ordered[c].key);
    if (rejected_[c] != 0) {
      discarded_.push_back(slot);
      continue;
    }
    selected.push_back(slot);
    if (selected.size() == m) break;
    open_.clear();
    for (size_t later = c + 1; later < ordered.size(); ++later) {
      if (rejected_[later] == 0) open_.push_back(static_cast<uint32_t>(later));
    }
    open_slots_.resize(open_.size());
    open_distances_.resize(open_.size());
    for (size_t i = 0; i < open_.size(); ++i) open_slots_[i] = key_slot(ordered[open_[i]].key);
    score(*this, vectors_.at(slot), open_slots_.data(), open_slots_.size(), open_distances_.data());
    for (size_t i = 0; i < open_.size(); ++i) {
      if (float_ord_key(open_distances_[i]) < key_distance(ordered[open_[i]].key)) {
        rejected_[open_[i]] = 1;
      }
    }
  }
  const size_t kept = selected.size();
  for (size_t i = 0; i < discarded_.size() && selected.size() < m; ++i) {
    selected.push_back(discarded_[i]);
  }
  return kept;
}

}  // namespace zudarav
