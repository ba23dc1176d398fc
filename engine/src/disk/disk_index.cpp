#include "disk_index.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "../flat/flat_index.h"
#include "disk_format.h"

namespace zudarav {

namespace {

namespace f = disk_format;

LumraError last_os_error(const char* op) { return LumraError::from_io(op, IoError::from_errno(errno)); }

class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Owns a mapping until it is handed to the index.
class Mapping {
 public:
  Mapping(const std::byte* data, size_t size) : data_(data), size_(size) {}
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (data_ != nullptr) ::munmap(const_cast<std::byte*>(data_), size_);
  }
  const std::byte* data() const { return data_; }
  size_t size() const { return size_; }
  const std::byte* release() { return std::exchange(data_, nullptr); }

 private:
  const std::byte* data_;
  size_t size_;
};

template <class T>
T read_field(const std::byte* bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes + offset, sizeof value);
  return value;
}

// Floats (whole rows, at least one) checked per step of open's pass over the
// vectors: the pass stops soon after the first bad value, and a chunk is
// still in cache when a cosine index takes its rows' norms.
constexpr size_t kValidationChunk = 4096;

// 32 + 8 * count + 4 * count * dim, or nothing when the header's sizes cannot
// describe a file: count >= 2^61, count * dim >= 2^62, or a sum past 64 bits.
bool expected_length(uint64_t dim, uint64_t count, uint64_t* length) {
  uint64_t floats;
  if (count >= (uint64_t{1} << 61)) return false;
  if (__builtin_mul_overflow(count, dim, &floats) || floats >= (uint64_t{1} << 62)) return false;
  uint64_t header_and_ids;
  return !__builtin_add_overflow(uint64_t{f::kHeaderSize}, 8 * count, &header_and_ids) &&
         !__builtin_add_overflow(header_and_ids, 4 * floats, length);
}

}  // namespace

Result<DiskIndex> DiskIndex::open(const std::filesystem::path& path) {
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return last_os_error("open");

  struct stat info;
  if (::fstat(file.get(), &info) != 0) return last_os_error("mmap");
  const auto length = static_cast<uint64_t>(info.st_size);
  if (length > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return LumraError::from_io("mmap", IoError::from_message("memory map length overflows isize"));
  }
  const std::byte* data = nullptr;
  if (length > 0) {
    void* mapped = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, file.get(), 0);
    if (mapped == MAP_FAILED) return last_os_error("mmap");
    data = static_cast<const std::byte*>(mapped);
  }
  Mapping mapping(data, length);

  if (length < f::kHeaderSize) return LumraError::corrupt("file too small");
  if (std::memcmp(data + f::kMagicOffset, f::kMagic, sizeof f::kMagic) != 0) {
    return LumraError::corrupt("invalid magic");
  }
  const auto version = read_field<uint32_t>(data, f::kVersionOffset);
  if (version != f::kVersion) {
    return LumraError::corrupt("unsupported version: " + std::to_string(version));
  }
  Result<Metric> metric = u32_to_metric(read_field<uint32_t>(data, f::kMetricOffset));
  if (!metric) return metric.error();
  if (read_field<uint32_t>(data, f::kReservedOffset) != 0) {
    return LumraError::corrupt("reserved header bytes are not zero");
  }
  const auto dim = read_field<uint64_t>(data, f::kDimOffset);
  const auto count = read_field<uint64_t>(data, f::kCountOffset);
  if (dim == 0 && count > 0) return LumraError::corrupt("zero dimension with vectors");
  if (dim >= (uint64_t{1} << 62)) return LumraError::corrupt("dimension overflows a byte count");
  uint64_t expected;
  if (!expected_length(dim, count, &expected)) return LumraError::corrupt("size overflow");
  if (length > expected) return LumraError::corrupt("file longer than its header declares");
  if (length < expected) return LumraError::corrupt("file truncated");

  // Both sections start on 8-byte boundaries of a page-aligned mapping, so
  // they are read in place.
  const size_t vectors_offset = f::kIdsOffset + 8 * count;
  const auto* vectors = reinterpret_cast<const float*>(data + vectors_offset);
  // One pass over the rows, a chunk at a time: the finiteness check, then
  // for a cosine index the norms of the chunk's rows while they are in cache.
  BulkVector<float> norms(metric.value() == Metric::Cosine ? count : 0);
  const size_t chunk_rows = std::max<size_t>(1, kValidationChunk / std::max<uint64_t>(dim, 1));
  for (size_t first = 0; first < count; first += chunk_rows) {
    const size_t rows = std::min(chunk_rows, count - first);
    const float* chunk = vectors + first * dim;
    if (!all_finite({chunk, rows * dim})) {
      return LumraError::corrupt("corrupted file: vector values must be finite");
    }
    if (!norms.empty()) cosine_norms(chunk, rows, dim, norms.data() + first);
  }
  const auto* ids = reinterpret_cast<const uint64_t*>(data + f::kIdsOffset);
  IdMap id_map;
  id_map.reserve(count);
  constexpr size_t kPrefetchAhead = 16;  // overlaps the map's random accesses
  for (size_t row = 0; row < count; ++row) {
    if (row + kPrefetchAhead < count) id_map.prefetch(ids[row + kPrefetchAhead]);
    if (!id_map.insert(ids[row], row)) return LumraError::corrupt("duplicate vector id");
  }
  return DiskIndex(mapping.release(), length, dim, count, metric.value(), std::move(norms),
                   std::move(id_map));
}

DiskIndex::DiskIndex(const std::byte* map, size_t map_size, size_t dim, size_t count,
                     Metric metric, BulkVector<float> norms, IdMap id_map)
    : map_(map), map_size_(map_size), dim_(dim), count_(count), metric_(metric),
      norms_(std::move(norms)), id_map_(std::move(id_map)) {}

DiskIndex::DiskIndex(DiskIndex&& other) noexcept
    : map_(std::exchange(other.map_, nullptr)),
      map_size_(other.map_size_),
      dim_(other.dim_),
      count_(other.count_),
      metric_(other.metric_),
      norms_(std::move(other.norms_)),
      id_map_(std::move(other.id_map_)) {}

DiskIndex::~DiskIndex() {
  if (map_ != nullptr) ::munmap(const_cast<std::byte*>(map_), map_size_);
}

const uint64_t* DiskIndex::ids() const {
  return reinterpret_cast<const uint64_t*>(map_ + f::kIdsOffset);
}

const float* DiskIndex::vectors() const {
  return reinterpret_cast<const float*>(map_ + f::kIdsOffset + 8 * count_);
}

Result<std::span<const float>> DiskIndex::get(uint64_t id) const {
  uint64_t row = id_map_.find(id);
  if (row == IdMap::kAbsent) return LumraError::vector_not_found(id);
  return std::span<const float>(vectors() + row * dim_, dim_);
}

Result<std::vector<SearchResult>> DiskIndex::search(std::span<const float> query,
                                                    size_t k) const {
  if (Status checked = check_query(query, dim_, k); !checked) return checked.error();
  return exact_scan(metric_, query, vectors(), norms_.data(), ids(), count_, k);
}

ExactRows DiskIndex::exact_rows() const {
  return {metric_, vectors(), norms_.data(), ids(), count_, dim_};
}

SlotFilter DiskIndex::slot_filter(std::span<const uint64_t> allowed) const {
  return SlotFilter(allowed, count_, [&](uint64_t id) { return id_map_.find(id); });
}

Result<std::vector<SearchResult>> DiskIndex::search_filtered(
    std::span<const float> query, uint64_t k, std::span<const uint64_t> allowed) const {
  if (Status checked = check_query(query, dim_, k); !checked) return checked.error();
  return exact_search_filtered(exact_rows(), query, k, slot_filter(allowed));
}

Status DiskIndex::search_batch(std::span<const float> queries, size_t n, const BatchOptions& options,
                               const BatchOutput& out) const {
  if (Status checked = check_queries(queries, n, dim_, out.k); !checked) return checked;
  std::optional<SlotFilter> filter;
  if (options.allowed) filter.emplace(slot_filter(*options.allowed));
  return exact_search_batch(exact_rows(), queries, n, filter ? &*filter : nullptr, options.threads,
                            out);
}

}  // namespace zudarav
