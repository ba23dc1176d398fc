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

// Owns a temporary path in the destination's directory; once create() has
// made the file there, removes it unless commit() renamed it over the
// destination. Nothing that was at a temporary name before is ever opened,
// followed or removed.
class AtomicFile {
 public:
  // Computes ".{name}.{pid}.{counter}.tmp" next to the destination, with the
  // counter taken from one process-wide sequence. When that would exceed the
  // directory's limit on name length, the name part is cut to a prefix
  // followed by "~" and a hash of the whole name. Creates no file and cannot
  // fail.
  explicit AtomicFile(const std::filesystem::path& destination);
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  const std::filesystem::path& temp_path() const { return temp_path_; }

  // Creates the temporary file for writing, exclusively and without
  // following a symbolic link, with permission bits 0666 less the umask, and
  // returns its descriptor ("create"). When something already exists at the
  // name, the next counter value is tried, at most kCreateAttempts names in
  // all; the error of the last attempt is the one reported.
  Result<int> create();

  static constexpr int kCreateAttempts = 100;

  // Renames the temporary file over the destination ("rename"), then syncs
  // the destination's directory so the rename itself is durable ("sync").
  Status commit(const std::filesystem::path& destination) &&;

 private:
  void release();
  // Points temp_path_ at the name with the next counter value.
  void take_next_name();

  std::string directory_;  // the destination's text before its final component
  std::string name_;       // the destination's final component, or a fallback
  size_t name_max_;        // the directory's limit on the length of a name
  std::filesystem::path temp_path_;
  // Whether this object created a file at temp_path_ that it must remove;
  // false before create(), after a successful rename, after release and in a
  // moved-from object.
  bool owns_temp_ = false;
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
