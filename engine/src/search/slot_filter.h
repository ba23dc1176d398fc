// Which ids a search may return, turned into the slots of one index state: a
// bitset over the slots for tests during a walk, and the allowed slots in
// ascending order for scans. Built under the index's lock, once per call
// (per query for a batch's own lists), and valid while that lock is held.
// Ids the index does not hold are left out; so are repeats.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "../base/bulk_vector.h"
#include "../base/id_map.h"

namespace zudarav {

// The ids a search may return: those `allowed` lists (every id held, without
// it), less those `excluded` lists.
struct IdFilter {
  IdFilter() = default;
  // An allow-list alone.
  template <class Ids>
    requires std::convertible_to<const Ids&, std::span<const uint64_t>>
  IdFilter(const Ids& allowed_ids) : allowed(std::span<const uint64_t>(allowed_ids)) {}
  IdFilter(std::optional<std::span<const uint64_t>> allowed_ids,
           std::span<const uint64_t> excluded_ids)
      : allowed(allowed_ids), excluded(excluded_ids) {}

  std::optional<std::span<const uint64_t>> allowed;
  std::span<const uint64_t> excluded;

  // Whether it leaves out any id the index holds.
  bool filters() const { return allowed.has_value() || !excluded.empty(); }
};

class SlotFilter {
 public:
  // find(id) is the index's slot of id (below `slots`) or IdMap::kAbsent;
  // live(slot) whether a slot holds an id (every slot but a removed one).
  template <class Find, class Live>
  SlotFilter(const IdFilter& ids, size_t slots, Find&& find, Live&& live)
      : words_((slots + 63) / 64, 0) {
    if (ids.allowed) {
      for (uint64_t id : *ids.allowed) set(find(id));
    } else {
      for (size_t slot = 0; slot < slots; ++slot) {
        if (live(slot)) words_[slot / 64] |= uint64_t{1} << (slot % 64);
      }
    }
    for (uint64_t id : ids.excluded) {
      const uint64_t slot = find(id);
      if (slot != IdMap::kAbsent) words_[slot / 64] &= ~(uint64_t{1} << (slot % 64));
    }
    list_allowed();
  }
  // The allow-list `ids` alone.
  template <class Find>
  SlotFilter(std::span<const uint64_t> ids, size_t slots, Find&& find)
      : SlotFilter(IdFilter{ids, {}}, slots, std::forward<Find>(find), [](size_t) { return true; }) {}

  bool allows(size_t slot) const { return (words_[slot / 64] >> (slot % 64)) & 1; }
  const uint64_t* words() const { return words_.data(); }
  // The allowed slots, ascending.
  std::span<const size_t> slots() const { return slots_; }

 private:
  void set(uint64_t slot) {
    if (slot != IdMap::kAbsent) words_[slot / 64] |= uint64_t{1} << (slot % 64);
  }
  void list_allowed();

  SmallPageVector<uint64_t> words_;
  std::vector<size_t> slots_;
};

}  // namespace zudarav
