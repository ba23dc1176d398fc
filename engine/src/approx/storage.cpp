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

void ChunkedVectors::push(const float* vector) {
  const uint64_t chunk = size_ >> shift_;
  if (chunk == chunks_.size()) {
    std::shared_ptr<float[]> fresh = std::make_shared_for_overwrite<float[]>((mask_ + 1) * dim_);
    chunks_.push_back(fresh.get());
    owners_.push_back(std::move(fresh));
  }
  float* place = chunks_[chunk] + (size_ & mask_) * dim_;
  if (place != vector) std::memcpy(place, vector, dim_ * sizeof(float));
  ++size_;
}

}  // namespace zudarav
