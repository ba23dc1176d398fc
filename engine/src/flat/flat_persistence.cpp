// A flat index as a disk index file: saving, turning into bytes, loading.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <mutex>
#include <shared_mutex>

#include "../disk_file/disk_format.h"
#include "../base/byte_sink.h"
#include "../disk_file/mapped_file.h"
#include "flat_index.h"

namespace zudarav {

namespace f = disk_format;

std::vector<uint64_t> FlatIndex::ids() const {
  std::shared_lock lock(mutex_);
  return ids_;
}

Status FlatIndex::save(const std::filesystem::path& path) const {
  std::shared_lock lock(mutex_);
  return f::save({dim_, metric_, ids_, vectors_}, path);
}

uint64_t FlatIndex::write_into(std::span<std::byte> out) const {
  std::shared_lock lock(mutex_);
  FittingSink sink(out);
  // The sink never fails, so neither does the write.
  (void)f::write({dim_, metric_, ids_, vectors_}, [&](std::span<const std::byte> b) {
    return sink(b);
  });
  return sink.size();
}

Result<FlatIndex> FlatIndex::load(const std::filesystem::path& path, StopCheck* stop,
                                  Quantize quantize) {
  Result<MappedFile> mapped = MappedFile::open(path);
  // The file is read into memory, so a map that finds no room is memory
  // running out, as the copy failing would be.
  if (!mapped && mapped.error().is_os_error(ENOMEM)) throw std::bad_alloc();
  if (!mapped) return mapped.error();
  return from_bytes(mapped.value().bytes(), stop, quantize);
}

Result<FlatIndex> FlatIndex::from_bytes(std::span<const std::byte> file, StopCheck* stop,
                                        Quantize quantize) {
  Result<f::Header> header = f::check_header(file);
  if (!header) return header.error();
  const f::Header& h = header.value();
  // The disk index serves such a file as empty; an in-memory index needs a
  // dimension.
  if (h.dim == 0) return LumraError::corrupt("zero dimension");
  Result<FlatIndex> created = create(h.dim, h.metric, quantize);
  if (!created) return created;
  FlatIndex& index = created.value();
  // The rows are copied first, a block at a time so that a request to stop
  // is heard, and checked in their new place, which is aligned whatever the
  // bytes' address was.
  StopPoll poll(stop);
  index.ids_.resize(h.count);
  index.vectors_.resize(h.count * h.dim);
  if (h.count > 0) std::memcpy(index.ids_.data(), file.data() + f::kIdsOffset, 8 * h.count);
  const std::byte* rows = file.data() + f::vectors_offset(h.count);
  constexpr uint64_t kRowsPerStep = 4096;
  for (uint64_t row = 0; row < h.count; row += kRowsPerStep) {
    if (poll.requested()) return stopped("read");
    const uint64_t n = std::min(kRowsPerStep, h.count - row);
    std::memcpy(index.vectors_.data() + row * h.dim, rows + 4 * row * h.dim, 4 * n * h.dim);
  }
  StoredCodes* codes = index.codes_ ? &*index.codes_ : nullptr;
  Result<f::RowLookup> lookup =
      f::check_rows({h.dim, h.metric, index.ids_, index.vectors_}, poll, codes);
  if (!lookup) return lookup.error();
  index.norms_ = std::move(lookup.value().norms);
  index.slots_ = std::move(lookup.value().id_map);
  return created;
}

}  // namespace zudarav
