// Reverse links, and cutting back a list that one overfills by the index's
// prune rule.
#include <algorithm>
#include <new>

#include "float_ord.h"
#include "graph.h"
#include "layer_search.h"

namespace zudarav {

void Graph::add_reverse_link(uint32_t n, int32_t layer, uint32_t s) {
  const uint64_t cap = layer == 0 ? params_.m_max0 : params_.m_max;
  const std::span<const uint32_t> list = adjacency_.list(n, layer);
  if (list.size() < cap) {
    adjacency_.append(n, layer, s);
    return;
  }
  // The candidates: the list, then s, with their distances to n.
  prune_slots_.assign(list.begin(), list.end());
  prune_slots_.push_back(s);
  prune_distances_.resize(prune_slots_.size());
  score(*this, vectors_.at(n), prune_slots_.data(), prune_slots_.size(), prune_distances_.data());
  if (params_.prune == Prune::Diverse) {
    reselect_diverse(n, layer, cap);
  } else {
    order_prune_candidates();
    prune_kept_.clear();
    for (uint64_t i = 0; i < cap; ++i) prune_kept_.push_back(prune_slots_[key_slot(prune_keys_[i])]);
  }
  adjacency_.assign(n, layer, prune_kept_);
}

// Equal distances keep list order (s last), which the position in the low
// bits of each key preserves.
void Graph::order_prune_candidates() {
  prune_keys_.clear();
  for (uint32_t i = 0; i < prune_slots_.size(); ++i) {
    prune_keys_.push_back((uint64_t{float_ord_key(prune_distances_[i])} << 32) | i);
  }
  std::sort(prune_keys_.begin(), prune_keys_.end());
}

void Graph::reselect_diverse(uint32_t n, int32_t layer, uint64_t cap) {
  const uint32_t known = layer == 0 && n < diverse_kept_.size() ? diverse_kept_[n] : 0;
  uint64_t kept;
  if (known == 0 || !reselect_known(cap, known - 1, &kept)) {
    order_prune_candidates();
    prune_ordered_.clear();
    for (uint64_t key : prune_keys_) {
      const uint32_t i = key_slot(key);
      prune_ordered_.push_back({scored_key(prune_distances_[i], prune_slots_[i]), prune_distances_[i]});
    }
    kept = select_neighbors(prune_ordered_, cap, prune_kept_);
  }
  if (layer == 0) remember_kept(n, kept);
}

// The list is the rule's own output: the k neighbours the heuristic kept, in
// the order it met them (nearest to n first), then the rejected ones that
// filled it, in the same order. Met again with s among them, every candidate
// ahead of s faces the same kept neighbours as before and is decided as
// before, s is decided against the kept ones ahead of it, and a rejected s
// changes no other decision. A kept s changes none either unless it rejects
// a kept neighbour behind it; that case is left to the full rule.
bool Graph::reselect_known(uint64_t cap, uint64_t k, uint64_t* kept) {
  const uint32_t s = prune_slots_[cap];
  const uint32_t own = float_ord_key(prune_distances_[cap]);
  auto key = [&](uint64_t i) { return float_ord_key(prune_distances_[i]); };
  // s comes after every candidate not farther from n, being last in list order.
  uint64_t at = 0;
  while (at < k && key(at) <= own) ++at;
  prune_kept_.clear();
  if (at == cap) {  // the heuristic had kept a full list before it met s
    prune_kept_.assign(prune_slots_.begin(), prune_slots_.begin() + cap);
    *kept = k;
    return true;
  }
  reselect_distances_.resize(k);
  score(*this, vectors_.at(s), prune_slots_.data(), at, reselect_distances_.data());
  bool rejected = false;
  for (uint64_t i = 0; i < at; ++i) rejected |= float_ord_key(reselect_distances_[i]) < own;
  if (rejected) {
    // s joins the rejected ones in order, and the last of them gives way.
    uint64_t r = k;
    while (r < cap && key(r) <= own) ++r;
    prune_kept_.assign(prune_slots_.begin(), prune_slots_.begin() + r);
    if (r < cap) {
      prune_kept_.push_back(s);
      prune_kept_.insert(prune_kept_.end(), prune_slots_.begin() + r,
                         prune_slots_.begin() + cap - 1);
    }
    *kept = k;
    return true;
  }
  score(*this, vectors_.at(s), prune_slots_.data() + at, k - at, reselect_distances_.data() + at);
  for (uint64_t j = at; j < k; ++j) {
    if (float_ord_key(reselect_distances_[j]) < key(j)) return false;
  }
  // s is kept among the kept ones; the rejected ones fill what room is left,
  // and the last candidate in that order gives way.
  prune_kept_.assign(prune_slots_.begin(), prune_slots_.begin() + at);
  prune_kept_.push_back(s);
  prune_kept_.insert(prune_kept_.end(), prune_slots_.begin() + at, prune_slots_.begin() + cap);
  prune_kept_.resize(cap);
  *kept = std::min(k + 1, cap);
  return true;
}

void Graph::remember_kept(uint32_t n, uint64_t kept) {
  if (n >= diverse_kept_.size()) {
    // Only a cache: when it cannot grow, n's list is re-selected in full
    // next time, with the same result.
    try {
      diverse_kept_.resize(count(), 0);
    } catch (const std::bad_alloc&) {
      return;
    }
  }
  diverse_kept_[n] = static_cast<uint32_t>(kept + 1);
}

}  // namespace zudarav
