/*
 * Stores and grows fixed-stride neighbour blocks: reserve and widen_to make room ahead so later
 * add_blocks and append calls cannot fail, while assign and resize_list first widen the whole
 * arena when a list outgrows the stride.
 */
#include "neighbor_arena.h"

#include <algorithm>
#include <cstring>

namespace zudarav {

NeighborArena::NeighborArena(uint64_t cap) : cap_(cap), stride_(std::min(cap, kInitialStride)) {}

void NeighborArena::reserve(uint64_t n, uint64_t longest) {
  const uint64_t blocks = this->blocks() + n;
  // The widening path also makes room for the n extra blocks, so no separate reservation follows
  // it.
  if (std::min(longest, cap_) > stride_) return widen_to(longest, blocks);
  reserve_more(words_, n * (stride_ + 1));
}

void NeighborArena::widen_to(uint64_t min_stride, uint64_t blocks) {
  // For example, with cap 512, stride 256 and min_stride 300: max(300, 512) is 512, and the cap
  // keeps it at 512.
  const uint64_t stride = std::min(cap_, std::max(min_stride, stride_ * 2));
  const uint64_t n = this->blocks();
  SmallPageVector<uint32_t> words;
  words.reserve(blocks * (stride + 1));
  words.resize(n * (stride + 1), 0);
  for (uint64_t i = 0; i < n; ++i) {
    const uint32_t* from = block(i);
    // Only the degree and the used entries move; the rest of each wider block stays zero from the
    // resize.
    std::memcpy(words.data() + i * (stride + 1), from, (1 + from[0]) * sizeof(uint32_t));
  }
  words_ = std::move(words);
  stride_ = stride;
}

void NeighborArena::assign(uint64_t index, std::span<const uint32_t> slots) {
  if (slots.size() > stride_) widen_to(slots.size(), blocks());
  uint32_t* b = words_.data() + index * (stride_ + 1);
  b[0] = static_cast<uint32_t>(slots.size());
  std::copy(slots.begin(), slots.end(), b + 1);
}

std::span<uint32_t> NeighborArena::resize_list(uint64_t index, uint64_t n) {
  if (n > stride_) widen_to(n, blocks());
  uint32_t* b = words_.data() + index * (stride_ + 1);
  b[0] = static_cast<uint32_t>(n);
  return {b + 1, n};
}

void NeighborArena::append(uint64_t index, uint32_t slot) {
  uint32_t* b = words_.data() + index * (stride_ + 1);
  // Nothing widens here: the new entry must fit within the stride that reserve() left.
  b[1 + b[0]] = slot;
  ++b[0];
}

}  // namespace zudarav
