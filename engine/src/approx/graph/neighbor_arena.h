// Neighbour lists of one kind of layer, stored back to back in one array.
//
// Every list is a block of 1 + stride words: its degree, then room for stride
// slot numbers, so a search reads a node's degree and neighbours from one
// place with no pointer chasing and no allocation per list. The stride starts
// at the layer's degree cap (2M on layer 0, M above) or at kInitialStride,
// whichever is smaller, and widens on demand up to the cap; for every
// ordinary M the stride simply is the cap.
//
// Widening copies every block, so one long list would widen them all. While
// a graph is loaded the stride may widen only as far as limit_widening
// allows; a list longer than that is kept apart, in an array of its own, and
// its block holds kApart and the list's place among those kept apart. The
// limit stands until lift_widening_limit.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "../../base/bulk_vector.h"

namespace zudarav {

class NeighborArena {
 public:
  static constexpr uint64_t kInitialStride = 256;

  explicit NeighborArena(uint64_t cap);

  uint64_t blocks() const { return words_.size() / (stride_ + 1); }
  // Room for n more blocks, and for lists of up to `longest` entries (within
  // the cap and the widening limit), so that add_blocks(n) and appends to
  // lists shorter than that cannot fail. On failure nothing changes.
  void reserve(uint64_t n, uint64_t longest = 0);
  // Appends n empty lists.
  void add_blocks(uint64_t n) { words_.resize(words_.size() + n * (stride_ + 1), 0); }
  // Drops every block from index n on (lists kept apart included); cannot fail.
  void truncate(uint64_t n);

  // Whether the stride has reached the cap: no list widens or is kept apart.
  bool full_stride() const { return stride_ >= cap_; }

  const uint32_t* block(uint64_t index) const { return words_.data() + index * (stride_ + 1); }
  uint64_t block_bytes() const { return (stride_ + 1) * sizeof(uint32_t); }
  std::span<const uint32_t> list(uint64_t index) const {
    const uint32_t* b = block(index);
    if (b[0] != kApart) [[likely]] return {b + 1, b[0]};
    return apart_[apart_index(b)].entries;
  }
  // Replaces a list; slots.size() is at most the cap.
  void assign(uint64_t index, std::span<const uint32_t> slots);
  // Appends one slot to a list holding fewer than cap entries; cannot fail
  // when the list is shorter than the room reserve() made.
  void append(uint64_t index, uint32_t slot);
  // Sets a list's length to n (at most the cap) and returns its entries for
  // the caller to fill.
  std::span<uint32_t> resize_list(uint64_t index, uint64_t n);

  // From now on the stride widens to at most max(stride, the current
  // stride); longer lists are kept apart.
  void limit_widening(uint64_t stride);
  // Widening may reach the cap again.
  void lift_widening_limit() { widest_ = max_stride(cap_); }

 private:
  // The degree word of a list kept apart. No block is that wide.
  static constexpr uint32_t kApart = UINT32_MAX;

  struct ApartList {
    uint64_t block;
    std::vector<uint32_t> entries;
  };

  static uint64_t max_stride(uint64_t stride) { return stride < kApart ? stride : kApart - 1; }
  // A list is kept apart only when it is longer than a stride of at least
  // kInitialStride, so its block has room for the 64-bit place.
  static uint64_t apart_index(const uint32_t* b) { return b[1] | uint64_t{b[2]} << 32; }
  static void set_apart_index(uint32_t* b, uint64_t place);
  uint32_t* mutable_block(uint64_t index) { return words_.data() + index * (stride_ + 1); }

  // Gives list `index` length n, keeping its first entries, and returns its
  // entries: in its block, widened if need be and allowed, or kept apart.
  uint32_t* place(uint64_t index, uint64_t n);
  // Widens every block to at least min_stride, within the limit, with room
  // for `blocks` blocks in all; lists kept apart that now fit move into their
  // blocks. Builds the wider copy before it replaces anything: on failure
  // nothing changes.
  void widen_to(uint64_t min_stride, uint64_t blocks);
  // Moves list `index` out of its block, with room for n entries.
  uint32_t* keep_apart(uint64_t index, uint64_t n);
  // Moves a list kept apart back into its block, keeping its first n entries.
  void bring_back(uint64_t index, uint64_t n);

  uint64_t cap_;
  uint64_t stride_;
  uint64_t widest_;  // the widest stride widening may reach
  BulkVector<uint32_t> words_;  // on huge pages once large (bulk_vector.h)
  std::vector<ApartList> apart_;
};

}  // namespace zudarav
