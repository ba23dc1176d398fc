#include "flat_index.h"

#include <bit>
#include <cmath>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "../distance/distance.h"
#include "../stop_check.h"
#include "topk.h"

namespace zudarav {

// A float is finite unless its exponent bits are all ones. Testing the bits
// (rather than calling isfinite per element) lets the loop vectorise; blocks
// stop the pass soon after a bad value.
bool all_finite(std::span<const float> values) {
  constexpr uint32_t kExponent = 0x7f800000;
  const size_t n = values.size();
  for (size_t start = 0; start < n; start += 4096) {
    const size_t end = std::min(n, start + 4096);
    uint32_t saturated = 0;  // an integer accumulator: GCC leaves a bool loop scalar
    for (size_t i = start; i < end; ++i) {
      saturated |= ((std::bit_cast<uint32_t>(values[i]) & kExponent) == kExponent);
    }
    if (saturated) return false;
  }
  return true;
}

namespace {

// Rows scored per kernel call: small enough that the distances stay in L1.
constexpr size_t kScanBlock = 256;
// Scans of up to this many bytes of rows expect them in cache: a last-level
// cache of common size holds them, and repeated searches keep them there.
// Larger scans stream their rows from memory.
constexpr uint64_t kCachedScanBytes = uint64_t{16} << 20;

}  // namespace

Status check_vector(std::span<const float> vector, uint64_t dim, const char* what) {
  if (vector.size() != dim) return LumraError::dimension_mismatch(dim, vector.size());
  if (!all_finite(vector)) return LumraError::non_finite(what);
  return {};
}

Status check_batch(uint64_t n, std::span<const float> vectors, uint64_t dim) {
  uint64_t needed;
  if (__builtin_mul_overflow(n, dim, &needed)) {
    return LumraError::invalid_parameter("ids.len() * dim overflows usize");
  }
  if (vectors.size() != needed) return LumraError::batch_length_mismatch(n, vectors.size(), dim);
  if (!all_finite(vectors)) return LumraError::non_finite("vector batch");
  return {};
}

Status check_query(std::span<const float> query, uint64_t dim, uint64_t k) {
  if (Status checked = check_vector(query, dim, "query"); !checked) return checked;
  if (k == 0) return LumraError::zero_k();
  return {};
}

void cosine_norms(const float* rows, size_t count, size_t dim, float* out) {
  const NormFn norm = kernels().scan.cosine_norm;
  for (size_t r = 0; r < count; ++r) out[r] = norm(rows + r * dim, dim);
}

std::vector<SearchResult> exact_scan(Metric metric, std::span<const float> query,
                                     const float* rows, const float* norms, const uint64_t* ids,
                                     size_t count, uint64_t k) {
  TopK top(k);
  if (k == 0) return {};
  const ScanKernels& scans = kernels().scan;
  const float* q = query.data();
  const size_t dim = query.size();
  // count * dim < 2^62 in every index, so the product cannot overflow.
  const RowSource source = count * dim > kCachedScanBytes / sizeof(float) ? RowSource::Memory
                                                                           : RowSource::Cache;
  // One loop per metric; score(start, n, out) scores rows start..start+n.
  const auto scan_blocks = [&](auto&& score) {
    float distances[kScanBlock];
    for (size_t start = 0; start < count; start += kScanBlock) {
      const size_t n = std::min(kScanBlock, count - start);
      score(start, n, distances);
      offer_scored(top, distances, ids + start, n);
    }
  };
  switch (metric) {
    case Metric::Cosine: {
      const float query_norm = scans.cosine_norm(q, dim);
      scan_blocks([&](size_t start, size_t n, float* out) {
        scans.cosine(q, query_norm, rows + start * dim, norms + start, n, dim, source, out);
      });
      break;
    }
    case Metric::Dot:
      scan_blocks([&](size_t start, size_t n, float* out) {
        scans.dot(q, rows + start * dim, n, dim, source, out);
      });
      break;
    case Metric::L2:
      scan_blocks([&](size_t start, size_t n, float* out) {
        scans.l2(q, rows + start * dim, n, dim, source, out);
      });
      break;
  }
  return std::move(top).take_sorted();
}

Result<FlatIndex> FlatIndex::create(uint64_t dim, Metric metric) {
  if (dim == 0) return LumraError::zero_dimension();
  if (dim >= (uint64_t{1} << 62)) {
    return LumraError::invalid_parameter("dim * size_of::<f32>() overflows usize");
  }
  return FlatIndex(dim, metric);
}

FlatIndex::FlatIndex(FlatIndex&& other) noexcept
    : dim_(other.dim_),
      metric_(other.metric_),
      ids_(std::move(other.ids_)),
      vectors_(std::move(other.vectors_)),
      norms_(std::move(other.norms_)),
      slots_(std::move(other.slots_)) {}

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
  return {};
}

void FlatIndex::reserve_rows(uint64_t n, bool floats) {
  slots_.reserve(slots_.size() + n);
  reserve_more(ids_, n);
  if (!floats) return;
  reserve_more(vectors_, n * dim_);
  if (keeps_norms()) reserve_more(norms_, n);
}

Status FlatIndex::add_batch(std::span<const uint64_t> ids, BulkVector<float> vectors,
                           ProgressSink* progress) {
  const uint64_t n = ids.size();
  uint64_t needed;
  if (__builtin_mul_overflow(n, dim_, &needed)) {
    return LumraError::invalid_parameter("ids.len() * dim overflows usize");
  }
  if (vectors.size() != needed) {
    return LumraError::batch_length_mismatch(n, vectors.size(), dim_);
  }
  if (!all_finite(vectors)) return LumraError::non_finite("vector batch");
  BulkVector<float> norms(keeps_norms() ? n : 0);
  cosine_norms(vectors.data(), norms.size(), dim_, norms.data());

  std::unique_lock lock(mutex_);
  // Room for the whole batch comes first (the first batch of an empty index
  // brings its own rows). Registering the ids then finds duplicates against
  // the index and within the batch in one pass; on the first one, or when
  // progress asks to stop, the ids registered so far are withdrawn, so a
  // refused batch changes nothing.
  const uint64_t first_slot = ids_.size();
  reserve_rows(n, /*floats=*/!vectors_.empty());
  const auto withdraw = [&](uint64_t count) {
    for (uint64_t j = 0; j < count; ++j) slots_.erase(ids[j]);
  };
  constexpr uint64_t kPrefetchAhead = 16;
  constexpr uint64_t kRowsPerTick = 4096;
  ProgressTicker ticker(progress, n, kRowsPerTick);
  uint64_t registered = 0;
  try {
    for (; registered < n; ++registered) {
      if (!ticker.tick(registered)) break;
      const uint64_t i = registered;
      if (i + kPrefetchAhead < n) slots_.prefetch(ids[i + kPrefetchAhead]);
      if (!slots_.insert(ids[i], first_slot + i)) {
        withdraw(i);
        return LumraError::duplicate_id(ids[i]);
      }
    }
    if (registered < n || !ticker.finish()) {
      withdraw(registered);
      return stopped("add_batch");
    }
  } catch (...) {  // thrown by progress
    withdraw(registered);
    throw;
  }
  ids_.insert(ids_.end(), ids.begin(), ids.end());
  if (vectors_.empty()) {
    vectors_ = std::move(vectors);  // the first batch needs no second copy
    norms_ = std::move(norms);
  } else {
    vectors_.insert(vectors_.end(), vectors.begin(), vectors.end());
    norms_.insert(norms_.end(), norms.begin(), norms.end());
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
    slots_.assign(ids_[slot], slot);
  }
  ids_.pop_back();
  vectors_.resize(vectors_.size() - dim_);
  if (keeps_norms()) norms_.pop_back();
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
  return exact_scan(metric_, query, vectors_.data(), norms_.data(), ids_.data(), ids_.size(), k);
}

ExactRows FlatIndex::exact_rows() const {
  return {metric_, vectors_.data(), norms_.data(), ids_.data(), ids_.size(), dim_};
}

SlotFilter FlatIndex::slot_filter(std::span<const uint64_t> allowed) const {
  return SlotFilter(allowed, ids_.size(), [&](uint64_t id) { return slots_.find(id); });
}

Result<std::vector<SearchResult>> FlatIndex::search_filtered(
    std::span<const float> query, uint64_t k, std::span<const uint64_t> allowed) const {
  if (Status checked = check_query(query, dim_, k); !checked) return checked.error();
  std::shared_lock lock(mutex_);
  return exact_search_filtered(exact_rows(), query, k, slot_filter(allowed));
}

Status FlatIndex::search_batch(std::span<const float> queries, size_t n, const BatchOptions& options,
                               const BatchOutput& out) const {
  if (Status checked = check_queries(queries, n, dim_, out.k); !checked) return checked;
  std::shared_lock lock(mutex_);
  std::optional<SlotFilter> filter;
  if (options.allowed) filter.emplace(slot_filter(*options.allowed));
  return exact_search_batch(exact_rows(), queries, n, filter ? &*filter : nullptr, options.threads,
                            options.stop, out);
}

}  // namespace zudarav
