// Atomic replacement of a file: the new content is written to a temporary
// file beside the destination, synced, and renamed over it in one step, so a
// reader of the destination sees the old file or the complete new one, and a
// failed save leaves the destination as it was.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "error.h"

namespace zudarav {

// Owns a temporary path in the destination's directory and removes the file
// there unless commit() renamed it over the destination.
class AtomicFile {
 public:
  // Computes ".{name}.{pid}.{counter}.tmp" next to the destination; touches
  // no file and cannot fail.
  explicit AtomicFile(const std::filesystem::path& destination);
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  const std::filesystem::path& temp_path() const { return temp_path_; }

  // Renames the temporary file over the destination ("rename"), then syncs
  // the destination's directory so the rename itself is durable ("sync").
  Status commit(const std::filesystem::path& destination) &&;

 private:
  void release();

  std::filesystem::path temp_path_;
  // Whether a temporary file may exist that this object must remove; false
  // after a successful rename, after release and in a moved-from object.
  bool owns_temp_ = true;
};

// The save protocol: create the temporary file ("create"), write through a
// buffer of the caller's size ("write"), flush ("flush"), sync ("sync"),
// close, and commit. Dropping the writer before commit() abandons the save and
// removes the temporary file.
//
// What the buffer hands on when it drains is gathered into batches of about
// a mebibyte before it reaches the file: the file gets the same bytes, a
// failure carries the same operation name (drained bytes are "write", the
// last buffer's "flush"), and a large file takes far fewer system calls.
class AtomicWriter {
 public:
  static Result<AtomicWriter> create(const std::filesystem::path& destination,
                                     size_t buffer_size);
  AtomicWriter(AtomicWriter&& other) noexcept;
  AtomicWriter& operator=(AtomicWriter&&) = delete;
  ~AtomicWriter();

  Status write(std::span<const std::byte> bytes);
  Status commit() &&;

 private:
  AtomicWriter(std::filesystem::path destination, AtomicFile file, int fd, size_t buffer_size);
  Status write_through(const std::byte* data, size_t size, const char* op);
  // Writes the gathered batch ("write").
  Status write_batch();
  void close_fd();

  std::filesystem::path destination_;
  AtomicFile file_;
  int fd_;
  size_t buffer_size_;
  // [0, batched_): drained from the buffer, not yet written; then the
  // buffer proper, holding used_ bytes.
  std::vector<std::byte> bytes_;
  size_t batched_ = 0;
  size_t used_ = 0;
};

}  // namespace zudarav
