#include "storage.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "../bulk_vector.h"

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

void ChunkedVectors::reserve(uint64_t n) {
  FreshChunks fresh = allocate_room(n, 0);
  commit_room(nullptr, nullptr, 0, fresh);
}

ChunkedVectors::FreshChunks ChunkedVectors::allocate_room(uint64_t n, uint64_t adopted) {
  const uint64_t needed = (size_ + n + mask_) >> shift_;
  const uint64_t present = chunks_.size() + adopted;
  FreshChunks fresh;
  if (needed > present) {
    fresh.reserve(needed - present);
    while (fresh.size() < needed - present) {
      fresh.push_back(std::make_shared_for_overwrite<float[]>((mask_ + 1) * dim_));
    }
  }
  reserve_more(chunks_, adopted + fresh.size());
  reserve_more(owners_, (adopted > 0 ? 1 : 0) + fresh.size());
  return fresh;
}

void ChunkedVectors::commit_room(std::shared_ptr<void> owner, float* start, uint64_t adopted,
                                 FreshChunks& fresh) {
  const uint64_t first_unused = (size_ + mask_) >> shift_;
  for (uint64_t c = 0; c < adopted; ++c) {
    chunks_.insert(chunks_.begin() + static_cast<ptrdiff_t>(first_unused + c),
                   start + c * (mask_ + 1) * dim_);
  }
  if (owner) owners_.push_back(std::move(owner));
  for (std::shared_ptr<float[]>& chunk : fresh) {
    chunks_.push_back(chunk.get());
    owners_.push_back(std::move(chunk));
  }
}

void ChunkedVectors::push(const float* vector) {
  if (size_ >> shift_ == chunks_.size()) reserve(1);
  float* place = chunks_[size_ >> shift_] + (size_ & mask_) * dim_;
  if (place != vector) std::memcpy(place, vector, dim_ * sizeof(float));
  ++size_;
}

}  // namespace zudarav
