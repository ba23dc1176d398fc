// Append-only vector storage in fixed-size chunks.
//
// Vectors live in chunks of L = a power of two vectors each (about one MiB of
// floats per chunk), so a stored vector never moves: pointers handed out stay
// valid until the storage is cleared or destroyed. Slot s is in chunk s >> shift
// at float offset (s & mask) * dim. The same storage also holds rows of bytes
// (ChunkedRows<uint8_t>, about one MiB of bytes per chunk) for vectors whose
// values are whole numbers 0..255 (byte_rows.h).
//
// A chunk is either allocated by push() or lies inside a buffer the storage
// has taken over (keep()), so a batch or a loaded file's vectors become the
// index's own without a second copy. An insertion makes room before it
// pushes, so its push cannot fail.
//
// Allocated chunks come one at a time while the storage is small, so that a
// small index stays small. Past kSlabFrom chunks they come in slabs of at
// least 4 MiB whose whole 2 MiB pages are asked for as huge pages, as
// BulkVector asks for a batch's (bulk_vector.h): a graph search reads rows
// at random all over the storage, and a graph grown one insertion at a time
// (compact() rebuilds one so) searched 8% faster on huge pages. A slab's
// chunks after the first wait for the pushes to come. Room made for more
// than a chunk at once (a batch, a load) knows how much it needs: its last
// slab holds no more chunks than that, so no huge page is faulted in for
// rows that may never come.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace zudarav {

template <class T>
class ChunkedRows {
 public:
  // reserve_vectors sizes the chunk list: room for max(4, ceil(n / L)) chunks.
  ChunkedRows(uint64_t dim, uint64_t reserve_vectors);

  // The chunk length rule: the largest power of two not above
  // max(1, 1,048,576 / (dim * sizeof(T))).
  static uint64_t chunk_len_for(uint64_t dim);

  uint64_t dim() const { return dim_; }
  uint64_t chunk_len() const { return uint64_t{1} << shift_; }
  uint64_t size() const { return size_; }
  // Whether the next push has room waiting, so that it cannot allocate.
  bool has_room() const { return (size_ >> shift_) < chunks_.size(); }

  const T* at(uint64_t slot) const { return chunks_[slot >> shift_] + (slot & mask_) * dim_; }
  // Makes room for the next n pushes: chunks for them wait in place, so the
  // pushes cannot fail. On failure nothing changes.
  void reserve(uint64_t n);
  // Appends one vector of exactly dim floats, each converted to T (which
  // must hold it exactly). Only a push without room made by reserve() or
  // keep() allocates (strongly: on failure nothing changes). A vector
  // already in its place (one of a buffer keep() took over, pushed in
  // order) is not copied.
  void push(const float* vector);
  // Appends one row for the caller to fill, in room reserve() made, and
  // returns where it lies.
  T* append_row() noexcept {
    T* place = chunks_[size_ >> shift_] + (size_ & mask_) * dim_;
    ++size_;
    return place;
  }
  // Drops every vector and chunk.
  void clear() noexcept {
    size_ = 0;
    chunks_.clear();
    owners_.clear();
  }

  // What push(), reserve(), keep() and clear() change, saved so that
  // rewind() can put the storage back as it was when mark() was called.
  struct Mark {
    uint64_t size;
    std::vector<T*> chunks;
    std::vector<std::shared_ptr<void>> owners;
  };
  Mark mark() const { return Mark{size_, chunks_, owners_}; }
  void rewind(Mark&& mark) noexcept {
    size_ = mark.size;
    chunks_ = std::move(mark.chunks);
    owners_ = std::move(mark.owners);
  }

  // Offers floats, a contiguous vector of floats holding the vectors about
  // to be pushed (dim values each, in push order), as their storage, and
  // makes room for all of them as reserve() does: the whole chunks they fill
  // become the storage's next chunks, and the storage takes floats over
  // (leaving it empty). When they fill no whole chunk, floats is left as it
  // was and the pushes copy. On failure nothing changes, floats included.
  template <class Floats>
  void keep(Floats&& floats) {
    const uint64_t count = floats.size() / dim_;
    // Vectors that complete the current chunk are copied into it; whole
    // chunks start after them.
    const uint64_t head = (chunk_len() - (size_ & mask_)) & mask_;
    const uint64_t whole = count < head ? 0 : (count - head) >> shift_;
    if (whole == 0) return reserve(count);
    FreshChunks fresh = allocate_room(count, whole);
    // The last allocation: floats moves only once it has succeeded.
    auto owner = std::make_shared<std::remove_reference_t<Floats>>(std::forward<Floats>(floats));
    T* start = owner->data() + head * dim_;
    commit_room(std::move(owner), start, whole, fresh);
  }

 private:
  static constexpr uint64_t kSlabFrom = 4;

  struct FreshChunks {
    std::vector<T*> starts;
    std::vector<std::shared_ptr<void>> owners;  // one per block allocated
  };

  // The fresh chunks that n more vectors need beyond the chunks in place and
  // `adopted` chunks about to be taken over, with room for all of them in
  // the chunk and owner lists. Changes nothing a reader sees.
  FreshChunks allocate_room(uint64_t n, uint64_t adopted);
  // Puts `adopted` chunks starting at `start`, held by owner, right after the
  // chunks holding vectors (before any waiting chunk), then the fresh ones
  // at the end. Cannot fail after allocate_room.
  void commit_room(std::shared_ptr<void> owner, T* start, uint64_t adopted,
                   FreshChunks& fresh);

  uint64_t dim_;
  uint64_t slab_chunks_;  // chunks per slab
  unsigned shift_;
  uint64_t mask_;
  uint64_t size_ = 0;
  std::vector<T*> chunks_;                  // where each chunk starts; some may wait for pushes
  std::vector<std::shared_ptr<void>> owners_;  // what holds the chunks
};

extern template class ChunkedRows<float>;
extern template class ChunkedRows<uint8_t>;
using ChunkedVectors = ChunkedRows<float>;

}  // namespace zudarav
