/*
 * Keeps each node's neighbour list for one kind of layer in a fixed-width block of a single word
 * array. When a list outgrows the stride, every block is widened; when widening is limited, the
 * list moves to a vector of its own. place is the one path that changes a list's length: it widens
 * if allowed, then writes in the block, brings a list back, or moves it out. assign, resize_list
 * and append all build on place. The two directions of the link stay in step through keep_apart
 * and bring_back: a block holds its list's place in apart_, and each ApartList holds its block's
 * index.
 */
#include "neighbor_arena.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace zudarav {

// max_stride keeps widest_ below kApart, so a real degree word can never read as kApart.
NeighborArena::NeighborArena(uint64_t cap)
    : cap_(cap), stride_(std::min(cap, kInitialStride)), widest_(max_stride(cap)) {}

void NeighborArena::set_apart_index(uint32_t* b, uint64_t place) {
  b[0] = kApart;
  b[1] = static_cast<uint32_t>(place);
  b[2] = static_cast<uint32_t>(place >> 32);
}

void NeighborArena::limit_widening(uint64_t stride) {
  widest_ = std::max(stride_, max_stride(std::min(stride, cap_)));
}

void NeighborArena::reserve(uint64_t n, uint64_t longest) {
  const uint64_t blocks = this->blocks() + n;
  // The widening path sizes the new array for the current blocks plus n, so add_blocks(n) still
  // needs no allocation afterwards.
  if (std::min(longest, cap_) > stride_ && stride_ < widest_) return widen_to(longest, blocks);
  reserve_more(words_, n * (stride_ + 1));
}

void NeighborArena::widen_to(uint64_t min_stride, uint64_t blocks) {
  // The stride at least doubles. For example, stride 256, a 300-entry list and a widest_ of 1024
  // give 512.
  const uint64_t stride = std::min(widest_, std::max(min_stride, stride_ * 2));
  const uint64_t n = this->blocks();
  BulkVector<uint32_t> words;
  words.reserve(blocks * (stride + 1));
  // New words start at zero; each copied block gets only its degree word and its entries.
  words.resize(n * (stride + 1), 0);
  std::vector<ApartList> still_apart;
  // This is reserved before the loop, so the push_back calls inside it cannot allocate.
  still_apart.reserve(std::ranges::count_if(
      apart_, [&](const ApartList& list) { return list.entries.size() > stride; }));
  // Nothing below allocates: the arena changes only once all room is there.
  for (uint64_t i = 0; i < n; ++i) {
    const uint32_t* from = block(i);
    uint32_t* to = words.data() + i * (stride + 1);
    if (from[0] != kApart) {
      std::memcpy(to, from, (1 + from[0]) * sizeof(uint32_t));
      continue;
    }
    ApartList& list = apart_[apart_index(from)];
    // A list that now fits the wider stride moves back into its block and leaves apart_.
    if (list.entries.size() <= stride) {
      to[0] = static_cast<uint32_t>(list.entries.size());
      std::ranges::copy(list.entries, to + 1);
    } else {
      set_apart_index(to, still_apart.size());
      still_apart.push_back(std::move(list));
    }
  }
  words_ = std::move(words);
  apart_ = std::move(still_apart);
  stride_ = stride;
}

// Entries past the old degree start as zeros from the vector's own initialisation.
uint32_t* NeighborArena::keep_apart(uint64_t index, uint64_t n) {
  const uint32_t* b = block(index);
  std::vector<uint32_t> entries(n);
  std::copy_n(b + 1, std::min<uint64_t>(b[0], n), entries.begin());
  apart_.push_back({index, std::move(entries)});
  set_apart_index(mutable_block(index), apart_.size() - 1);
  return apart_.back().entries.data();
}

void NeighborArena::bring_back(uint64_t index, uint64_t n) {
  uint32_t* b = mutable_block(index);
  const uint64_t place = apart_index(b);
  // The entries are moved out first, because the swap below may overwrite apart_[place].
  const std::vector<uint32_t> entries = std::move(apart_[place].entries);
  // The last list kept apart takes the freed place.
  if (place + 1 != apart_.size()) {
    apart_[place] = std::move(apart_.back());
    set_apart_index(mutable_block(apart_[place].block), place);
  }
  apart_.pop_back();
  std::copy_n(entries.begin(), std::min<uint64_t>(entries.size(), n), b + 1);
  b[0] = static_cast<uint32_t>(n);
}

void NeighborArena::truncate(uint64_t n) {
  for (uint64_t i = n; i < blocks(); ++i) {
    // Bringing each dropped list back with length 0 removes it from apart_, so no ApartList refers
    // to a block at or past n.
    if (block(i)[0] == kApart) bring_back(i, 0);
  }
  words_.resize(n * (stride_ + 1));
}

uint32_t* NeighborArena::place(uint64_t index, uint64_t n) {
  // Widening runs first so that the n <= stride_ test below sees the new stride.
  if (n > stride_ && stride_ < widest_) widen_to(n, blocks());
  uint32_t* b = mutable_block(index);
  if (n <= stride_) {
    if (b[0] == kApart) {
      bring_back(index, n);
    } else {
      b[0] = static_cast<uint32_t>(n);
    }
    return b + 1;
  }
  if (b[0] != kApart) return keep_apart(index, n);
  std::vector<uint32_t>& entries = apart_[apart_index(b)].entries;
  entries.resize(n);
  return entries.data();
}

void NeighborArena::assign(uint64_t index, std::span<const uint32_t> slots) {
  std::ranges::copy(slots, place(index, slots.size()));
}

std::span<uint32_t> NeighborArena::resize_list(uint64_t index, uint64_t n) {
  return {place(index, n), n};
}

void NeighborArena::append(uint64_t index, uint32_t slot) {
  uint32_t* b = mutable_block(index);
  if (b[0] < stride_) {  // never true of a list kept apart
    b[1 + b[0]] = slot;
    ++b[0];
    return;
  }
  // A full inline list, or a list kept apart, goes through place, which may widen the arena or
  // move the list out.
  const uint64_t n = list(index).size();
  place(index, n + 1)[n] = slot;
}

}  // namespace zudarav
