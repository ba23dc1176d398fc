// The 8-bit codes of an exact index's rows, kept beside its floats so that
// every search can rule rows out from their codes (code_filter.h) without
// coding them first.
//
// Codes live in chunks of groups, about a megabyte of codes each (the first
// chunk grows to that size, so a small index holds little): growing the
// table never copies what it holds, and a chunk is a scan's natural block,
// small enough to stay in cache while a batch's queries go over it. The
// owner sets the centre from the rows it is about to append whenever the
// table is empty; any centre gives a sound bound, so answers never depend on
// it, but one near the rows' mean rules out the most.
//
// Like the index that owns it, a table has no lock: the owner's guards it.
// reserve() makes room for what append() then stores, so a write that
// reserved first cannot fail half-way.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../base/bulk_vector.h"
#include "../distance/metric.h"
#include "code_filter.h"
#include "row_coder.h"

namespace zudarav {

class StoredCodes {
 public:
  // Whether rows of dimension dim can be coded: the filters sum code
  // products in 32-bit lanes.
  static bool fits(size_t dim);

  // An empty table for rows of `dim` floats under `metric`, coded for
  // `filter`. Throws std::bad_alloc if memory runs out.
  StoredCodes(const CodeFilterKernels& filter, Metric metric, size_t dim);

  size_t count() const { return count_; }
  size_t groups() const { return groups_of(count_); }
  size_t dim4() const { return coder_.dim4(); }
  const RowCoder& coder() const { return coder_; }
  const CodeFilterKernels& filter() const { return filter_; }
  // Group g: rows g * kCodeGroupRows on, entries past count() unused.
  CodedGroup group(size_t g) const;
  // Groups per chunk: a run of groups that starts at a multiple of it lies
  // in one chunk.
  size_t chunk_groups() const { return chunk_groups_; }

  // Room for n more rows, so that appending them cannot fail. On
  // std::bad_alloc the rows held are unchanged.
  void reserve(size_t n);
  // While the table is empty: centres the codes on a sample of `count` rows
  // stored back to back (RowCoder::recentre). Allocates nothing.
  void recentre(const float* rows, size_t count) { coder_.recentre(rows, count); }
  // Codes n rows stored back to back (under cosine with norms[i], as the
  // float kernels compute them) as rows count() onwards, in room reserved.
  // Returns false if some row may hold a value that is not finite: its sum
  // of squares is not (CodeRowsFn).
  bool append(const float* rows, const float* norms, size_t n);
  // Row `from` takes place `to`, as a removal moves the last row into the
  // hole it leaves.
  void move(size_t from, size_t to);
  // Keeps the first `count` rows.
  void truncate(size_t count) { count_ = count; }

 private:
  // The memory of chunks: the first chunk alone while it grows, then
  // together the chunks each reserve() adds, so that a large table lies on
  // huge pages (BulkVector) and takes a page fault per 2 MiB as it fills.
  struct Block {
    BulkVector<uint8_t> codes;
    BulkVector<float> terms;  // each chunk's scale, residual, code_norm and base in turn
  };
  struct Chunk {
    uint8_t* codes;
    GroupTerms terms;
  };

  // A block of `chunks` chunks of `groups` groups each, and its chunk i.
  Block block(size_t chunks, size_t groups) const;
  Chunk chunk_of(Block& block, size_t i, size_t groups) const;
  uint8_t* group_codes(size_t g) {
    return chunks_[g / chunk_groups_].codes + g % chunk_groups_ * coder_.group_bytes();
  }

  const CodeFilterKernels& filter_;
  Metric metric_;
  size_t dim_;
  RowCoder coder_;
  size_t chunk_groups_;
  size_t count_ = 0;
  size_t first_groups_ = 0;  // the groups the first chunk has room for
  std::vector<Block> blocks_;
  std::vector<Chunk> chunks_;
  std::vector<int8_t> scratch_;
};

// A run of a table's groups as a scan reads it: the rows at `at` from 0 to
// count() are those of slot(at).
class StoredBlock {
 public:
  StoredBlock(const StoredCodes& codes, size_t first_group, size_t groups)
      : codes_(codes), first_group_(first_group), groups_(groups) {}

  size_t count() const {
    return std::min(groups_ * kCodeGroupRows, codes_.count() - first_group_ * kCodeGroupRows);
  }
  size_t slot(size_t at) const { return first_group_ * kCodeGroupRows + at; }
  size_t groups() const { return groups_; }
  size_t dim4() const { return codes_.dim4(); }
  CodedGroup group(size_t g) const { return codes_.group(first_group_ + g); }

 private:
  const StoredCodes& codes_;
  size_t first_group_;
  size_t groups_;
};

}  // namespace zudarav
