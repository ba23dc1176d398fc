// Append-only vector storage in fixed-size chunks.
//
// Vectors live in chunks of L = a power of two vectors each (about one MiB of
// floats per chunk), so a stored vector never moves: pointers handed out stay
// valid until the storage is cleared or destroyed. Slot s is in chunk s >> shift
// at float offset (s & mask) * dim.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "../bulk_vector.h"

namespace zudarav {

class ChunkedVectors {
 public:
  // reserve_vectors sizes the chunk list: room for max(4, ceil(n / L)) chunks.
  ChunkedVectors(uint64_t dim, uint64_t reserve_vectors);

  // The first `count` vectors of floats (dim values each, slot by slot). The
  // whole chunks among them stay where they are, so a loaded index keeps its
  // vectors without a second copy; only a partial last chunk is copied, into
  // a chunk with room for the vectors pushed after it.
  static ChunkedVectors adopt(uint64_t dim, uint64_t count, SmallPageVector<float>&& floats);

  // The chunk length rule: the largest power of two not above
  // max(1, 1,048,576 / (dim * 4)).
  static uint64_t chunk_len_for(uint64_t dim);

  uint64_t dim() const { return dim_; }
  uint64_t chunk_len() const { return uint64_t{1} << shift_; }
  uint64_t size() const { return size_; }

  const float* at(uint64_t slot) const { return chunks_[slot >> shift_] + (slot & mask_) * dim_; }
  // Appends one vector of exactly dim floats.
  void push(const float* vector);

 private:
  uint64_t dim_;
  unsigned shift_;
  uint64_t mask_;
  uint64_t size_ = 0;
  std::vector<float*> chunks_;                    // where each chunk starts
  std::vector<std::unique_ptr<float[]>> owned_;  // the chunks pushes allocated
  SmallPageVector<float> adopted_;                    // the whole chunks adopt() kept in place
};

}  // namespace zudarav
