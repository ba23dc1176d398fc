// Append-only vector storage in fixed-size chunks.
//
// Vectors live in chunks of L = a power of two vectors each (about one MiB of
// floats per chunk), so a stored vector never moves: pointers handed out stay
// valid until the storage is cleared or destroyed. Slot s is in chunk s >> shift
// at float offset (s & mask) * dim.
//
// A chunk is either allocated by push() or lies inside a buffer the storage
// has taken over (keep()), so a batch or a loaded file's vectors become the
// index's own without a second copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace zudarav {

class ChunkedVectors {
 public:
  // reserve_vectors sizes the chunk list: room for max(4, ceil(n / L)) chunks.
  ChunkedVectors(uint64_t dim, uint64_t reserve_vectors);

  // The chunk length rule: the largest power of two not above
  // max(1, 1,048,576 / (dim * 4)).
  static uint64_t chunk_len_for(uint64_t dim);

  uint64_t dim() const { return dim_; }
  uint64_t chunk_len() const { return uint64_t{1} << shift_; }
  uint64_t size() const { return size_; }

  const float* at(uint64_t slot) const { return chunks_[slot >> shift_] + (slot & mask_) * dim_; }
  // Appends one vector of exactly dim floats. A vector already in its place
  // (one of a buffer keep() took over, pushed in order) is not copied.
  void push(const float* vector);

  // Offers floats, a contiguous vector of floats holding the vectors about
  // to be pushed (dim values each, in push order), as their storage: the
  // whole chunks they fill become the storage's next chunks, and the storage
  // takes floats over (leaving it empty). When they fill no whole chunk,
  // floats is left as it was and the pushes copy.
  template <class Floats>
  void keep(Floats&& floats) {
    const uint64_t len = chunk_len();
    const uint64_t count = floats.size() / dim_;
    // Vectors that complete the current chunk are copied into it; whole
    // chunks start after them.
    const uint64_t head = (len - (size_ & mask_)) & mask_;
    if (count < head || (count - head) / len == 0) return;
    auto owner = std::make_shared<std::remove_reference_t<Floats>>(std::forward<Floats>(floats));
    float* start = owner->data() + head * dim_;
    for (uint64_t c = 0; c < (count - head) / len; ++c) chunks_.push_back(start + c * len * dim_);
    owners_.push_back(std::move(owner));
  }

 private:
  uint64_t dim_;
  unsigned shift_;
  uint64_t mask_;
  uint64_t size_ = 0;
  std::vector<float*> chunks_;              // where each chunk starts; some may wait for pushes
  std::vector<std::shared_ptr<void>> owners_;  // what holds the chunks
};

}  // namespace zudarav
