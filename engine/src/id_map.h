// Hash map from a caller's 64-bit id to a dense slot number.
//
// Open addressing with linear probing and backward-shift deletion, so there
// are no tombstones and lookups stay short after many removals. The hash is
// keyed with fresh random words per map, so ids chosen by an adversary cannot
// force long probe chains.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zudarav {

class IdMap {
 public:
  static constexpr uint64_t kAbsent = ~uint64_t{0};

  IdMap();

  size_t size() const { return size_; }
  // Room for n entries without rehashing.
  void reserve(size_t n);
  // The slot of id, or kAbsent.
  uint64_t find(uint64_t id) const;
  bool contains(uint64_t id) const { return find(id) != kAbsent; }
  // Starts loading the cell where a probe for id begins; batch loops call it
  // a few ids ahead so the random accesses overlap. Valid until the map grows.
  void prefetch(uint64_t id) const {
    if (!cells_.empty()) __builtin_prefetch(&cells_[home(id)]);
  }
  // Adds id -> slot; returns false, changing nothing, when id is present.
  bool insert(uint64_t id, uint64_t slot);
  // Overwrites the slot of an id that is present.
  void assign(uint64_t id, uint64_t slot);
  // Removes id; returns its slot, or kAbsent when it was not present.
  uint64_t erase(uint64_t id);

 private:
  size_t home(uint64_t id) const;
  size_t probe(uint64_t id) const;  // position of id, or of the empty cell ending its chain
  void grow_to(size_t cells);

  // An id and its slot share a cell, so a probe touches one cache line.
  struct Cell {
    uint64_t id;
    uint64_t slot;  // kAbsent marks an empty cell
  };

  uint64_t key0_, key1_;
  std::vector<Cell> cells_;
  size_t size_ = 0;
  size_t mask_ = 0;
};

}  // namespace zudarav
