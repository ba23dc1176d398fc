// An allow-list of ids turned into the slots of one index state: a bitset
// over the slots for tests during a walk, and the allowed slots in ascending
// order for scans. Built under the index's lock, once per call, and valid
// while that lock is held. Ids the index does not hold are left out; so are
// repeats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "../base/bulk_vector.h"
#include "../base/id_map.h"

namespace zudarav {

class SlotFilter {
 public:
  // find(id) is the index's slot of id (below `slots`) or IdMap::kAbsent.
  template <class Find>
  SlotFilter(std::span<const uint64_t> ids, size_t slots, Find&& find) : words_((slots + 63) / 64, 0) {
    for (uint64_t id : ids) {
      const uint64_t slot = find(id);
      if (slot != IdMap::kAbsent) words_[slot / 64] |= uint64_t{1} << (slot % 64);
    }
    list_allowed();
  }

  bool allows(size_t slot) const { return (words_[slot / 64] >> (slot % 64)) & 1; }
  const uint64_t* words() const { return words_.data(); }
  // The allowed slots, ascending.
  std::span<const size_t> slots() const { return slots_; }

 private:
  void list_allowed();

  SmallPageVector<uint64_t> words_;
  std::vector<size_t> slots_;
};

}  // namespace zudarav
