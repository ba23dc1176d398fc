// Inserting a batch on several threads, in rounds of growing size.
//
// In each round every node plans its links against the graph as it stood
// when the round began, the nodes in parallel. Then the round's nodes are
// appended in batch order with their own lists, and the links back to older
// nodes are grouped by (target, layer) and applied in source order, each
// overfull list cut back exactly as serial insertion cuts it, the groups in
// parallel. While threads run, nothing one of them writes is read or written
// by another, and what a node plans and a group leaves depends only on the
// graph at the round's start and the batch: the graph is the same for every
// thread count.
//
// Nodes of one round do not see each other. Rounds start at one node and
// double, up to a small share of the graph, so few links are missed. A node
// whose level tops the graph's moves the entry point; it is inserted alone,
// as serial insertion would insert it.
#include <algorithm>

#include "../../batch/batch_search.h"
#include "../../base/thread_pool.h"
#include "../graph/graph.h"
#include "insert_scratch.h"
#include "parallel_rounds.h"

namespace zudarav {

namespace {

// A round holds at most 1/kRoundShare of the graph's slots, and never more
// than kMaxRound nodes, so a progress report waits one round at most.
constexpr uint64_t kRoundShare = 50;
constexpr uint64_t kMaxRound = 1024;
// Nodes planned per claim of a thread: each plans for hundreds of microseconds.
constexpr size_t kPlanChunk = 4;
// (target, layer) groups linked per claim: each scores a list or two.
constexpr size_t kLinkChunk = 64;

}  // namespace

ParallelRounds Graph::parallel_rounds(std::span<const uint64_t> ids, const float* values,
                                      size_t threads) const {
  ParallelRounds batch;
  batch.ids = ids;
  batch.values = values;
  batch.threads = threads;
  batch.levels.reserve(ids.size());
  StdRng rng = rng_;
  for (uint64_t i = 0; i < ids.size(); ++i) batch.levels.push_back(get_level(rng, params_.mult()));
  return batch;
}

std::optional<uint64_t> Graph::insert_round(ParallelRounds& batch, uint64_t begin,
                                            StopCheck& stop) {
  const uint64_t end = round_end(batch, begin);
  if (end == begin + 1) {
    insert(batch.ids[begin], batch.values + begin * params_.dim);
  } else {
    if (!plan_round(batch, begin, end, stop)) return std::nullopt;
    link_round(batch, begin, end);
  }
  ++batch.rounds_done;
  return end;
}

uint64_t Graph::round_end(const ParallelRounds& batch, uint64_t begin) const {
  if (batch.levels[begin] > max_level_) return begin + 1;
  const uint64_t cap = std::clamp<uint64_t>(count() / kRoundShare, 1, kMaxRound);
  const uint64_t doubled = uint64_t{1} << std::min<uint64_t>(batch.rounds_done, 32);
  const uint64_t size = std::min(cap, doubled);
  uint64_t end = begin + 1;
  while (end < batch.ids.size() && end - begin < size && batch.levels[end] <= max_level_) ++end;
  return end;
}

bool Graph::plan_round(ParallelRounds& batch, uint64_t begin, uint64_t end,
                       StopCheck& stop) const {
  const uint64_t nodes = end - begin;
  batch.plan_starts.resize(nodes + 1);
  batch.plan_starts[0] = 0;
  for (uint64_t j = 0; j < nodes; ++j) {
    const auto layers = static_cast<uint64_t>(std::min(batch.levels[begin + j], max_level_) + 1);
    batch.plan_starts[j + 1] = batch.plan_starts[j] + layers * (1 + params_.m);
  }
  batch.plans.resize(batch.plan_starts[nodes]);
  // A round of many nodes can take longer than the caller may wait for a
  // stop, so the caller's thread asks between chunks and while it waits; a
  // yes ends the planning, which has changed nothing. Running out of memory
  // is thrown (std::bad_alloc) and reaches this thread.
  BatchStop stopping(&stop);
  const Status planned = parallel_for(
      nodes, kPlanChunk, batch.threads,
      [&](size_t first, size_t last) -> Status {
        if (stopping.requested()) return stopped("add_batch");
        InsertScratch& scratch = insert_scratch();
        for (size_t j = first; j < last; ++j) {
          const uint64_t i = begin + j;
          plan_links(batch.values + i * params_.dim, batch.levels[i], scratch);
          std::ranges::copy(scratch.links, batch.plans.begin() + batch.plan_starts[j]);
        }
        return {};
      },
      [&] { (void)stopping.requested(); });
  return planned.ok();
}

void Graph::link_round(ParallelRounds& batch, uint64_t begin, uint64_t end) {
  const auto first_slot = static_cast<uint32_t>(count());
  auto plan_of = [&](uint64_t j) { return batch.plans.data() + batch.plan_starts[j]; };

  // What may fail comes first: the reverse links in order, and the undo
  // log's copies of the lists they will change.
  batch.reverse.clear();
  for (uint64_t j = 0; j < end - begin; ++j) {
    const auto source = static_cast<uint32_t>(first_slot + j);
    for_each_planned_layer(plan_of(j), batch.levels[begin + j],
                           [&](int32_t layer, std::span<const uint32_t> chosen) {
      for (uint32_t n : chosen) batch.reverse.push_back({n, layer, source});
    });
  }
  std::sort(batch.reverse.begin(), batch.reverse.end());
  batch.group_starts.clear();
  for (size_t r = 0; r < batch.reverse.size(); ++r) {
    const ParallelRounds::ReverseLink& link = batch.reverse[r];
    if (r > 0 && link.target == batch.reverse[r - 1].target &&
        link.layer == batch.reverse[r - 1].layer) {
      continue;
    }
    batch.group_starts.push_back(r);
    save_for_undo(link.target);
  }
  batch.group_starts.push_back(batch.reverse.size());
  // A cut records its target's entry, which must not move while threads write.
  if (params_.prune == Prune::Diverse && diverse_kept_.size() < first_slot) {
    diverse_kept_.resize(first_slot, 0);
  }

  // Then steps that cannot fail: the batch made room for its nodes and links.
  for (uint64_t j = 0; j < end - begin; ++j) {
    const uint64_t i = begin + j;
    const uint32_t s = append_node(batch.ids[i], batch.values + i * params_.dim, batch.levels[i]);
    for_each_planned_layer(plan_of(j), batch.levels[i],
                           [&](int32_t layer, std::span<const uint32_t> chosen) {
      adjacency_.assign(s, layer, chosen);
    });
    get_level(rng_, params_.mult());  // the draw that gave batch.levels[i]
  }

  // Each group writes one list (and its owner's cache entry) and reads only
  // vectors; while a list could outgrow its block, the groups run in turn.
  const size_t threads = adjacency_.lists_fit_blocks() ? batch.threads : 1;
  const size_t groups = batch.group_starts.size() - 1;
  (void)parallel_for(groups, kLinkChunk, threads, [&](size_t first, size_t last) -> Status {
    InsertScratch& scratch = insert_scratch();
    for (size_t g = first; g < last; ++g) {
      for (size_t r = batch.group_starts[g]; r < batch.group_starts[g + 1]; ++r) {
        const ParallelRounds::ReverseLink& link = batch.reverse[r];
        add_reverse_link(link.target, link.layer, link.source, scratch);
      }
    }
    return {};
  });
}

}  // namespace zudarav
