/*
 * Stores fixed-dimension rows in power-of-two chunks reached through a list of chunk pointers,
 * while owners_ holds the memory behind those chunks. Making room happens in two steps.
 * allocate_room allocates chunks and reserves both lists without changing anything a reader sees.
 * commit_room then splices the chunks in without allocating, so reserve and keep either succeed
 * whole or change nothing. push and append_row write into the next row place, which chunks_[size_
 * >> shift_] locates.
 */
#include "storage.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "../../base/bulk_vector.h"

namespace zudarav {

namespace {

constexpr size_t kSlabBytes = size_t{4} << 20;

std::shared_ptr<void> allocate_slab(size_t bytes) {
  struct Free {
    void operator()(void* p) const { std::free(p); }
  };
  std::unique_ptr<void, Free> owned(allocate_on_huge_pages(bytes));
  return std::shared_ptr<void>(std::move(owned));  // on failure owned still frees it
}

}  // namespace

template <class T>
uint64_t ChunkedRows<T>::chunk_len_for(uint64_t dim) {
  // With dim 128 floats, 1,048,576 / 512 = 2048 vectors per chunk. With dim 100, 2621 rounds down
  // to 2048. A row wider than one MiB gives 1.
  return std::bit_floor(std::max<uint64_t>(1, (uint64_t{1} << 20) / (dim * sizeof(T))));
}

template <class T>
ChunkedRows<T>::ChunkedRows(uint64_t dim, uint64_t reserve_vectors) : dim_(dim) {
  const uint64_t len = chunk_len_for(dim);
  const uint64_t chunk_bytes = len * dim * sizeof(T);
  // Chunks per slab are 4 MiB rounded up to whole chunks: a 1 MiB chunk gives 4, and any chunk
  // above 4 MiB gives 1.
  slab_chunks_ = std::max<uint64_t>(1, (kSlabBytes + chunk_bytes - 1) / chunk_bytes);
  // len is a power of two, so its trailing zero count is log2(len) and len - 1 masks the row
  // within its chunk.
  shift_ = static_cast<unsigned>(std::countr_zero(len));
  mask_ = len - 1;
  chunks_.reserve(std::max<uint64_t>(4, (reserve_vectors + len - 1) / len));
}

template <class T>
void ChunkedRows<T>::reserve(uint64_t n) {
  FreshChunks fresh = allocate_room(n, 0);
  commit_room(nullptr, nullptr, 0, fresh);
}

template <class T>
typename ChunkedRows<T>::FreshChunks ChunkedRows<T>::allocate_room(uint64_t n, uint64_t adopted) {
  // This is the number of chunks the first size_ + n rows span. With L = 2048, size_ 2047 and n 2,
  // (2047 + 2 + 2047) >> 11 = 2.
  const uint64_t needed = (size_ + n + mask_) >> shift_;
  const uint64_t present = chunks_.size() + adopted;
  FreshChunks fresh;
  if (needed > present) {
    const uint64_t chunk_values = (mask_ + 1) * dim_;
    // Only a request for more than one chunk trims its last slab to what is missing. A single push
    // takes a full slab and leaves the rest of its chunks waiting.
    const bool known = n > mask_ + 1;
    uint64_t missing = needed - present;
    // A slab may add up to slab_chunks_ - 1 chunks beyond what is missing, and this reservation
    // covers them so the loop's push_back calls cannot allocate.
    fresh.starts.reserve(missing + slab_chunks_);
    fresh.owners.reserve(missing);
    while (missing > 0) {
      // Counting the chunks already made in this call, the first kSlabFrom chunks come one at a
      // time.
      if (present + fresh.starts.size() >= kSlabFrom) {
        const uint64_t chunks = known ? std::min(missing, slab_chunks_) : slab_chunks_;
        std::shared_ptr<void> slab = allocate_slab(chunks * chunk_values * sizeof(T));
        auto* values = static_cast<T*>(slab.get());
        for (uint64_t c = 0; c < chunks; ++c) fresh.starts.push_back(values + c * chunk_values);
        fresh.owners.push_back(std::move(slab));
        missing -= std::min(missing, chunks);
      } else {
        std::shared_ptr<T[]> chunk = std::make_shared_for_overwrite<T[]>(chunk_values);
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

template <class T>
void ChunkedRows<T>::commit_room(std::shared_ptr<void> owner, T* start, uint64_t adopted,
                                 FreshChunks& fresh) {
  // This is the first chunk that holds no row yet. Adopted chunks go here, ahead of any waiting
  // chunks, so slot order follows the buffer's order.
  const uint64_t first_unused = (size_ + mask_) >> shift_;
  for (uint64_t c = 0; c < adopted; ++c) {
    chunks_.insert(chunks_.begin() + static_cast<ptrdiff_t>(first_unused + c),
                   start + c * (mask_ + 1) * dim_);
  }
  if (owner) owners_.push_back(std::move(owner));
  chunks_.insert(chunks_.end(), fresh.starts.begin(), fresh.starts.end());
  for (std::shared_ptr<void>& block : fresh.owners) owners_.push_back(std::move(block));
}

template <class T>
void ChunkedRows<T>::push(const float* vector) {
  if (!has_room()) reserve(1);
  T* place = chunks_[size_ >> shift_] + (size_ & mask_) * dim_;
  if constexpr (std::is_same_v<T, float>) {
    if (place != vector) std::memcpy(place, vector, dim_ * sizeof(float));
  } else {
    // For uint8_t rows each float is converted on its own; the value must already be a whole
    // number 0..255.
    for (uint64_t i = 0; i < dim_; ++i) place[i] = static_cast<T>(vector[i]);
  }
  ++size_;
}

// These explicit instantiations match the extern templates in storage.h; ChunkedRows is built for
// these two types only.
template class ChunkedRows<float>;
template class ChunkedRows<uint8_t>;

}  // namespace zudarav
