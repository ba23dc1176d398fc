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

ChunkedVectors ChunkedVectors::adopt(uint64_t dim, uint64_t count, SmallPageVector<float>&& floats) {
  ChunkedVectors vectors(dim, count);
  const uint64_t len = vectors.chunk_len();
  const uint64_t whole = count / len;
  for (uint64_t c = 0; c < whole; ++c) vectors.chunks_.push_back(floats.data() + c * len * dim);
  vectors.size_ = whole * len;
  for (uint64_t s = vectors.size_; s < count; ++s) vectors.push(floats.data() + s * dim);
  if (whole > 0) vectors.adopted_ = std::move(floats);
  return vectors;
}

void ChunkedVectors::push(const float* vector) {
  if ((size_ & mask_) == 0) {
    owned_.push_back(std::make_unique_for_overwrite<float[]>((mask_ + 1) * dim_));
    chunks_.push_back(owned_.back().get());
  }
  std::memcpy(chunks_.back() + (size_ & mask_) * dim_, vector, dim_ * sizeof(float));
  ++size_;
}

}  // namespace zudarav
