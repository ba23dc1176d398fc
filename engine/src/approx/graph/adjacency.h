// The neighbour lists of every slot, laid out for search: layer 0 in one
// arena with one block per slot, the upper layers in another with level(s)
// consecutive blocks per slot, the first at upper_start[s]. Lists on layer 0
// hold at most m_max0 slots, lists above at most m_max.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "../../base/bulk_vector.h"
#include "neighbor_arena.h"

namespace zudarav {

class Adjacency {
 public:
  Adjacency(uint64_t m_max0, uint64_t m_max) : layer0_(m_max0), upper_(m_max) {}

  uint64_t slots() const { return upper_start_.size(); }
  // The layers slot has lists on: its level + 1.
  uint64_t layers(uint32_t slot) const {
    const uint64_t end = slot + 1 < slots() ? upper_start_[slot + 1] : upper_.blocks();
    return end - upper_start_[slot] + 1;
  }
  // Room for n more slots' layer-0 lists.
  void reserve(uint64_t n) { reserve(n, 0, 0, 0); }
  // Room for n more slots whose upper layers take upper_blocks blocks in all,
  // with lists of up to longest0 entries on layer 0 and longest_upper above:
  // adding those slots and appending to lists shorter than that cannot fail.
  // On failure every list is as it was.
  void reserve(uint64_t n, uint64_t upper_blocks, uint64_t longest0, uint64_t longest_upper) {
    layer0_.reserve(n, longest0);
    upper_.reserve(upper_blocks, longest_upper);
    reserve_more(upper_start_, n);
  }
  // Appends a slot with empty lists on layers 0..level.
  void add_slot(int32_t level) {
    layer0_.add_blocks(1);
    upper_start_.push_back(static_cast<uint32_t>(upper_.blocks()));
    upper_.add_blocks(static_cast<uint64_t>(level));
  }

  // Drops every slot from `slots` on; cannot fail.
  void truncate(uint64_t slots) {
    if (slots >= this->slots()) return;
    upper_.truncate(upper_start_[slots]);
    layer0_.truncate(slots);
    upper_start_.resize(slots);
  }

  // Whether every list up to its layer's cap fits its block: appending and
  // assigning then write only that list's block, nothing shared.
  bool lists_fit_blocks() const { return layer0_.full_stride() && upper_.full_stride(); }

  std::span<const uint32_t> list(uint32_t slot, int32_t layer) const {
    return arena(layer).list(block_of(slot, layer));
  }
  // The block that holds the list (and, when it is kept apart, where it
  // lies), for prefetching.
  std::span<const std::byte> block(uint32_t slot, int32_t layer) const {
    const NeighborArena& a = arena(layer);
    return {reinterpret_cast<const std::byte*>(a.block(block_of(slot, layer))), a.block_bytes()};
  }
  // Replaces a list; slots.size() is at most the layer's cap.
  void assign(uint32_t slot, int32_t layer, std::span<const uint32_t> slots) {
    arena(layer).assign(block_of(slot, layer), slots);
  }
  // Appends to a list shorter than the room reserve() made.
  void append(uint32_t slot, int32_t layer, uint32_t neighbor) {
    arena(layer).append(block_of(slot, layer), neighbor);
  }
  // Sets a list's length to n, at most the layer's cap, and returns its
  // entries for the caller to fill.
  std::span<uint32_t> resize_list(uint32_t slot, int32_t layer, uint64_t n) {
    return arena(layer).resize_list(block_of(slot, layer), n);
  }

  // While a graph is loaded from a source that holds at most `entries` list
  // entries for `slots` slots: layer 0's blocks widen only as far as they
  // take four words per such entry, the upper layers' not at all, and longer
  // lists are kept apart. The lists then take a small multiple of the
  // source's size besides the blocks every index of this M has.
  void limit_widening(uint64_t slots, uint64_t entries) {
    const uint64_t words_per_slot = slots == 0 ? 0 : 4 * entries / slots;
    layer0_.limit_widening(words_per_slot == 0 ? 0 : words_per_slot - 1);
    upper_.limit_widening(0);
  }
  void lift_widening_limits() {
    layer0_.lift_widening_limit();
    upper_.lift_widening_limit();
  }

 private:
  const NeighborArena& arena(int32_t layer) const { return layer == 0 ? layer0_ : upper_; }
  NeighborArena& arena(int32_t layer) { return layer == 0 ? layer0_ : upper_; }
  uint64_t block_of(uint32_t slot, int32_t layer) const {
    return layer == 0 ? slot : uint64_t{upper_start_[slot]} + static_cast<uint64_t>(layer) - 1;
  }

  NeighborArena layer0_;              // one block per slot
  NeighborArena upper_;               // level(s) consecutive blocks per slot
  SmallPageVector<uint32_t> upper_start_;  // slot -> block of its layer 1 in upper_
};

}  // namespace zudarav
