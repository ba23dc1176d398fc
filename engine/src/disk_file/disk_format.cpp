#include "disk_format.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "../base/atomic_write.h"
#include "../codes/stored_codes.h"
#include "../search/exact_scan.h"
#include "../search/vector_checks.h"

namespace zudarav::disk_format {

namespace {

constexpr size_t kWriteBufferSize = 65536;

// Floats (whole rows, at least one) checked per step of the pass over the
// vectors: the pass stops soon after the first bad value, and a chunk is
// still in cache when a cosine file takes its rows' norms.
constexpr size_t kValidationChunk = 4096;

template <class T>
void put(std::array<std::byte, kHeaderSize>& header, size_t offset, T value) {
  std::memcpy(header.data() + offset, &value, sizeof value);
}

template <class T>
T field(std::span<const std::byte> bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// 32 + 8 * count + 4 * count * dim, or nothing when the header's sizes cannot
// describe a file: count >= 2^61, count * dim >= 2^62, or a sum past 64 bits.
bool expected_length(uint64_t dim, uint64_t count, uint64_t* length) {
  uint64_t floats;
  if (count >= (uint64_t{1} << 61)) return false;
  if (__builtin_mul_overflow(count, dim, &floats) || floats >= (uint64_t{1} << 62)) return false;
  uint64_t header_and_ids;
  return !__builtin_add_overflow(uint64_t{kHeaderSize}, 8 * count, &header_and_ids) &&
         !__builtin_add_overflow(header_and_ids, 4 * floats, length);
}

LumraError not_finite() {
  return LumraError::corrupt("corrupted file: vector values must be finite");
}

}  // namespace

Status write(const Rows& rows, const ByteSink& sink) {
  std::array<std::byte, kHeaderSize> header{};
  std::memcpy(header.data() + kMagicOffset, kMagic, sizeof kMagic);
  put<uint32_t>(header, kVersionOffset, kVersion);
  put<uint64_t>(header, kDimOffset, rows.dim);
  put<uint64_t>(header, kCountOffset, rows.ids.size());
  put<uint32_t>(header, kMetricOffset, metric_code(rows.metric));
  put<uint32_t>(header, kReservedOffset, 0);
  for (std::span<const std::byte> section :
       {std::span<const std::byte>(header), std::as_bytes(rows.ids),
        std::as_bytes(rows.vectors)}) {
    if (Status written = sink(section); !written) return written;
  }
  return {};
}

Status save(const Rows& rows, const std::filesystem::path& path) {
  Result<AtomicWriter> created = AtomicWriter::create(path, kWriteBufferSize);
  if (!created) return created.error();
  AtomicWriter& writer = created.value();
  Status written = write(rows, [&](std::span<const std::byte> bytes) { return writer.write(bytes); });
  if (!written) return written;
  return std::move(writer).commit();
}

Result<Header> check_header(std::span<const std::byte> file) {
  if (file.size() < kHeaderSize) return LumraError::corrupt("file too small");
  if (std::memcmp(file.data() + kMagicOffset, kMagic, sizeof kMagic) != 0) {
    return LumraError::corrupt("invalid magic");
  }
  const auto version = field<uint32_t>(file, kVersionOffset);
  if (version != kVersion) {
    return LumraError::corrupt("unsupported version: " + std::to_string(version));
  }
  Result<Metric> metric = u32_to_metric(field<uint32_t>(file, kMetricOffset));
  if (!metric) return metric.error();
  if (field<uint32_t>(file, kReservedOffset) != 0) {
    return LumraError::corrupt("reserved header bytes are not zero");
  }
  const auto dim = field<uint64_t>(file, kDimOffset);
  const auto count = field<uint64_t>(file, kCountOffset);
  if (dim == 0 && count > 0) return LumraError::corrupt("zero dimension with vectors");
  if (dim >= (uint64_t{1} << 62)) return LumraError::corrupt("dimension overflows a byte count");
  uint64_t expected;
  if (!expected_length(dim, count, &expected)) return LumraError::corrupt("size overflow");
  if (file.size() > expected) return LumraError::corrupt("file longer than its header declares");
  if (file.size() < expected) return LumraError::corrupt("file truncated");
  return Header{dim, count, metric.value()};
}

Result<RowLookup> check_rows(const Rows& rows, StopPoll& poll, StoredCodes* codes) {
  const uint64_t dim = rows.dim, count = rows.ids.size();
  // One pass over the rows, a chunk at a time: the finiteness check, then
  // for a cosine file the norms of the chunk's rows while they are in cache,
  // then their codes. Coding sums each row's squares (a cosine row's norm
  // is the root of such a sum), and a finite sum vouches for every value
  // summed: with codes, only a chunk with a sum that is not finite is
  // checked value by value.
  RowLookup lookup;
  lookup.norms.resize(rows.metric == Metric::Cosine ? count : 0);
  if (codes != nullptr) codes->reserve(count);
  const size_t chunk_rows = std::max<size_t>(1, kValidationChunk / std::max<uint64_t>(dim, 1));
  for (size_t first = 0; first < count; first += chunk_rows) {
    if (poll.requested()) return stopped("read");
    const size_t n = std::min(chunk_rows, count - first);
    const float* chunk = rows.vectors.data() + first * dim;
    if (codes == nullptr && !all_finite({chunk, n * dim})) return not_finite();
    if (!lookup.norms.empty()) cosine_norms(chunk, n, dim, lookup.norms.data() + first);
    if (codes != nullptr) {
      // The centre comes from rows spread over the whole file, not the
      // first chunk's alone.
      if (first == 0) codes->recentre(rows.vectors.data(), count);
      const float* norms = lookup.norms.empty() ? nullptr : lookup.norms.data() + first;
      if (!codes->append(chunk, norms, n) && !all_finite({chunk, n * dim})) return not_finite();
    }
  }
  lookup.id_map.reserve(count);
  for (size_t first = 0; first < count; first += kValidationChunk) {
    if (poll.requested()) return stopped("read");
    const auto chunk = rows.ids.subspan(first, std::min<size_t>(kValidationChunk, count - first));
    if (lookup.id_map.insert_all(chunk, first) < chunk.size()) {
      return LumraError::corrupt("duplicate vector id");
    }
  }
  return lookup;
}

}  // namespace zudarav::disk_format
