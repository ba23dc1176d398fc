// Walk codes of a graph's vectors (codes/walk_code.h), one row per slot,
// kept when the index is told to quantize. A search walks the graph on
// these rows, a quarter (8 bits) or an eighth (4 bits) of the floats'
// bytes, and scores its last candidates on the floats.
//
// Like the byte copies, the codes are derived from the floats, which stay
// the vectors of record; a graph built again from its vectors (load,
// compaction) codes them again, to the same bytes. Pushes never allocate:
// room comes from reserve().
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "../../codes/quantize.h"
#include "../../codes/walk_code.h"
#include "../../distance/metric.h"
#include "storage.h"

namespace zudarav {

class CodedRows {
 public:
  // Inactive (no rows) for Quantize::None and for dimensions the codes
  // cannot hold (WalkCoder::fits), where walks stay on the floats.
  CodedRows(Metric metric, uint64_t dim, Quantize quantize, uint64_t reserve_vectors)
      : coder_(coder_for(metric, dim, quantize)),
        rows_(coder_ ? coder_->row_bytes() : 1, coder_ ? reserve_vectors : 0) {}

  bool active() const { return coder_.has_value(); }
  const WalkCoder& coder() const { return *coder_; }
  const uint8_t* at(uint32_t slot) const { return rows_.at(slot); }

  // Room for the next n pushes. On failure nothing changes.
  void reserve(uint64_t n) {
    if (active()) rows_.reserve(n);
  }
  // Codes the next stored vector into the room reserved.
  void push(const float* vector) noexcept {
    if (active()) coder_->code_row(vector, rows_.append_row());
  }

  using Mark = ChunkedRows<uint8_t>::Mark;
  Mark mark() const { return rows_.mark(); }
  void rewind(Mark&& mark) noexcept { rows_.rewind(std::move(mark)); }

 private:
  static std::optional<WalkCoder> coder_for(Metric metric, uint64_t dim, Quantize quantize) {
    if (quantize == Quantize::None || !WalkCoder::fits(dim)) return std::nullopt;
    return WalkCoder(metric, dim, quantize);
  }

  std::optional<WalkCoder> coder_;
  ChunkedRows<uint8_t> rows_;
};

}  // namespace zudarav
