// Neighbour lists of one kind of layer, stored back to back in one array.
//
// Every list is a block of 1 + stride words: its degree, then room for stride
// slot numbers, so a search reads a node's degree and neighbours from one
// place with no pointer chasing and no allocation per list. The stride starts
// at the layer's degree cap (2M on layer 0, M above) or at kInitialStride,
// whichever is smaller, and widens on demand up to the cap; for every
// ordinary M the stride simply is the cap.
#pragma once

#include <cstdint>
#include <span>

#include "../bulk_vector.h"

namespace zudarav {

class NeighborArena {
 public:
  static constexpr uint64_t kInitialStride = 256;

  explicit NeighborArena(uint64_t cap);

  uint64_t blocks() const { return words_.size() / (stride_ + 1); }
  // Room for n more blocks, and for lists of up to `longest` entries (within
  // the cap), so that add_blocks(n) and appends to lists shorter than that
  // cannot fail. On failure nothing changes.
  void reserve(uint64_t n, uint64_t longest = 0);
  // Appends n empty lists.
  void add_blocks(uint64_t n) { words_.resize(words_.size() + n * (stride_ + 1), 0); }

  const uint32_t* block(uint64_t index) const { return words_.data() + index * (stride_ + 1); }
  std::span<const uint32_t> list(uint64_t index) const {
    const uint32_t* b = block(index);
    return {b + 1, b[0]};
  }
  // Replaces a list; slots.size() is at most the cap.
  void assign(uint64_t index, std::span<const uint32_t> slots);
  // Appends one slot to a list shorter than the room reserve() made.
  void append(uint64_t index, uint32_t slot);
  // Sets a list's length to n (at most the cap) and returns its entries for
  // the caller to fill.
  std::span<uint32_t> resize_list(uint64_t index, uint64_t n);

 private:
  // Widens every block to at least min_stride slots (at least doubling, at
  // most the cap), with room for `blocks` blocks in all. Builds the wider
  // copy before it replaces anything: on failure nothing changes.
  void widen_to(uint64_t min_stride, uint64_t blocks);

  uint64_t cap_;
  uint64_t stride_;
  SmallPageVector<uint32_t> words_;
};

}  // namespace zudarav
