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
    select_neighbors(layer_result_, params_.m);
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

void Graph::select_neighbors(const std::vector<Scored>& candidates, uint64_t m) {
  selected_.clear();
  if (candidates.size() <= m) {
    for (const Scored& c : candidates) selected_.push_back(key_slot(c.key));
    return;
  }
  // Candidates are sorted by (distance, slot). A candidate is kept unless some
  // already kept neighbour is strictly nearer to it than the new node is; the
  // rejected ones fill any remaining room, nearest first. Every candidate is
  // either kept or rejected once, so the two lists never share a slot.
  discarded_.clear();
  float dist[4];
  for (const Scored& c : candidates) {
    if (selected_.size() >= m) break;
    const uint32_t slot = key_slot(c.key);
    const uint32_t own = key_distance(c.key);
    bool keep = true;
    // Kept neighbours are compared four at a time; at most three distances
    // past the first that rejects are wasted.
    for (size_t i = 0; keep && i < selected_.size(); i += 4) {
      const size_t n = std::min<size_t>(4, selected_.size() - i);
      score(*this, vectors_.at(slot), selected_.data() + i, n, dist);
      for (size_t j = 0; j < n; ++j) {
        if (float_ord_key(dist[j]) < own) {
          keep = false;
          break;
        }
      }
    }
    (keep ? selected_ : discarded_).push_back(slot);
  }
  for (size_t i = 0; i < discarded_.size() && selected_.size() < m; ++i) {
    selected_.push_back(discarded_[i]);
  }
}

void Graph::add_reverse_link(uint32_t n, int32_t layer, uint32_t s) {
  const uint64_t cap = layer == 0 ? params_.m_max0 : params_.m_max;
  const std::span<const uint32_t> list = adjacency_.list(n, layer);
  if (list.size() < cap) {
    adjacency_.append(n, layer, s);
    return;
  }
  // Keep the cap nearest to n by plain distance; equal distances keep list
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
  for (uint64_t i = 0; i < cap; ++i) prune_kept_.push_back(prune_slots_[key_slot(prune_keys_[i])]);
  adjacency_.assign(n, layer, prune_kept_);
}

}  // namespace zudarav
