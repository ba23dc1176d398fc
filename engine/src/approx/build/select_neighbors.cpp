// The neighbour rule: which of a node's candidates, ordered nearest first,
// it keeps. Insertion picks a new node's links with it, and the "diverse"
// pruning (prune.cpp) re-selects an overfull list with it.
#include <algorithm>

#include "../graph/float_ord.h"
#include "../graph/graph.h"
#include "../graph/layer_search.h"
#include "insert_scratch.h"

namespace zudarav {

size_t Graph::select_neighbors(std::span<const Scored> ordered, uint64_t m,
                               std::vector<uint32_t>& selected, InsertScratch& scratch) const {
  selected.clear();
  if (ordered.size() <= m) {
    for (const Scored& c : ordered) selected.push_back(key_slot(c.key));
    return selected.size();
  }
  scratch.rejected.assign(ordered.size(), 0);
  return select_from(ordered, m, {}, selected, scratch);
}

size_t Graph::select_from(std::span<const Scored> ordered, uint64_t m,
                          std::span<const uint8_t> settled, std::vector<uint32_t>& selected,
                          InsertScratch& scratch) const {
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
  //
  // `alive` holds the candidates not rejected so far, in order: the only
  // ones a kept neighbour still needs to face, fewer with every round.
  std::vector<uint8_t>& rejected = scratch.rejected;
  std::vector<uint32_t>& alive = scratch.alive;
  std::vector<uint32_t>& open = scratch.open;
  alive.clear();
  for (size_t c = 0; c < ordered.size(); ++c) {
    if (rejected[c] == 0) alive.push_back(static_cast<uint32_t>(c));
  }
  size_t reached = ordered.size();  // the rule stops when the list is full
  for (size_t a = 0; a < alive.size() && selected.size() < m; ++a) {
    const uint32_t c = alive[a];
    selected.push_back(key_slot(ordered[c].key));
    if (selected.size() == m) {
      reached = c;
      break;
    }
    const bool settled_from_c = !settled.empty() && settled[c] != 0;
    open.clear();
    for (size_t later = a + 1; later < alive.size(); ++later) {
      if (!(settled_from_c && settled[alive[later]] != 0)) open.push_back(alive[later]);
    }
    if (open.empty()) continue;
    reject_from(selected.back(), ordered, scratch);
    alive.erase(std::remove_if(alive.begin() + static_cast<ptrdiff_t>(a) + 1, alive.end(),
                               [&](uint32_t later) { return rejected[later] != 0; }),
                alive.end());
  }
  const size_t kept = selected.size();
  for (size_t c = 0; c < reached && selected.size() < m; ++c) {
    if (rejected[c] != 0) selected.push_back(key_slot(ordered[c].key));
  }
  return kept;
}

void Graph::reject_from(uint32_t kept, std::span<const Scored> ordered,
                        InsertScratch& scratch) const {
  const std::vector<uint32_t>& open = scratch.open;
  std::vector<uint32_t>& open_slots = scratch.open_slots;
  std::vector<float>& open_distances = scratch.open_distances;
  open_slots.resize(open.size());
  open_distances.resize(open.size());
  for (size_t i = 0; i < open.size(); ++i) open_slots[i] = key_slot(ordered[open[i]].key);
  // The candidates were just scored against the node being linked.
  score(*this, stored_query(kept, scratch.widened), open_slots.data(), open_slots.size(),
        RowSource::Cache, open_distances.data());
  for (size_t i = 0; i < open.size(); ++i) {
    if (float_ord_key(open_distances[i]) < key_distance(ordered[open[i]].key)) {
      scratch.rejected[open[i]] = 1;
    }
  }
}

}  // namespace zudarav
