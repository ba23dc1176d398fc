// Hash map from a caller's 64-bit id to a dense slot number.
//
// Open addressing with linear probing and backward-shift deletion, so there
// are no tombstones and lookups stay short after many removals. The hash is
// keyed with fresh random words per map, so ids chosen by an adversary cannot
// force long probe chains.
//
// Growing the table is strong: when memory runs out, insert() and reserve()
// leave the map as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "bulk_vector.h"

namespace zudarav {

class IdMap {
 public:
  static constexpr uint64_t kAbsent = ~uint64_t{0};

  IdMap();

  size_t size() const { return size_; }
  // Room for n entries without rehashing.
  void reserve(size_t n);
  // The slot of id, or kAbsent.
  uint64_t find(uint64_t id) const {
    if (size_ == 0) return kAbsent;
    return cells_[probe(id)].slot;
  }
  bool contains(uint64_t id) const { return find(id) != kAbsent; }
  // Starts loading the cell where a probe for id begins; batch loops call it
  // a few ids ahead so the random accesses overlap. Valid until the map grows.
  void prefetch(uint64_t id) const {
    if (!cells_.empty()) __builtin_prefetch(&cells_[home(id)]);
  }
  // Adds id -> slot; returns false, changing nothing, when id is present.
  bool insert(uint64_t id, uint64_t slot) {
    if ((size_ + 1) * 2 > cells_.size()) grow_to(cells_for(size_ + 1));
    Cell& cell = cells_[probe(id)];
    if (cell.slot != kAbsent) return false;
    cell = Cell{id, slot};
    ++size_;
    return true;
  }
  // Adds ids[i] -> first_slot + i for each i in order, all or nothing: on
  // the first id already present (stored before, or earlier in ids) the ids
  // added so far are withdrawn and its position is returned; ids.size() when
  // every id went in. Needs room for all of them reserved first, so that it
  // cannot fail for want of memory.
  size_t insert_all(std::span<const uint64_t> ids, uint64_t first_slot);
  // Overwrites the slot of an id that is present.
  void assign(uint64_t id, uint64_t slot);
  // Removes id; returns its slot, or kAbsent when it was not present.
  uint64_t erase(uint64_t id);

 private:
  // Cells needed to hold n entries at a load factor of at most one half.
  static size_t cells_for(size_t n);

  // An id and its slot share a cell, so a probe touches one cache line.
  struct Cell {
    uint64_t id;
    uint64_t slot;  // kAbsent marks an empty cell
  };
  using Cells = SmallPageVector<Cell>;

  size_t home(uint64_t id, size_t mask) const {
    uint64_t h = (id ^ key0_) * key1_;
    h ^= h >> 32;
    h *= 0x9e3779b97f4a7c15ull;
    h ^= h >> 29;
    return static_cast<size_t>(h) & mask;
  }
  size_t home(uint64_t id) const { return home(id, mask_); }
  // The position of id in cells (a table of mask + 1 cells), or of the empty
  // cell that ends its probe chain.
  size_t probe(const Cells& cells, size_t mask, uint64_t id) const {
    size_t i = home(id, mask);
    while (cells[i].slot != kAbsent && cells[i].id != id) i = (i + 1) & mask;
    return i;
  }
  size_t probe(uint64_t id) const { return probe(cells_, mask_, id); }
  // Rehashes into a new table of `cells` cells, allocated before anything
  // moves: on failure the map is unchanged.
  void grow_to(size_t cells);

  uint64_t key0_, key1_;
  Cells cells_;
  size_t size_ = 0;
  size_t mask_ = 0;
};

}  // namespace zudarav
