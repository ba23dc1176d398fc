// What a batch insertion changes in the slots that were there before it,
// kept so that a batch stopped half-way can put the graph back as it was.
//
// An insertion changes the neighbour lists of old slots (reverse links and
// the cuts of full lists) and their entries in the diverse-prune cache; the
// slots it creates are simply dropped on undo. Before the first change to
// an old slot, the batch saves all of that slot's lists and its cache entry,
// once: a list's prior contents are what the undo puts back. Saving makes
// room first, so when memory runs out nothing is recorded; replaying
// allocates nothing.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zudarav {

class UndoLog {
 public:
  // A log for a graph of old_slots slots.
  explicit UndoLog(uint64_t old_slots) : held_(old_slots, 0) {}

  // Whether slot needs nothing saved: one the batch created, or one saved already.
  bool holds(uint32_t slot) const { return slot >= held_.size() || held_[slot] != 0; }

  // Saves an old slot's lists on layers 0..level (list_of(layer) gives each)
  // and its cache entry. Strong: when memory runs out nothing is recorded.
  template <class ListOf>
  void save(uint32_t slot, int32_t level, uint32_t cache_entry, ListOf&& list_of) {
    uint64_t words = 3;  // slot, level, cache entry
    for (int32_t layer = 0; layer <= level; ++layer) words += 1 + list_of(layer).size();
    words_.reserve(grown_size(words));
    words_.push_back(slot);
    words_.push_back(static_cast<uint32_t>(level));
    words_.push_back(cache_entry);
    for (int32_t layer = 0; layer <= level; ++layer) {
      const std::span<const uint32_t> list = list_of(layer);
      words_.push_back(static_cast<uint32_t>(list.size()));
      words_.insert(words_.end(), list.begin(), list.end());
    }
    held_[slot] = 1;
  }

  // Calls restore_list(slot, layer, entries) for every saved list and
  // restore_cache(slot, entry) for every saved slot.
  template <class RestoreList, class RestoreCache>
  void replay(RestoreList&& restore_list, RestoreCache&& restore_cache) const {
    const uint32_t* at = words_.data();
    const uint32_t* end = at + words_.size();
    while (at != end) {
      const uint32_t slot = at[0];
      const auto level = static_cast<int32_t>(at[1]);
      restore_cache(slot, at[2]);
      at += 3;
      for (int32_t layer = 0; layer <= level; ++layer) {
        restore_list(slot, layer, std::span<const uint32_t>(at + 1, at[0]));
        at += 1 + at[0];
      }
    }
  }

 private:
  // The capacity for `more` words: at least double the current one, so
  // saving stays amortised constant time.
  uint64_t grown_size(uint64_t more) const;

  std::vector<uint8_t> held_;     // per old slot: saved already
  std::vector<uint32_t> words_;  // per saved slot: slot, level, cache entry, then per layer its length and entries
};

}  // namespace zudarav
