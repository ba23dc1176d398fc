// Linking a new node into the graph.
//
// An insertion runs in three steps so that running out of memory changes
// nothing: plan_links chooses the neighbours on every layer, reading the
// graph only; reserve_links makes room for the node and every link; link
// stores them with steps that cannot fail. A layer's lists are only read on
// that layer, so choosing every layer's neighbours before linking any gives
// the graph that linking layer by layer gives.
#include <algorithm>

#include "../bulk_vector.h"
#include "float_ord.h"
#include "graph.h"
#include "layer_search.h"

namespace zudarav {

void Graph::insert(uint64_t id, const float* vector) { insert_as(id, vector, false); }

void Graph::replace(uint64_t id, const float* vector) { insert_as(id, vector, true); }

void Graph::insert_as(uint64_t id, const float* vector, bool replacing) {
  // The level is drawn from a copy, which replaces the generator only once
  // the node is in.
  StdRng rng = rng_;
  const int32_t level = get_level(rng, params_.mult);
  plan_links(vector, level);
  reserve_links(level);
  if (replacing) remove(id);
  link(id, vector, level);
  rng_ = rng;
}

void Graph::insert_batch(std::span<const uint64_t> ids, BulkVector<float>&& floats) {
  const float* values = floats.data();  // stays put when the storage takes floats over
  reserve_batch(ids.size(), std::move(floats));
  for (uint64_t i = 0; i < ids.size(); ++i) insert(ids[i], values + i * params_.dim);
}

void Graph::plan_links(const float* vector, int32_t level) {
  links_.clear();
  if (!entry_point_) return;
  uint32_t ep = greedy_descent(*this, vector, *entry_point_, max_level_, level + 1);
  for (int32_t layer = std::min(max_level_, level); layer >= 0; --layer) {
    search_layer(*this, vector, ep, params_.ef_construction, layer, /*exclude_tombstones=*/false,
                 layer_result_);
    select_neighbors(layer_result_, params_.m);
    links_.push_back(static_cast<uint32_t>(selected_.size()));
    links_.insert(links_.end(), selected_.begin(), selected_.end());
    // Never empty: nothing is excluded and the entry itself is a result.
    ep = key_slot(layer_result_.front().key);
  }
}

template <class Fn>
void Graph::for_each_planned_layer(int32_t level, Fn&& fn) const {
  if (!entry_point_) return;
  const uint32_t* run = links_.data();
  for (int32_t layer = std::min(max_level_, level); layer >= 0; --layer) {
    fn(layer, std::span<const uint32_t>(run + 1, run[0]));
    run += 1 + run[0];
  }
}

void Graph::reserve_links(int32_t level) {
  reserve_more(ext_ids_, 1);
  reserve_more(levels_, 1);
  reserve_more(tombstones_, 1);
  id_map_.reserve(id_map_.size() + 1);
  // The new node's lists hold its chosen neighbours; each chosen neighbour's
  // list grows by one, or is cut back to its cap when full.
  uint64_t longest[2] = {0, 0};  // on layer 0, above it
  uint64_t pruned_cap = 0;
  for_each_planned_layer(level, [&](int32_t layer, std::span<const uint32_t> chosen) {
    const uint64_t cap = layer == 0 ? params_.m_max0 : params_.m_max;
    uint64_t& most = longest[layer == 0 ? 0 : 1];
    most = std::max<uint64_t>(most, chosen.size());
    for (uint32_t n : chosen) {
      const uint64_t size = neighbors(n, layer).size();
      if (size < cap) {
        most = std::max(most, size + 1);
      } else {
        pruned_cap = std::max(pruned_cap, cap);
      }
    }
  });
  adjacency_.reserve(1, static_cast<uint64_t>(level), longest[0], longest[1]);
  reserve_prune(pruned_cap);
  vectors_.reserve(1);
}

void Graph::link(uint64_t id, const float* vector, int32_t level) {
  const uint32_t s = append_node(id, vector, level);
  if (!entry_point_) {
    entry_point_ = s;
    max_level_ = level;
    return;
  }
  for_each_planned_layer(level, [&](int32_t layer, std::span<const uint32_t> chosen) {
    adjacency_.assign(s, layer, chosen);
    for (uint32_t n : chosen) add_reverse_link(n, layer, s);
  });
  if (level > max_level_) {
    entry_point_ = s;
    max_level_ = level;
  }
}

void Graph::reserve_batch(uint64_t n, BulkVector<float>&& floats) {
  if (n == 0) return;
  // The levels the batch will draw, from a copy of the generator.
  StdRng rng = rng_;
  uint64_t upper_blocks = 0;
  int32_t top = max_level_;
  for (uint64_t i = 0; i < n; ++i) {
    const int32_t level = get_level(rng, params_.mult);
    upper_blocks += static_cast<uint64_t>(level);
    top = std::max(top, level);
  }
  const uint64_t slots = count() + n;
  // No list holds its own node or a repeat, nor more than its cap.
  const uint64_t longest = slots - 1;
  const uint64_t ef = std::min(params_.ef_construction, slots);
  const uint64_t chosen = std::min(params_.m, slots);
  // Planning: beams of width ef, up to `chosen` neighbours on each layer.
  reserve_layer_search(slots, ef, std::min(params_.m_max0, longest));
  layer_result_.reserve(ef);
  selected_.reserve(chosen);
  discarded_.reserve(ef);
  links_.reserve(static_cast<uint64_t>(top + 1) * (1 + chosen));
  // Storing.
  reserve_more(ext_ids_, n);
  reserve_more(levels_, n);
  reserve_more(tombstones_, n);
  id_map_.reserve(id_map_.size() + n);
  adjacency_.reserve(n, upper_blocks, longest, longest);
  reserve_prune(std::min(params_.m_max0, longest));
  vectors_.keep(std::move(floats));  // last: takes the buffer only once nothing else can fail
}

void Graph::reserve_prune(uint64_t cap) {
  if (cap == 0) return;
  prune_slots_.reserve(cap + 1);
  prune_distances_.reserve(cap + 1);
  prune_keys_.reserve(cap + 1);
  prune_kept_.reserve(cap);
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
