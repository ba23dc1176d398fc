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

// Places a file's bytes at the start of a buffer sized beforehand, and
// measures the file whether it fits or not. An index that may change between
// two calls is turned into bytes by measuring it, sizing the buffer, and
// writing it under one lock hold: if it has grown past the buffer meanwhile,
// the caller makes a larger one and tries again.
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
  // Bytes offered so far. Once the whole file is written, the buffer holds
  // it in its first size() bytes if size() is no more than the buffer's.
  uint64_t size() const { return size_; }

 private:
  std::span<std::byte> out_;
  uint64_t size_ = 0;
};

}  // namespace zudarav
