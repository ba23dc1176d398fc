/*
 * Turns the bitset of allowed slots into their ascending list, which scans walk.
 */
#include "slot_filter.h"

namespace zudarav {

void SlotFilter::list_allowed() {
  size_t count = 0;
  // Counting the set bits first lets slots_ be allocated once, at its final size.
  for (uint64_t word : words_) count += static_cast<size_t>(__builtin_popcountll(word));
  slots_.reserve(count);
  for (size_t w = 0; w < words_.size(); ++w) {
    // Each pass clears the lowest set bit, whose position ctz gives: word 0b1010 at w = 1 yields
    // slots 65, then 67.
    for (uint64_t word = words_[w]; word != 0; word &= word - 1) {
      slots_.push_back(w * 64 + static_cast<size_t>(__builtin_ctzll(word)));
    }
  }
}

}  // namespace zudarav
