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

void Graph::select_neighbors(std::span<const Scored> ordered, uint64_t m,
                             std::vector<uint32_t>& selected) {
  selected.clear();
  if (ordered.size() <= m) {
    for (const Scored& c : ordered) selected.push_back(key_slot(c.key));
    return;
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
  for (size_t i = 0; i < discarded_.size() && selected.size() < m; ++i) {
    selected.push_back(discarded_[i]);
  }
}

void Graph::add_reverse_link(uint32_t n, int32_t layer, uint32_t s) {
  const uint64_t cap = layer == 0 ? params_.m_max0 : params_.m_max;
  const std::span<const uint32_t> list = adjacency_.list(n, layer);
  if (list.size() < cap) {
    adjacency_.append(n, layer, s);
    return;
  }
  // The list and s ordered by distance to n; equal distances keep list
  // order, which the position in the low bits of each key preserves.
  prune_slots_.assign(list.begin(), list.end());
  prune_slots_.push_back(s);
  prune_distances_.resize(prune_slots_.size());
  score(*this, vectors_.at(n), prune_slots_.data(), prune_slots_.size(), prune_distances_.data());
  prune_keys_.clear();
  for (uint32_t i = 0; i < prune_slots_.size(); ++i) {
    prune_keys_.push_back((uint64_t{float_ord_key(prune_distances_[i])} << 32) | i);
  }
  std::sort(prune_keys_.begin(), prune_keys_.end());
  prune_kept_.clear();
  if (params_.prune == Prune::Diverse) {
    prune_ordered_.clear();
    for (uint64_t key : prune_keys_) {
      const uint32_t i = key_slot(key);
      prune_ordered_.push_back({scored_key(prune_distances_[i], prune_slots_[i]), prune_distances_[i]});
    }
    select_neighbors(prune_ordered_, cap, prune_kept_);
  } else {
    for (uint64_t i = 0; i < cap; ++i) prune_kept_.push_back(prune_slots_[key_slot(prune_keys_[i])]);
  }
  adjacency_.assign(n, layer, prune_kept_);
}

}  // namespace zudarav
