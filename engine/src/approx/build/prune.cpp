// Reverse links, and cutting back a list that one overfills by the index's
// prune rule.
#include <algorithm>
#include <new>
#include <span>
#include <vector>

#include "../graph/float_ord.h"
#include "../graph/graph.h"
#include "insert_scratch.h"
#include "../graph/layer_search.h"

namespace zudarav {

namespace {

uint64_t prune_key(const InsertScratch& scratch, uint32_t i) {
  return (uint64_t{float_ord_key(scratch.prune_distances[i])} << 32) | i;
}

// Fills prune_keys with the candidates by distance, equal ones in list
// order (s last), which the position in the low bits of each key preserves.
void order_prune_candidates(InsertScratch& scratch) {
  scratch.prune_keys.clear();
  for (uint32_t i = 0; i < scratch.prune_slots.size(); ++i) {
    scratch.prune_keys.push_back(prune_key(scratch, i));
  }
  std::sort(scratch.prune_keys.begin(), scratch.prune_keys.end());
}

// The same for a list the rule cut before, whose first k entries it kept:
// those and the rest are each in that order already, so merging them and
// placing s (the last entry) is enough.
void merge_prune_candidates(InsertScratch& scratch, uint32_t k) {
  const auto s = static_cast<uint32_t>(scratch.prune_slots.size() - 1);
  const uint64_t s_key = prune_key(scratch, s);
  std::vector<uint64_t>& keys = scratch.prune_keys;
  keys.clear();
  uint32_t kept = 0, rejected = k;
  while (kept < k || rejected < s) {
    // No key is all ones: positions stay below the list's length.
    const uint64_t next_kept = kept < k ? prune_key(scratch, kept) : UINT64_MAX;
    const uint64_t next_rejected = rejected < s ? prune_key(scratch, rejected) : UINT64_MAX;
    if (next_kept < next_rejected) {
      keys.push_back(next_kept);
      ++kept;
    } else {
      keys.push_back(next_rejected);
      ++rejected;
    }
  }
  keys.insert(std::upper_bound(keys.begin(), keys.end(), s_key), s_key);
}

// prune_keys' order as the heuristic takes it, in prune_ordered.
std::span<const Scored> prune_candidates_in_order(InsertScratch& scratch) {
  scratch.prune_ordered.clear();
  for (uint64_t key : scratch.prune_keys) {
    const uint32_t i = key_slot(key);
    const float distance = scratch.prune_distances[i];
    scratch.prune_ordered.push_back({scored_key(distance, scratch.prune_slots[i]), distance});
  }
  return scratch.prune_ordered;
}

}  // namespace

void Graph::add_reverse_link(uint32_t n, int32_t layer, uint32_t s, InsertScratch& scratch) {
  const uint64_t cap = params_.cap(layer);
  const std::span<const uint32_t> list = adjacency_.list(n, layer);
  if (list.size() < cap) {
    adjacency_.append(n, layer, s);
    return;
  }
  // The candidates: the list, then s, with their distances to n.
  std::vector<uint32_t>& slots = scratch.prune_slots;
  slots.assign(list.begin(), list.end());
  slots.push_back(s);
  scratch.prune_distances.resize(slots.size());
  score(*this, stored_query(n, scratch.widened), slots.data(), slots.size(), RowSource::Memory,
        scratch.prune_distances.data());
  if (params_.prune == Prune::Diverse) {
    reselect_diverse(n, layer, cap, scratch);
  } else {
    order_prune_candidates(scratch);
    scratch.prune_kept.clear();
    for (uint64_t i = 0; i < cap; ++i) {
      scratch.prune_kept.push_back(slots[key_slot(scratch.prune_keys[i])]);
    }
  }
  adjacency_.assign(n, layer, scratch.prune_kept);
}

void Graph::reselect_diverse(uint32_t n, int32_t layer, uint64_t cap, InsertScratch& scratch) {
  const uint32_t known = layer == 0 && n < diverse_kept_.size() ? diverse_kept_[n] : 0;
  uint64_t kept;
  if (known == 0) {
    order_prune_candidates(scratch);
    kept = select_neighbors(prune_candidates_in_order(scratch), cap, scratch.prune_kept, scratch);
  } else if (!reselect_known(cap, known - 1, &kept, scratch)) {
    kept = reselect_behind(cap, known - 1, scratch);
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
bool Graph::reselect_known(uint64_t cap, uint64_t k, uint64_t* kept,
                           InsertScratch& scratch) const {
  const std::vector<uint32_t>& slots = scratch.prune_slots;
  std::vector<uint32_t>& out = scratch.prune_kept;
  std::vector<float>& distances = scratch.reselect_distances;
  const uint32_t s = slots[cap];
  const uint32_t own = float_ord_key(scratch.prune_distances[cap]);
  auto key = [&](uint64_t i) { return float_ord_key(scratch.prune_distances[i]); };
  // s comes after every candidate not farther from n, being last in list order.
  uint64_t at = 0;
  while (at < k && key(at) <= own) ++at;
  out.clear();
  if (at == cap) {  // the heuristic had kept a full list before it met s
    out.assign(slots.begin(), slots.begin() + cap);
    *kept = k;
    return true;
  }
  distances.resize(k);
  // add_reverse_link has just scored the list against n.
  const Query query = stored_query(s, scratch.widened);
  score(*this, query, slots.data(), at, RowSource::Cache, distances.data());
  bool rejected = false;
  for (uint64_t i = 0; i < at; ++i) rejected |= float_ord_key(distances[i]) < own;
  if (rejected) {
    // s joins the rejected ones in order, and the last of them gives way.
    uint64_t r = k;
    while (r < cap && key(r) <= own) ++r;
    out.assign(slots.begin(), slots.begin() + r);
    if (r < cap) {
      out.push_back(s);
      out.insert(out.end(), slots.begin() + r, slots.begin() + cap - 1);
    }
    *kept = k;
    return true;
  }
  score(*this, query, slots.data() + at, k - at, RowSource::Cache, distances.data() + at);
  for (uint64_t j = at; j < k; ++j) {
    if (float_ord_key(distances[j]) < key(j)) return false;  // reselect_behind's case
  }
  // s is kept among the kept ones; the rejected ones fill what room is left,
  // and the last candidate in that order gives way.
  out.assign(slots.begin(), slots.begin() + at);
  out.push_back(s);
  out.insert(out.end(), slots.begin() + at, slots.begin() + cap);
  out.resize(cap);
  *kept = std::min(k + 1, cap);
  return true;
}

// The case reselect_known leaves: s is kept and rejects a kept neighbour
// behind it. The rule runs again, knowing what the last cut and
// reselect_known settled: every decision ahead of s stands; no kept
// neighbour ahead of s rejects it, and which kept ones behind it s rejects
// is known; and of two neighbours the last cut kept, neither rejects the
// other.
uint64_t Graph::reselect_behind(uint64_t cap, uint64_t k, InsertScratch& scratch) const {
  merge_prune_candidates(scratch, static_cast<uint32_t>(k));
  const std::span<const Scored> ordered = prune_candidates_in_order(scratch);
  const std::vector<float>& from_s = scratch.reselect_distances;
  std::vector<uint8_t>& rejected = scratch.rejected;
  std::vector<uint8_t>& settled = scratch.settled;
  rejected.assign(ordered.size(), 0);
  settled.assign(ordered.size(), 0);
  bool behind_s = false;
  for (size_t c = 0; c < ordered.size(); ++c) {
    const uint32_t i = key_slot(scratch.prune_keys[c]);
    if (i == cap) {
      behind_s = true;
      settled[c] = 1;
    } else if (i < k) {
      settled[c] = 1;
      rejected[c] = behind_s && float_ord_key(from_s[i]) < key_distance(ordered[c].key);
    } else {
      rejected[c] = !behind_s;
    }
  }
  scratch.prune_kept.clear();
  return select_from(ordered, cap, settled, scratch.prune_kept, scratch);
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
