#include "stored_codes.h"

#include <algorithm>

#include "../distance/scan.h"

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

void StoredCodes::Chunk::resize(size_t groups, size_t group_bytes) {
  codes.resize(groups * group_bytes);
  for (BulkVector<float>* terms : {&scale, &residual, &code_norm, &base}) {
    terms->resize(groups * kCodeGroupRows);
  }
}

void StoredCodes::reserve(size_t n) {
  const size_t needed = groups_of(count_ + n);
  const size_t chunks = (needed + chunk_groups_ - 1) / chunk_groups_;
  if (chunks == 0) return;
  // The first chunk grows by doubling up to its full size; the others are
  // made whole. A chunk made here and not filled stays as room.
  if (chunks_.empty()) chunks_.emplace_back();
  Chunk& first = chunks_.front();
  if (first.groups() < std::min(needed, chunk_groups_)) {
    Chunk grown;
    const size_t groups = std::min(chunk_groups_, std::max(needed, 2 * first.groups()));
    grown.resize(groups, coder_.group_bytes());
    std::copy(first.codes.begin(), first.codes.end(), grown.codes.begin());
    for (auto part : {&Chunk::scale, &Chunk::residual, &Chunk::code_norm, &Chunk::base}) {
      std::copy((first.*part).begin(), (first.*part).end(), (grown.*part).begin());
    }
    first = std::move(grown);
  }
  chunks_.reserve(chunks);
  while (chunks_.size() < chunks) {
    Chunk chunk;
    chunk.resize(chunk_groups_, coder_.group_bytes());
    chunks_.push_back(std::move(chunk));
  }
}

CodedGroup StoredCodes::group(size_t g) const {
  const Chunk& chunk = chunks_[g / chunk_groups_];
  const size_t first = g % chunk_groups_ * kCodeGroupRows;
  return {chunk.codes.data() + g % chunk_groups_ * coder_.group_bytes(), chunk.scale.data() + first,
          chunk.residual.data() + first, chunk.code_norm.data() + first, chunk.base.data() + first};
}

void StoredCodes::append(const float* rows, const float* norms, size_t n) {
  for (size_t i = 0; i < n; ++i, ++count_) {
    const size_t g = count_ / kCodeGroupRows, t = count_ % kCodeGroupRows;
    Chunk& chunk = chunks_[g / chunk_groups_];
    const GroupTerms terms = chunk.terms();
    const size_t at = g % chunk_groups_ * kCodeGroupRows;
    uint8_t* codes = group_codes(g);
    // A new group starts as codes of zero, so that its unused entries hold
    // ordinary numbers.
    if (t == 0) coder_.clear_group(codes, terms, at);
    const float* row = rows + i * dim_;
    distance_detail::prefetch_ahead(row, dim_ * sizeof(float));
    const float norm = metric_ == Metric::Cosine ? norms[i] : 0.0f;
    coder_.code(row, norm, codes, t, terms, at + t, scratch_.data());
  }
}

void StoredCodes::move(size_t from, size_t to) {
  const size_t gf = from / kCodeGroupRows, gt = to / kCodeGroupRows;
  Chunk& chunk_from = chunks_[gf / chunk_groups_];
  Chunk& chunk_to = chunks_[gt / chunk_groups_];
  coder_.move(group_codes(gf), from % kCodeGroupRows, from % (chunk_groups_ * kCodeGroupRows),
              group_codes(gt), to % kCodeGroupRows, to % (chunk_groups_ * kCodeGroupRows),
              chunk_from.terms(), chunk_to.terms());
}

}  // namespace zudarav
