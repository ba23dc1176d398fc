/*
 * Opens a disk index file by mapping it and checking its header and then every row, and serves
 * get, contains, ids and exact searches from the mapped bytes in place. open builds the id lookup,
 * the cosine norms and, when asked, the codes in one pass, and hands them with the mapping to the
 * constructor as one Mapped value. Every reading method takes the lock shared and refuses once
 * mapped_ is empty. close takes the lock exclusively, drops the mapping and then sets closed_.
 */
#include "disk_index.h"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <utility>

#include "../search/exact_scan.h"
#include "../search/vector_checks.h"

namespace zudarav {

namespace f = disk_format;

Result<DiskIndex> DiskIndex::open(const std::filesystem::path& path, StopCheck* stop,
                                  Quantize quantize) {
  Result<MappedFile> mapped = MappedFile::open(path);
  if (!mapped) return mapped.error();
  const std::span<const std::byte> bytes = mapped.value().bytes();
  // The header check runs before any pointer arithmetic. It proves the file is exactly as long as
  // dim and count declare, so the spans built next lie inside the mapping.
  Result<f::Header> header = f::check_header(bytes);
  if (!header) return header.error();
  const f::Header& h = header.value();
  // Both sections start on 8-byte boundaries of a page-aligned mapping, so
  // they are read in place.
  const f::Rows rows{
      .dim = h.dim,
      .metric = h.metric,
      .ids = {reinterpret_cast<const uint64_t*>(bytes.data() + f::kIdsOffset), h.count},
      .vectors = {reinterpret_cast<const float*>(bytes.data() + f::vectors_offset(h.count)),
                  h.count * h.dim},
  };
  StopPoll poll(stop);
  std::optional<StoredCodes> codes;
  // Without a quantize request, or past StoredCodes::fits, no codes are built and searches score
  // the floats only. quantize_ still records what was asked.
  if (quantize != Quantize::None && StoredCodes::fits(h.dim)) {
    codes.emplace(stored_code_filter(), h.metric, h.dim);
  }
  Result<f::RowLookup> lookup = f::check_rows(rows, poll, codes ? &*codes : nullptr);
  if (!lookup) return lookup.error();
  // Kept for pickling, which reopens the file: a relative path would follow
  // the working directory. If it cannot be made absolute it is kept as given.
  std::error_code ignored;
  // The error_code form does not throw. On failure it yields an empty path, and then the path as
  // given is kept.
  std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
  return DiskIndex(absolute.empty() ? path : absolute, h, quantize,
                   Mapped{std::move(mapped).value(), std::move(lookup).value(), std::move(codes)});
}

DiskIndex::DiskIndex(std::filesystem::path path, const f::Header& header, Quantize quantize,
                     Mapped mapped)
    : path_(std::move(path)),
      dim_(header.dim),
      count_(header.count),
      metric_(header.metric),
      quantize_(quantize),
      mapped_(std::move(mapped)) {}

// Only a fresh index is moved (out of open's result), before any other
// thread can see it.
DiskIndex::DiskIndex(DiskIndex&& other) noexcept
    : path_(std::move(other.path_)),
      dim_(other.dim_),
      count_(other.count_),
      metric_(other.metric_),
      quantize_(other.quantize_),
      mapped_(std::move(other.mapped_)),
      closed_(other.closed()) {}

f::Rows DiskIndex::rows() const {
  const std::byte* bytes = mapped_->file.bytes().data();
  return {
      .dim = dim_,
      .metric = metric_,
      .ids = {reinterpret_cast<const uint64_t*>(bytes + f::kIdsOffset), count_},
      .vectors = {reinterpret_cast<const float*>(bytes + f::vectors_offset(count_)),
                  count_ * dim_},
  };
}

Result<std::vector<float>> DiskIndex::get(uint64_t id) const {
  // The copy is made under the shared lock, so close cannot unmap the floats while they are read.
  std::shared_lock lock(mutex_);
  if (!mapped_) return LumraError::closed();
  uint64_t row = mapped_->lookup.id_map.find(id);
  if (row == IdMap::kAbsent) return LumraError::vector_not_found(id);
  const std::span<const float> values = rows().vectors.subspan(row * dim_, dim_);
  return std::vector<float>(values.begin(), values.end());
}

Result<bool> DiskIndex::contains(uint64_t id) const {
  std::shared_lock lock(mutex_);
  if (!mapped_) return LumraError::closed();
  return mapped_->lookup.id_map.contains(id);
}

Result<std::vector<SearchResult>> DiskIndex::search(std::span<const float> query,
                                                    size_t k) const {
  std::shared_lock lock(mutex_);
  if (!mapped_) return LumraError::closed();
  if (Status checked = check_query(query, dim_, k); !checked) return checked.error();
  return exact_search(exact_rows(), query, k);
}

Result<std::vector<uint64_t>> DiskIndex::ids() const {
  std::shared_lock lock(mutex_);
  if (!mapped_) return LumraError::closed();
  const std::span<const uint64_t> ids = rows().ids;
  return std::vector<uint64_t>(ids.begin(), ids.end());
}

// The exclusive lock waits for every shared holder. Resetting an empty optional does nothing, so a
// second close only sets the flag again.
void DiskIndex::close() {
  std::unique_lock lock(mutex_);
  mapped_.reset();
  closed_.store(true, std::memory_order_release);
}

ExactRows DiskIndex::exact_rows() const {
  const f::Rows r = rows();
  // For a non-cosine file the norms vector is empty, so its data pointer may be null. codes is
  // null when none were built.
  const StoredCodes* codes = mapped_->codes ? &*mapped_->codes : nullptr;
  return {metric_, r.vectors.data(), mapped_->lookup.norms.data(), r.ids.data(), count_, dim_,
          codes};
}

// The id lookup is captured by reference, so the filter holds only while the caller keeps the
// lock. Ids not in the file map to IdMap::kAbsent, and every row index is accepted.
SlotFilter DiskIndex::slot_filter(const IdFilter& filter) const {
  const IdMap& id_map = mapped_->lookup.id_map;
  return SlotFilter(filter, count_, [&](uint64_t id) { return id_map.find(id); },
                    [](size_t) { return true; });
}

Result<std::vector<SearchResult>> DiskIndex::search_filtered(std::span<const float> query,
                                                             uint64_t k,
                                                             const IdFilter& filter) const {
  std::shared_lock lock(mutex_);
  if (!mapped_) return LumraError::closed();
  if (Status checked = check_query(query, dim_, k); !checked) return checked.error();
  return exact_search_filtered(exact_rows(), query, k, slot_filter(filter));
}

// The whole batch is checked before any query runs. Each query's filter is built on demand under
// the same shared lock.
Status DiskIndex::search_batch(std::span<const float> queries, size_t n, const BatchOptions& options,
                               const BatchOutput& out) const {
  std::shared_lock lock(mutex_);
  if (!mapped_) return LumraError::closed();
  if (Status checked = check_queries(queries, n, dim_, out.k); !checked) return checked;
  return exact_search_batch(exact_rows(), queries, n, options, out,
                            [&](const IdFilter& filter) { return slot_filter(filter); });
}

}  // namespace zudarav
