// A batch insertion that its caller may stop half-way: everything the batch
// changed is undone, so the graph is exactly as it was before the call.
#include <utility>

#include "../graph/graph.h"
#include "parallel_rounds.h"

namespace zudarav {

Graph::BatchStart Graph::batch_start() const {
  return {count(), vectors_.mark(), byte_rows_.mark(), codes_.mark(), entry_point_, max_level_, rng_,
          diverse_kept_.size()};
}

bool Graph::insert_batch(std::span<const uint64_t> ids, BulkVector<float>&& floats,
                         ProgressTicker& ticker, std::optional<size_t> threads) {
  // Saved before anything changes; the storage may take floats over below.
  BatchStart start = batch_start();
  UndoLog undo(count());
  const float* values = floats.data();
  std::optional<ParallelRounds> rounds;
  if (threads) rounds.emplace(parallel_rounds(ids, values, *threads));
  reserve_batch(ids.size(), std::move(floats));
  undo_ = &undo;
  uint64_t done = 0;
  bool finished = false;
  // A round's planning asks the batch's progress whether to go on.
  TickerStop stop(ticker);
  try {
    while (done < ids.size() && ticker.tick(done)) {
      if (!rounds) {
        insert(ids[done], values + done * params_.dim);
        ++done;
      } else if (const std::optional<uint64_t> end = insert_round(*rounds, done, stop)) {
        done = *end;
      } else {
        break;
      }
    }
    finished = done == ids.size() && ticker.finish();
  } catch (...) {
    // A round may fail with some of its nodes in: the slots say how many.
    roll_back(std::move(start), ids.first(count() - start.slots));
    throw;
  }
  if (!finished) {
    roll_back(std::move(start), ids.first(done));
    return false;
  }
  undo_ = nullptr;
  return true;
}

void Graph::save_for_undo(uint32_t n) {
  if (undo_->holds(n)) return;
  const uint32_t cache_entry = n < diverse_kept_.size() ? diverse_kept_[n] : 0;
  undo_->save(n, level(n), cache_entry, [&](int32_t layer) { return neighbors(n, layer); });
}

void Graph::roll_back(BatchStart&& start, std::span<const uint64_t> inserted) {
  // The batch's slots go first, so that every list left is an old slot's.
  for (auto id = inserted.rbegin(); id != inserted.rend(); ++id) id_map_.erase(*id);
  ext_ids_.resize(start.slots);
  levels_.resize(start.slots);
  tombstones_.resize(start.slots);
  if (keeps_norms()) norms_.resize(start.slots);
  adjacency_.truncate(start.slots);
  vectors_.rewind(std::move(start.vectors));
  byte_rows_.rewind(std::move(start.byte_rows));
  codes_.rewind(std::move(start.codes));
  diverse_kept_.resize(std::min<uint64_t>(diverse_kept_.size(), start.cache_size));
  // Each list goes back to its length before the batch, which fit then.
  undo_->replay(
      [&](uint32_t slot, int32_t layer, std::span<const uint32_t> list) {
        adjacency_.assign(slot, layer, list);
      },
      [&](uint32_t slot, uint32_t entry) {
        if (slot < diverse_kept_.size()) diverse_kept_[slot] = entry;
      });
  entry_point_ = start.entry_point;
  max_level_ = start.max_level;
  rng_ = start.rng;
  undo_ = nullptr;
}

}  // namespace zudarav
