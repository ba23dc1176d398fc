// Byte copies of a graph's vectors, kept while every vector stored so far
// has only whole values from 0 to 255 (pixels, counts, quantised features).
//
// A search reads several hundred rows at random per query and waits on
// memory for most of them; rows of bytes are a quarter of the bytes to wait
// for. A byte widens to exactly the float it stands for and the byte-row
// kernels sum in the float kernels' order, so a search over the copies
// returns the same bits. The floats stay the vectors of record (files,
// snapshots, compaction): the copies are derived, and the first vector that
// does not fit ends them for the life of the graph. A graph built again
// from its vectors (load, compaction) takes them up again when all fit.
//
// Pushes never allocate: room comes from reserve(), and a push that finds
// none ends the copies. Only a batch with a vector that does not fit
// reserves nothing, and its copies end by its last push at the latest.
//
// A graph that walks on 8-bit codes keeps a whole-byte vector's code as the
// bytes themselves (codes/walk_code.h): its copies are then its code rows,
// and these rows only say whether every vector still fits.
#pragma once

#include <cstdint>
#include <utility>

#include "../../codes/whole_bytes.h"
#include "storage.h"

namespace zudarav {

class ByteRows {
 public:
  // Where the copies live: here, in the graph's code rows, or nowhere (the
  // graph walks on 4-bit codes, which cannot hold them).
  enum class Kept : uint8_t { Here, InCodes, None };

  ByteRows(uint64_t dim, uint64_t reserve_vectors, Kept kept)
      : rows_(dim, kept == Kept::Here ? reserve_vectors : 0),
        in_codes_(kept == Kept::InCodes),
        active_(kept != Kept::None) {}

  // Whether a byte holds each of the dim values exactly.
  static bool fits(const float* vector, uint64_t dim) { return whole_bytes(vector, dim); }

  // Whether slot s has its copy, for every slot stored: at(s), or in its
  // code row when in_codes().
  bool active() const { return active_; }
  bool in_codes() const { return in_codes_; }
  const uint8_t* at(uint32_t slot) const { return rows_.at(slot); }

  // Room for the copies of the next n vectors (dim values each, back to
  // back at `values`), when they all fit and copies are kept. On failure
  // nothing changes.
  void reserve(const float* values, uint64_t n) {
    if (!active_ || in_codes_) return;
    for (uint64_t i = 0; i < n; ++i) {
      if (!fits(values + i * rows_.dim(), rows_.dim())) return;
    }
    rows_.reserve(n);
  }

  // Copies the next stored vector, or ends the copies when it does not fit
  // or has no room.
  void push(const float* vector) noexcept {
    if (!active_) return;
    if (in_codes_) {
      active_ = fits(vector, rows_.dim());
      return;
    }
    if (!rows_.has_room() || !fits(vector, rows_.dim())) {
      active_ = false;
      rows_.clear();
      return;
    }
    rows_.push(vector);  // cannot allocate: the room is there
  }

  // Ends the copies for the life of the graph.
  void end() noexcept {
    active_ = false;
    rows_.clear();
  }

  // What push() and reserve() change, saved so that rewind() can put the
  // copies back as they were when mark() was called.
  struct Mark {
    ChunkedRows<uint8_t>::Mark rows;
    bool active;
  };
  Mark mark() const { return {rows_.mark(), active_}; }
  void rewind(Mark&& mark) noexcept {
    rows_.rewind(std::move(mark.rows));
    active_ = mark.active;
  }

 private:
  ChunkedRows<uint8_t> rows_;
  bool in_codes_;
  bool active_;
};

}  // namespace zudarav
