// The buffers one thread uses while it links nodes: planning a node's links
// (the beam results and the neighbour heuristic) and cutting back the lists
// that a reverse link overfills. Kept per thread, like the layer search's
// buffers, so that a batch inserted from several threads shares nothing but
// the graph, and a thread allocates nothing per insertion once warm.
#pragma once

#include <cstdint>
#include <vector>

#include "../graph/float_ord.h"

namespace zudarav {

struct InsertScratch {
  // For each layer the node will link, top layer first, the number of its
  // chosen neighbours, then their slots.
  std::vector<uint32_t> links;
  std::vector<Scored> layer_result;
  std::vector<uint32_t> selected;
  std::vector<uint8_t> rejected, settled;  // per candidate of a selection
  std::vector<uint32_t> alive;             // candidates not yet rejected
  std::vector<uint32_t> open, open_slots;  // those a kept neighbour must face
  std::vector<float> open_distances;
  // One cut: the list, then the new slot, with their distances to the
  // list's owner; the cut list goes to prune_kept.
  std::vector<uint32_t> prune_slots, prune_kept;
  std::vector<float> prune_distances;
  std::vector<uint64_t> prune_keys;
  std::vector<Scored> prune_ordered;
  std::vector<float> reselect_distances;
  std::vector<float> widened;  // a stored slot's values (Graph::stored_query)

  // Room for planning a node with beams of width ef, choosing up to m
  // neighbours on each of up to `layers` layers.
  void reserve_planning(uint64_t ef, uint64_t m, uint64_t layers);
  // Room for cutting lists of up to cap entries; the diverse rule also runs
  // the heuristic over the cap + 1 candidates.
  void reserve_cut(uint64_t cap, bool diverse);
  // Room for a stored slot's dim values.
  void reserve_widened(uint64_t dim) { widened.reserve(dim); }
};

// The calling thread's buffers.
InsertScratch& insert_scratch();

}  // namespace zudarav
