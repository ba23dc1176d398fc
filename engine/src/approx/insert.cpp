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
    select_neighbors(layer_result_, params_.m, selected_);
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
      if (undo_ != nullptr) save_for_undo(n);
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
  rejected_.reserve(ef);
  open_.reserve(ef);
  open_slots_.reserve(ef);
  open_distances_.reserve(ef);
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
  prune_kept_.reserve(cap + 1);
  if (params_.prune != Prune::Diverse) return;
  // The diverse rule runs the selection heuristic over the cap + 1 candidates.
  prune_ordered_.reserve(cap + 1);
  reselect_distances_.reserve(cap + 1);
  rejected_.reserve(cap + 1);
  open_.reserve(cap + 1);
  open_slots_.reserve(cap + 1);
  open_distances_.reserve(cap + 1);
  discarded_.reserve(cap + 1);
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
