/*
 * Keeps codes and terms in chunks of chunk_groups_ groups, each chunk a view into a Block that
 * owns its memory. Growth adds blocks without moving the chunks already held, apart from the first
 * while it still grows. reserve must come before append, which codes rows one group's run at a
 * time through the RowCoder at entry count_. group and move find a row by dividing by the group
 * size and then the chunk size. truncate only lowers count_, leaving the space as room.
 */
#include "stored_codes.h"

#include <algorithm>

namespace zudarav {

namespace {

// About a megabyte of codes per chunk: it stays in a core's second-level
// cache while a batch's queries go over it.
constexpr size_t kChunkCodeBytes = size_t{1} << 20;

}  // namespace

bool StoredCodes::fits(size_t dim) { return dim > 0 && dim <= kMaxCodedDim; }

StoredCodes::StoredCodes(const CodeFilterKernels& filter, Metric metric, size_t dim)
    : filter_(filter),
      metric_(metric),
      dim_(dim),
      coder_(filter, metric, dim),
      chunk_groups_(std::max<size_t>(1, kChunkCodeBytes / coder_.group_bytes())),
      scratch_(coder_.scratch()) {}

StoredCodes::Block StoredCodes::block(size_t chunks, size_t groups) const {
  Block made;
  made.codes.resize(chunks * groups * coder_.group_bytes());
  // Four floats per entry, which chunk_of splits into four arrays per chunk.
  made.terms.resize(chunks * groups * kCodeGroupRows * 4);
  return made;
}

StoredCodes::Chunk StoredCodes::chunk_of(Block& block, size_t i, size_t groups) const {
  const size_t entries = groups * kCodeGroupRows;
  float* terms = block.terms.data() + i * entries * 4;
  return {block.codes.data() + i * groups * coder_.group_bytes(),
          {terms, terms + entries, terms + 2 * entries, terms + 3 * entries}};
}

void StoredCodes::reserve(size_t n) {
  const size_t needed = groups_of(count_ + n);
  const size_t chunks = (needed + chunk_groups_ - 1) / chunk_groups_;
  // The first chunk grows by doubling up to its full size; the others are
  // made whole. A chunk made here and not filled stays as room. Whatever
  // can fail comes first, so that a failure changes nothing.
  const bool grows = first_groups_ < std::min(needed, chunk_groups_);
  // Example with chunk_groups_ 64 and first_groups_ 4: needed 5 gives min(64, max(5, 8)) = 8
  // groups. Needed 100 gives 64, and the second chunk comes from `more`.
  const size_t first_groups =
      grows ? std::min(chunk_groups_, std::max(needed, 2 * first_groups_)) : first_groups_;
  // The first chunk counts as held even before it exists, since the grows branch makes it.
  const size_t more = chunks - std::min(chunks, std::max<size_t>(chunks_.size(), 1));
  if (!grows && more == 0) return;
  Block first = grows ? block(1, first_groups) : Block{};
  Block rest = block(more, chunk_groups_);
  chunks_.reserve(chunks);
  // Reserving both vectors before any push_back keeps the pushes below from throwing, so a failure
  // leaves the table unchanged.
  blocks_.reserve(blocks_.size() + (grows && blocks_.empty() ? 1 : 0) + (more > 0 ? 1 : 0));
  if (grows) {
    const Chunk grown = chunk_of(first, 0, first_groups);
    if (!chunks_.empty()) {
      const Chunk& old = chunks_.front();
      // The old first chunk is copied whole, its terms array by array, because the two chunks
      // space their arrays by different entry counts.
      std::copy_n(old.codes, first_groups_ * coder_.group_bytes(), grown.codes);
      const size_t entries = first_groups_ * kCodeGroupRows;
      std::copy_n(old.terms.scale, entries, grown.terms.scale);
      std::copy_n(old.terms.residual, entries, grown.terms.residual);
      std::copy_n(old.terms.code_norm, entries, grown.terms.code_norm);
      std::copy_n(old.terms.base, entries, grown.terms.base);
    }
    if (chunks_.empty()) {
      chunks_.push_back(grown);
      blocks_.push_back(std::move(first));
    } else {
      chunks_.front() = grown;
      blocks_.front() = std::move(first);
    }
    first_groups_ = first_groups;
  }
  if (more == 0) return;
  for (size_t i = 0; i < more; ++i) chunks_.push_back(chunk_of(rest, i, chunk_groups_));
  blocks_.push_back(std::move(rest));
}

CodedGroup StoredCodes::group(size_t g) const {
  const Chunk& chunk = chunks_[g / chunk_groups_];
  // Example with chunk_groups_ 64: group 70 is group 6 of chunk 1, and its terms start at entry 6
  // * kCodeGroupRows of that chunk's arrays.
  const size_t first = g % chunk_groups_ * kCodeGroupRows;
  return {chunk.codes + g % chunk_groups_ * coder_.group_bytes(), chunk.terms.scale + first,
          chunk.terms.residual + first, chunk.terms.code_norm + first, chunk.terms.base + first};
}

bool StoredCodes::append(const float* rows, const float* norms, size_t n) {
  bool finite = true;
  const float* run_rows[kCodeGroupRows];
  uintptr_t ahead[kCodeGroupRows];
  for (size_t i = 0; i < n;) {
    const size_t g = count_ / kCodeGroupRows, t = count_ % kCodeGroupRows;
    // A run stops at the end of the current group, so each code call fills entries of one group
    // only.
    const size_t run = std::min(n - i, kCodeGroupRows - t);
    const GroupTerms& terms = chunks_[g / chunk_groups_].terms;
    const size_t at = g % chunk_groups_ * kCodeGroupRows;
    uint8_t* codes = group_codes(g);
    // A group the run leaves unfinished starts as codes of zero, so that its
    // unused entries hold ordinary numbers.
    if (t == 0 && run < kCodeGroupRows) coder_.clear_group(codes, terms, at);
    for (size_t r = 0; r < run; ++r) {
      run_rows[r] = rows + (i + r) * dim_;
      ahead[r] = reinterpret_cast<uintptr_t>(run_rows[r]) + kCodeAheadBytes;
    }
    const float* run_norms = metric_ == Metric::Cosine ? norms + i : nullptr;
    finite &= coder_.code(run_rows, ahead, run_norms, run, codes, t, terms, at + t,
                          scratch_.data());
    i += run;
    count_ += run;
  }
  return finite;
}

void StoredCodes::move(size_t from, size_t to) {
  const size_t gf = from / kCodeGroupRows, gt = to / kCodeGroupRows;
  // Terms are indexed within their chunk, hence the remainder by the chunk's entry count.
  coder_.move(group_codes(gf), from % kCodeGroupRows, from % (chunk_groups_ * kCodeGroupRows),
              group_codes(gt), to % kCodeGroupRows, to % (chunk_groups_ * kCodeGroupRows),
              chunks_[gf / chunk_groups_].terms, chunks_[gt / chunk_groups_].terms);
}

}  // namespace zudarav
