// The state of a batch inserted by the parallel algorithm (parallel_insert.cpp):
// the batch, its levels drawn up front, and the buffers of one round, reused
// from round to round.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zudarav {

struct ParallelRounds {
  // A link from a node of the round back to an older node.
  struct ReverseLink {
    uint32_t target;
    int32_t layer;
    uint32_t source;

    auto operator<=>(const ReverseLink&) const = default;
  };

  std::span<const uint64_t> ids;
  const float* values;  // ids[i]'s vector is values + i * dim
  size_t threads;
  // The level of every node of the batch, drawn in batch order from a copy
  // of the generator: the draws serial insertion makes.
  std::vector<int32_t> levels;
  uint64_t rounds_done = 0;

  // One round: each node's plan (the form of InsertScratch::links) at
  // plans[plan_starts[j]], the reverse links sorted by target, layer and
  // source, and where each (target, layer) group starts among them.
  std::vector<uint64_t> plan_starts;
  std::vector<uint32_t> plans;
  std::vector<ReverseLink> reverse;
  std::vector<size_t> group_starts;
};

}  // namespace zudarav
