#include "flat_index.h"

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "../search/exact_scan.h"
#include "../search/vector_checks.h"
#include "../base/stop_check.h"

namespace zudarav {

Result<FlatIndex> FlatIndex::create(uint64_t dim, Metric metric, Quantize quantize) {
  if (Status checked = check_dimension(dim); !checked) return checked.error();
  return FlatIndex(dim, metric, quantize);
}

FlatIndex::FlatIndex(uint64_t dim, Metric metric, Quantize quantize)
    : dim_(dim), metric_(metric), quantize_(quantize) {
  // Past the filter's dimensions the codes could rule nothing out: every
  // search scores every row, as without them.
  if (quantize != Quantize::None && StoredCodes::fits(dim)) {
    codes_.emplace(stored_code_filter(), metric, dim);
  }
}

FlatIndex::FlatIndex(FlatIndex&& other) noexcept
    : dim_(other.dim_),
      metric_(other.metric_),
      quantize_(other.quantize_),
      ids_(std::move(other.ids_)),
      vectors_(std::move(other.vectors_)),
      norms_(std::move(other.norms_)),
      slots_(std::move(other.slots_)),
      codes_(std::move(other.codes_)) {}

Status FlatIndex::add(uint64_t id, std::span<const float> vector) {
  if (Status checked = check_vector(vector, dim_, "vector"); !checked) return checked;
  float norm = 0.0f;
  if (keeps_norms()) cosine_norms(vector.data(), 1, dim_, &norm);
  std::unique_lock lock(mutex_);
  if (slots_.contains(id)) return LumraError::duplicate_id(id);
  reserve_rows(1, /*floats=*/true);
  slots_.insert(id, ids_.size());
  ids_.push_back(id);
  vectors_.insert(vectors_.end(), vector.begin(), vector.end());
  if (keeps_norms()) norms_.push_back(norm);
  if (codes_) {
    if (ids_.size() == 1) codes_->recentre(vector.data(), 1);
    codes_->append(vector.data(), &norm, 1);
  }
  return {};
}

void FlatIndex::reserve_rows(uint64_t n, bool floats) {
  slots_.reserve(slots_.size() + n);
  reserve_more(ids_, n);
  if (codes_) codes_->reserve(n);
  if (!floats) return;
  reserve_more(vectors_, n * dim_);
  if (keeps_norms()) reserve_more(norms_, n);
}

Status FlatIndex::add_batch(std::span<const uint64_t> ids, BulkVector<float> vectors,
                           ProgressSink* progress) {
  // Every pass over the rows goes a block at a time, asking progress in
  // between whether to go on, so that a request to stop is answered soon.
  constexpr uint64_t kRowsPerTick = 4096;
  const uint64_t n = ids.size();
  ProgressTicker ticker(progress, n, kRowsPerTick);
  if (Status checked = check_batch_length(n, vectors.size(), dim_); !checked) return checked;
  BulkVector<float> norms(keeps_norms() ? n : 0);
  for (uint64_t row = 0; row < n; row += kRowsPerTick) {
    if (!ticker.tick(0)) return stopped("add_batch");
    const uint64_t block = std::min(kRowsPerTick, n - row);
    const float* rows = vectors.data() + row * dim_;
    if (!all_finite({rows, block * dim_})) return LumraError::non_finite("vector batch");
    if (keeps_norms()) cosine_norms(rows, block, dim_, norms.data() + row);
  }

  std::unique_lock lock(mutex_);
  // Room for the whole batch comes first. The rows go into vectors_ when it
  // has room for them; when it has not, into a larger buffer that the stored
  // rows are first copied into, a block at a time, and that takes vectors_'s
  // place at the end (the first batch of an empty index brings its own
  // rows). Then, a block at a time, the ids are registered, which finds
  // duplicates against the index and within the batch, and the rows are
  // appended, and coded when the index keeps codes. Everything costly
  // happens before the last report: after it,
  // storing the batch takes no time and cannot fail. On the first repeat,
  // or when progress asks to stop, the blocks done so far are withdrawn, so
  // a refused batch changes nothing.
  const uint64_t first_slot = ids_.size();
  const bool takes_buffers = vectors_.empty();
  reserve_rows(n, /*floats=*/false);
  if (keeps_norms() && !takes_buffers) reserve_more(norms_, n);
  BulkVector<float> grown;
  const bool grows = !takes_buffers && vectors_.capacity() - vectors_.size() < n * dim_;
  BulkVector<float>& rows_into = grows ? grown : vectors_;
  if (grows) grown.reserve(grown_capacity(vectors_, n * dim_));
  for (uint64_t row = 0; grows && row < first_slot; row += kRowsPerTick) {
    if (!ticker.tick(0)) return stopped("add_batch");
    const auto stored = vectors_.begin() + row * dim_;
    grown.insert(grown.end(), stored, stored + std::min(kRowsPerTick, first_slot - row) * dim_);
  }
  if (codes_ && first_slot == 0) codes_->recentre(vectors.data(), n);
  uint64_t registered = 0;
  const auto withdraw = [&] {
    for (uint64_t j = 0; j < registered; ++j) slots_.erase(ids[j]);
    ids_.resize(first_slot);
    if (!grows) vectors_.resize(first_slot * dim_);
    if (keeps_norms()) norms_.resize(first_slot);
    if (codes_) codes_->truncate(first_slot);
  };
  try {
    while (registered < n) {
      if (!ticker.tick(registered)) {
        withdraw();
        return stopped("add_batch");
      }
      const uint64_t block = std::min(kRowsPerTick, n - registered);
      const size_t repeat = slots_.insert_all(ids.subspan(registered, block), first_slot + registered);
      if (repeat < block) {
        withdraw();
        return LumraError::duplicate_id(ids[registered + repeat]);
      }
      ids_.insert(ids_.end(), ids.begin() + registered, ids.begin() + registered + block);
      if (!takes_buffers) {
        const auto rows = vectors.begin() + registered * dim_;
        rows_into.insert(rows_into.end(), rows, rows + block * dim_);
        const auto row_norms = norms.begin() + registered;
        norms_.insert(norms_.end(), row_norms, row_norms + (keeps_norms() ? block : 0));
      }
      if (codes_) {
        const float* row_norms = keeps_norms() ? norms.data() + registered : nullptr;
        codes_->append(vectors.data() + registered * dim_, row_norms, block);
      }
      registered += block;
    }
    if (!ticker.finish()) {
      withdraw();
      return stopped("add_batch");
    }
  } catch (...) {  // thrown by progress
    withdraw();
    throw;
  }
  if (takes_buffers) {
    vectors_ = std::move(vectors);  // the first batch needs no second copy
    norms_ = std::move(norms);
  } else if (grows) {
    vectors_ = std::move(grown);
  }
  return {};
}

Result<std::vector<float>> FlatIndex::get(uint64_t id) const {
  std::shared_lock lock(mutex_);
  uint64_t slot = slots_.find(id);
  if (slot == IdMap::kAbsent) return LumraError::vector_not_found(id);
  auto first = vectors_.begin() + slot * dim_;
  return std::vector<float>(first, first + dim_);
}

bool FlatIndex::contains(uint64_t id) const {
  std::shared_lock lock(mutex_);
  return slots_.contains(id);
}

Status FlatIndex::remove(uint64_t id) {
  std::unique_lock lock(mutex_);
  uint64_t slot = slots_.erase(id);
  if (slot == IdMap::kAbsent) return LumraError::vector_not_found(id);
  uint64_t last = ids_.size() - 1;
  if (slot != last) {
    ids_[slot] = ids_[last];
    std::copy_n(vectors_.begin() + last * dim_, dim_, vectors_.begin() + slot * dim_);
    if (keeps_norms()) norms_[slot] = norms_[last];
    if (codes_) codes_->move(last, slot);
    slots_.assign(ids_[slot], slot);
  }
  ids_.pop_back();
  vectors_.resize(vectors_.size() - dim_);
  if (keeps_norms()) norms_.pop_back();
  if (codes_) codes_->truncate(last);
  return {};
}

size_t FlatIndex::len() const {
  std::shared_lock lock(mutex_);
  return ids_.size();
}

Result<std::vector<SearchResult>> FlatIndex::search(std::span<const float> query,
                                                    uint64_t k) const {
  if (Status checked = check_query(query, dim_, k); !checked) return checked.error();
  std::shared_lock lock(mutex_);
  return exact_search(exact_rows(), query, k);
}

ExactRows FlatIndex::exact_rows() const {
  return {metric_, vectors_.data(),
          norms_.data(), ids_.data(),
          ids_.size(), dim_,
          codes_ ? &*codes_ : nullptr};
}

SlotFilter FlatIndex::slot_filter(const IdFilter& filter) const {
  return SlotFilter(filter, ids_.size(), [&](uint64_t id) { return slots_.find(id); },
                    [](size_t) { return true; });
}

Result<std::vector<SearchResult>> FlatIndex::search_filtered(std::span<const float> query,
                                                             uint64_t k,
                                                             const IdFilter& filter) const {
  if (Status checked = check_query(query, dim_, k); !checked) return checked.error();
  std::shared_lock lock(mutex_);
  return exact_search_filtered(exact_rows(), query, k, slot_filter(filter));
}

Status FlatIndex::search_batch(std::span<const float> queries, size_t n, const BatchOptions& options,
                               const BatchOutput& out) const {
  if (Status checked = check_queries(queries, n, dim_, out.k); !checked) return checked;
  std::shared_lock lock(mutex_);
  return exact_search_batch(exact_rows(), queries, n, options, out,
                            [&](const IdFilter& filter) { return slot_filter(filter); });
}

}  // namespace zudarav
