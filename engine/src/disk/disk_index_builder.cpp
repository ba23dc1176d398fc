#include "disk_index_builder.h"

#include <array>
#include <cstring>

#include "../atomic_write.h"
#include "../flat/flat_index.h"
#include "disk_format.h"

namespace zudarav {

namespace {

constexpr size_t kWriteBufferSize = 65536;

template <class T>
void put(std::array<std::byte, disk_format::kHeaderSize>& header, size_t offset, T value) {
  std::memcpy(header.data() + offset, &value, sizeof value);
}

}  // namespace

Result<DiskIndexBuilder> DiskIndexBuilder::create(size_t dim, Metric metric) {
  if (dim == 0) return LumraError::zero_dimension();
  if (dim >= (size_t{1} << 62)) {
    return LumraError::invalid_parameter("dim * size_of::<f32>() overflows usize");
  }
  return DiskIndexBuilder(dim, metric);
}

Status DiskIndexBuilder::add(uint64_t id, std::span<const float> vector) {
  if (Status checked = check_vector(vector, dim_, "vector"); !checked) return checked;
  if (id_set_.contains(id)) return LumraError::duplicate_id(id);
  // Room first, so that the row goes in whole or, out of memory, not at all.
  id_set_.reserve(id_set_.size() + 1);
  reserve_more(ids_, 1);
  reserve_more(vectors_, dim_);
  id_set_.insert(id, ids_.size());
  ids_.push_back(id);
  vectors_.insert(vectors_.end(), vector.begin(), vector.end());
  return {};
}

Status DiskIndexBuilder::save(const std::filesystem::path& path) const {
  namespace f = disk_format;
  std::array<std::byte, f::kHeaderSize> header{};
  std::memcpy(header.data() + f::kMagicOffset, f::kMagic, sizeof f::kMagic);
  put<uint32_t>(header, f::kVersionOffset, f::kVersion);
  put<uint64_t>(header, f::kDimOffset, dim_);
  put<uint64_t>(header, f::kCountOffset, ids_.size());
  put<uint32_t>(header, f::kMetricOffset, metric_code(metric_));
  put<uint32_t>(header, f::kReservedOffset, 0);

  Result<AtomicWriter> created = AtomicWriter::create(path, kWriteBufferSize);
  if (!created) return created.error();
  AtomicWriter& writer = created.value();
  for (std::span<const std::byte> section :
       {std::span<const std::byte>(header), std::as_bytes(std::span(ids_)),
        std::as_bytes(std::span(vectors_))}) {
    Status written = writer.write(section);
    if (!written) return written;
  }
  return std::move(writer).commit();
}

}  // namespace zudarav
