// Where the writer of a file format sends the file's bytes, in order: an
// atomic file when an index is saved, memory when it is turned into bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>

#include "error.h"

namespace zudarav {

using ByteSink = std::function<Status(std::span<const std::byte>)>;

// Places a file's bytes into a buffer sized beforehand, and measures the file
// whether it fits or not. An index that may change between two calls is
// turned into bytes by measuring it, sizing the buffer, and writing it again
// under one lock hold: if it no longer fills the buffer exactly, the caller
// resizes and tries again.
class FittingSink {
 public:
  explicit FittingSink(std::span<std::byte> out) : out_(out) {}

  // Never fails; bytes that would run past the buffer are only counted.
  Status operator()(std::span<const std::byte> bytes) {
    const bool fits = size_ <= out_.size() && bytes.size() <= out_.size() - size_;
    if (fits && !bytes.empty()) {  // an empty span may carry a null pointer
      std::memcpy(out_.data() + size_, bytes.data(), bytes.size());
    }
    size_ += bytes.size();
    return {};
  }
  // Bytes offered so far.
  uint64_t size() const { return size_; }
  // Whether every byte offered was placed and the buffer is full: only then
  // does it hold the whole file.
  bool filled() const { return size_ == out_.size(); }

 private:
  std::span<std::byte> out_;
  uint64_t size_ = 0;
};

}  // namespace zudarav
