// A whole file mapped read-only and shared, for readers that view its bytes
// in place. The mapping starts at a page boundary, so any 8-byte-aligned
// offset into it may be read as u64 or f32 values.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>

#include "../base/error.h"

namespace zudarav {

class MappedFile {
 public:
  // Opens ("open") and measures and maps ("mmap") the file; the descriptor
  // is closed before returning, the mapping lives on. A zero-length file
  // has no mapping and views as no bytes.
  static Result<MappedFile> open(const std::filesystem::path& path);

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&&) = delete;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const std::byte> bytes() const { return {data_, size_}; }

 private:
  MappedFile(const std::byte* data, size_t size) : data_(data), size_(size) {}

  const std::byte* data_;  // null when there is no mapping
  size_t size_;
};

}  // namespace zudarav
