/*
 * Stores vectors in power-of-two chunks that never move once placed, and grows in two phases.
 * allocate_room allocates every new chunk and reserves list room before anything changes: one
 * chunk at a time while the chunk count is small, then slabs of several chunks. commit_room then
 * records adopted and fresh chunks. push grows through reserve when its slot falls past the last
 * chunk.
 */
#include "storage.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "../bulk_vector.h"

namespace zudarav {

namespace {

constexpr size_t kSlabBytes = size_t{4} << 20;

std::shared_ptr<void> allocate_slab(size_t floats) {
  struct Free {
    void operator()(void* p) const { std::free(p); }
  };
  std::unique_ptr<void, Free> owned(allocate_on_huge_pages(floats * sizeof(float)));
  return std::shared_ptr<void>(std::move(owned));  // on failure owned still frees it
}

}  // namespace

uint64_t ChunkedVectors::chunk_len_for(uint64_t dim) {
  // Example: dim 300 gives 1,048,576 / 1,200 = 873, floored to 512 vectors per chunk; above dim
  // 262,144 the quotient is 0 and max lifts it to 1.
  return std::bit_floor(std::max<uint64_t>(1, (uint64_t{1} << 20) / (dim * 4)));
}

ChunkedVectors::ChunkedVectors(uint64_t dim, uint64_t reserve_vectors) : dim_(dim) {
  const uint64_t len = chunk_len_for(dim);
  const uint64_t chunk_bytes = len * dim * sizeof(float);
  // Example: dim 128 gives 2,048-vector chunks of 1 MiB, so a slab holds 4 chunks; a chunk over 4
  // MiB makes a slab of one.
  slab_chunks_ = std::max<uint64_t>(1, (kSlabBytes + chunk_bytes - 1) / chunk_bytes);
  shift_ = static_cast<unsigned>(std::countr_zero(len));
  mask_ = len - 1;
  chunks_.reserve(std::max<uint64_t>(4, (reserve_vectors + len - 1) / len));
}

void ChunkedVectors::reserve(uint64_t n) {
  FreshChunks fresh = allocate_room(n, 0);
  commit_room(nullptr, nullptr, 0, fresh);
}

ChunkedVectors::FreshChunks ChunkedVectors::allocate_room(uint64_t n, uint64_t adopted) {
  // Chunks needed for size_ + n vectors, rounded up: size_ 2047, n 2, length 2048 gives 2.
  const uint64_t needed = (size_ + n + mask_) >> shift_;
  const uint64_t present = chunks_.size() + adopted;
  FreshChunks fresh;
  if (needed > present) {
    const uint64_t chunk_floats = (mask_ + 1) * dim_;
    uint64_t missing = needed - present;
    // A slab may overshoot what is missing, hence the extra room; its spare chunks wait in chunks_
    // for later pushes.
    fresh.starts.reserve(missing + slab_chunks_);
    fresh.owners.reserve(missing);
    while (missing > 0) {
      if (present + fresh.starts.size() >= kSlabFrom) {
        std::shared_ptr<void> slab = allocate_slab(slab_chunks_ * chunk_floats);
        auto* floats = static_cast<float*>(slab.get());
        for (uint64_t c = 0; c < slab_chunks_; ++c) fresh.starts.push_back(floats + c * chunk_floats);
        fresh.owners.push_back(std::move(slab));
        missing -= std::min(missing, slab_chunks_);
      } else {
        std::shared_ptr<float[]> chunk = std::make_shared_for_overwrite<float[]>(chunk_floats);
        fresh.starts.push_back(chunk.get());
        fresh.owners.push_back(std::move(chunk));
        --missing;
      }
    }
  }
  reserve_more(chunks_, adopted + fresh.starts.size());
  reserve_more(owners_, (adopted > 0 ? 1 : 0) + fresh.owners.size());
  return fresh;
}

void ChunkedVectors::commit_room(std::shared_ptr<void> owner, float* start, uint64_t adopted,
                                 FreshChunks& fresh) {
  // Adopted chunks go before any spare slab chunks not yet reached, so slot order still follows
  // push order.
  const uint64_t first_unused = (size_ + mask_) >> shift_;
  for (uint64_t c = 0; c < adopted; ++c) {
    chunks_.insert(chunks_.begin() + static_cast<ptrdiff_t>(first_unused + c),
                   start + c * (mask_ + 1) * dim_);
  }
  if (owner) owners_.push_back(std::move(owner));
  chunks_.insert(chunks_.end(), fresh.starts.begin(), fresh.starts.end());
  for (std::shared_ptr<void>& block : fresh.owners) owners_.push_back(std::move(block));
}

void ChunkedVectors::push(const float* vector) {
  if (size_ >> shift_ == chunks_.size()) reserve(1);
  float* place = chunks_[size_ >> shift_] + (size_ & mask_) * dim_;
  // Equal only for a buffer keep() took over, pushed in order.
  if (place != vector) std::memcpy(place, vector, dim_ * sizeof(float));
  ++size_;
}

}  // namespace zudarav
