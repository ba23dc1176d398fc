#include "record.h"

#include <utility>

namespace zudarav {

void RecordIdMap::reserve(uint64_t n) {
  entries_.reserve(n);
  index_.reserve(n);
}

void RecordIdMap::put(uint64_t key, uint64_t slot) {
  if (index_.insert(key, entries_.size())) {
    entries_.push_back({key, slot});
  } else {
    entries_[index_.find(key)].slot = slot;
  }
}

void RecordIdMap::append(uint64_t key, uint64_t slot) { entries_.push_back({key, slot}); }

bool RecordIdMap::map_appended() {
  maps_to_slots_ = true;
  // Each insertion is a random access into a table larger than the caches:
  // the cells a few entries ahead are requested early so the misses overlap.
  constexpr size_t kAhead = 8;
  index_.reserve(entries_.size());  // prefetching needs a table that stays put
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i + kAhead < entries_.size()) index_.prefetch(entries_[i + kAhead].key);
    if (!index_.insert(entries_[i].key, entries_[i].slot)) return false;
  }
  return true;
}

IdMap RecordIdMap::into_slot_map() && {
  if (!maps_to_slots_) {
    for (const Entry& e : entries_) index_.assign(e.key, e.slot);
  }
  entries_ = {};
  return std::move(index_);
}

}  // namespace zudarav
