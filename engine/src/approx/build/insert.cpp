// Linking a new node into the graph.
//
// An insertion runs in three steps so that running out of memory changes
// nothing: plan_links chooses the neighbours on every layer, reading the
// graph only; reserve_links makes room for the node and every link; link
// stores them with steps that cannot fail. A layer's lists are only read on
// that layer, so choosing every layer's neighbours before linking any gives
// the graph that linking layer by layer gives.
#include <algorithm>

#include "../../base/bulk_vector.h"
#include "../graph/float_ord.h"
#include "../graph/graph.h"
#include "insert_scratch.h"
#include "../graph/layer_search.h"

namespace zudarav {

void Graph::insert(uint64_t id, const float* vector) { insert_as(id, vector, false); }

void Graph::replace(uint64_t id, const float* vector) { insert_as(id, vector, true); }

void Graph::insert_as(uint64_t id, const float* vector, bool replacing) {
  // The level is drawn from a copy, which replaces the generator only once
  // the node is in.
  StdRng rng = rng_;
  const int32_t level = get_level(rng, params_.mult());
  InsertScratch& scratch = insert_scratch();
  plan_links(vector, level, scratch);
  reserve_links(vector, scratch.links.data(), level, scratch);
  if (replacing) remove(id);
  link(id, vector, level, scratch.links.data(), scratch);
  rng_ = rng;
}

void Graph::insert_batch(std::span<const uint64_t> ids, BulkVector<float>&& floats) {
  const float* values = floats.data();  // stays put when the storage takes floats over
  reserve_batch(ids.size(), std::move(floats));
  for (uint64_t i = 0; i < ids.size(); ++i) insert(ids[i], values + i * params_.dim);
}

void Graph::plan_links(const float* vector, int32_t level, InsertScratch& scratch) const {
  scratch.links.clear();
  if (!entry_point_) return;
  const Query query = query_for(vector);
  uint32_t ep = greedy_descent(*this, query, *entry_point_, max_level_, level + 1);
  for (int32_t layer = std::min(max_level_, level); layer >= 0; --layer) {
    search_layer(*this, query, ep, params_.ef_construction, layer, /*exclude_tombstones=*/false,
                 scratch.layer_result);
    select_neighbors(scratch.layer_result, params_.m, scratch.selected, scratch);
    scratch.links.push_back(static_cast<uint32_t>(scratch.selected.size()));
    scratch.links.insert(scratch.links.end(), scratch.selected.begin(), scratch.selected.end());
    // Never empty: nothing is excluded and the entry itself is a result.
    ep = key_slot(scratch.layer_result.front().key);
  }
}

void Graph::reserve_links(const float* vector, const uint32_t* links, int32_t level,
                          InsertScratch& scratch) {
  reserve_more(ext_ids_, 1);
  reserve_more(levels_, 1);
  reserve_more(tombstones_, 1);
  if (keeps_norms()) reserve_more(norms_, 1);
  id_map_.reserve(id_map_.size() + 1);
  // The new node's lists hold its chosen neighbours; each chosen neighbour's
  // list grows by one, or is cut back to its cap when full.
  uint64_t longest[2] = {0, 0};  // on layer 0, above it
  uint64_t pruned_cap = 0;
  for_each_planned_layer(links, level, [&](int32_t layer, std::span<const uint32_t> chosen) {
    const uint64_t cap = params_.cap(layer);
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
  scratch.reserve_cut(pruned_cap, params_.prune == Prune::Diverse);
  scratch.reserve_widened(params_.dim);
  vectors_.reserve(1);
  byte_rows_.reserve(vector, 1);
  codes_.reserve(1);
}

void Graph::link(uint64_t id, const float* vector, int32_t level, const uint32_t* links,
                 InsertScratch& scratch) {
  const uint32_t s = append_node(id, vector, level);
  if (!entry_point_) {
    entry_point_ = s;
    max_level_ = level;
    return;
  }
  for_each_planned_layer(links, level, [&](int32_t layer, std::span<const uint32_t> chosen) {
    adjacency_.assign(s, layer, chosen);
    for (uint32_t n : chosen) add_reverse_link(n, layer, s, scratch);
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
    const int32_t level = get_level(rng, params_.mult());
    upper_blocks += static_cast<uint64_t>(level);
    top = std::max(top, level);
  }
  const uint64_t slots = count() + n;
  // No list holds its own node or a repeat, nor more than its cap.
  const uint64_t longest = slots - 1;
  const uint64_t ef = std::min(params_.ef_construction, slots);
  const uint64_t chosen = std::min(params_.m, slots);
  // Planning: beams of width ef, up to `chosen` neighbours on each layer.
  reserve_layer_search(slots, ef, std::min(params_.m_max0(), longest));
  InsertScratch& scratch = insert_scratch();
  scratch.reserve_planning(ef, chosen, static_cast<uint64_t>(top + 1));
  scratch.reserve_cut(std::min(params_.m_max0(), longest), params_.prune == Prune::Diverse);
  scratch.reserve_widened(params_.dim);
  // Storing.
  reserve_more(ext_ids_, n);
  reserve_more(levels_, n);
  reserve_more(tombstones_, n);
  if (keeps_norms()) reserve_more(norms_, n);
  id_map_.reserve(id_map_.size() + n);
  adjacency_.reserve(n, upper_blocks, longest, longest);
  byte_rows_.reserve(floats.data(), n);
  codes_.reserve(n);
  vectors_.keep(std::move(floats));  // last: takes the buffer only once nothing else can fail
}

InsertScratch& insert_scratch() {
  thread_local InsertScratch scratch;
  return scratch;
}

void InsertScratch::reserve_planning(uint64_t ef, uint64_t m, uint64_t layers) {
  layer_result.reserve(ef);
  selected.reserve(m);
  alive.reserve(ef);
  rejected.reserve(ef);
  open.reserve(ef);
  open_slots.reserve(ef);
  open_distances.reserve(ef);
  links.reserve(layers * (1 + m));
}

void InsertScratch::reserve_cut(uint64_t cap, bool diverse) {
  if (cap == 0) return;
  prune_slots.reserve(cap + 1);
  prune_distances.reserve(cap + 1);
  prune_keys.reserve(cap + 1);
  prune_kept.reserve(cap + 1);
  if (!diverse) return;
  prune_ordered.reserve(cap + 1);
  reselect_distances.reserve(cap + 1);
  rejected.reserve(cap + 1);
  settled.reserve(cap + 1);
  open.reserve(cap + 1);
  open_slots.reserve(cap + 1);
  open_distances.reserve(cap + 1);
  alive.reserve(cap + 1);
}

}  // namespace zudarav
