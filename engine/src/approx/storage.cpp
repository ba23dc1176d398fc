#include "storage.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace zudarav {

uint64_t ChunkedVectors::chunk_len_for(uint64_t dim) {
  return std::bit_floor(std::max<uint64_t>(1, (uint64_t{1} << 20) / (dim * 4)));
}

ChunkedVectors::ChunkedVectors(uint64_t dim, uint64_t reserve_vectors) : dim_(dim) {
  const uint64_t len = chunk_len_for(dim);
  shift_ = static_cast<unsigned>(std::countr_zero(len));
  mask_ = len - 1;
  chunks_.reserve(std::max<uint64_t>(4, (reserve_vectors + len - 1) / len));
}

ChunkedVectors ChunkedVectors::from_flat(uint64_t dim, std::span<const float> floats) {
  const uint64_t n = floats.size() / dim;
  ChunkedVectors vectors(dim, n);
  for (uint64_t i = 0; i < n; ++i) vectors.push(floats.data() + i * dim);
  return vectors;
}

void ChunkedVectors::push(const float* vector) {
  if ((size_ & mask_) == 0) {
    chunks_.push_back(std::make_unique_for_overwrite<float[]>((mask_ + 1) * dim_));
  }
  std::memcpy(chunks_.back().get() + (size_ & mask_) * dim_, vector, dim_ * sizeof(float));
  ++size_;
}

}  // namespace zudarav
