// The vectors of a graph loaded with its floats left in the file
// (ApproxIndex::load with mmap): slot s < count() has its dim floats at
// offsets[s] of the read-only mapping, which the graph file keeps at a
// multiple of four bytes. Only the offsets take memory of the process's
// own; the floats are the file's pages, shared by every process that maps
// it. Slots added after the load keep their vectors in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "../../base/bulk_vector.h"
#include "../../disk_file/mapped_file.h"

namespace zudarav {

class MappedVectors {
 public:
  MappedVectors() = default;
  MappedVectors(std::shared_ptr<const MappedFile> file, SmallPageVector<uint64_t>&& offsets)
      : file_(std::move(file)),
        offsets_(std::move(offsets)),
        base_(file_->bytes().data()),
        count_(offsets_.size()) {}

  // Whether the graph was loaded mapped (even with no slots).
  bool active() const { return file_ != nullptr; }
  uint64_t count() const { return count_; }
  const float* at(uint64_t slot) const {
    return reinterpret_cast<const float*>(base_ + offsets_[slot]);
  }

 private:
  std::shared_ptr<const MappedFile> file_;
  SmallPageVector<uint64_t> offsets_;
  const std::byte* base_ = nullptr;
  uint64_t count_ = 0;
};

}  // namespace zudarav
