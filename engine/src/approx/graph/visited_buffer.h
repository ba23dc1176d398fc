// Per-thread visited marks for graph searches.
//
// One 16-bit mark per slot and a generation counter: a slot is visited in the
// current search when its mark equals the generation, so starting a search
// costs one increment instead of a clear. When the generation wraps to 0 the
// marks are cleared once and the generation restarts at 1. The buffer only
// grows (to the largest slot count seen) and is shared by every index a thread
// searches; it is never shared between threads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace zudarav {

class VisitedBuffer {
 public:
  // Room for searches over up to count slots: begin(count) then allocates
  // nothing.
  void reserve(uint64_t count) {
    if (marks_.size() < count) marks_.resize(count, 0);
  }
  // Starts a search over slots 0..count-1 with every slot unvisited.
  void begin(uint64_t count) {
    reserve(count);
    if (++generation_ == 0) {
      std::fill(marks_.begin(), marks_.end(), uint16_t{0});
      generation_ = 1;
    }
  }
  bool visited(uint32_t slot) const { return marks_[slot] == generation_; }
  void mark(uint32_t slot) { marks_[slot] = generation_; }
  // Raw access for the search loop, which keeps the generation in a register
  // (a store through a 16-bit mark could otherwise alias it).
  uint16_t* marks() { return marks_.data(); }
  uint16_t generation() const { return generation_; }

 private:
  std::vector<uint16_t> marks_;
  uint16_t generation_ = 0;
};

}  // namespace zudarav
