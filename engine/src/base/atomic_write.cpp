#include "atomic_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

namespace zudarav {

namespace {

// Drained bytes gathered before one write to the file.
constexpr size_t kBatchSize = size_t{1} << 20;

// Makes temporary names unique among the saves of this process; the process
// id makes them unique across processes.
std::atomic<uint64_t> sequence{0};

constexpr std::string_view kFallbackName = "zudarav";

// The destination split into the text before its final component and that
// component. Trailing separators and "." components are skipped; a path that
// ends in ".." or has no component at all has no name and keeps its whole
// text as the directory part.
struct FinalComponent {
  std::string directory;
  std::string name;  // empty when the path has none
};

FinalComponent split_final_component(const std::string& path) {
  size_t end = path.size();
  for (;;) {
    while (end > 0 && path[end - 1] == '/') --end;
    size_t start = end;
    while (start > 0 && path[start - 1] != '/') --start;
    std::string_view component(path.data() + start, end - start);
    if (component == "." && start > 0) {
      end = start;
      continue;
    }
    if (component.empty() || component == "." || component == "..") return {path, {}};
    return {path.substr(0, start), std::string(component)};
  }
}

std::string join(const std::string& directory, const std::string& name) {
  if (directory.empty() || directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

// Used when the file system does not say how long a name may be.
constexpr size_t kDefaultNameMax = 255;

size_t name_max_of(const std::string& directory) {
  long limit = ::pathconf(directory.empty() ? "." : directory.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<size_t>(limit) : kDefaultNameMax;
}

// 64-bit FNV-1a of the whole name as 16 hex digits: a shortened temporary
// name still tells which destination it belongs to.
constexpr size_t kHashDigits = 16;

std::string name_hash(std::string_view name) {
  uint64_t hash = 0xcbf29ce484222325;
  for (unsigned char byte : name) {
    hash ^= byte;
    hash *= 0x100000001b3;
  }
  char digits[kHashDigits + 1];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
  return digits;
}

// The longest suffix ".{pid}.{counter}.tmp": a 32-bit and a 64-bit number.
constexpr size_t kLongestSuffix = 1 + 10 + 1 + 20 + 4;

// "." + name + suffix, with the name cut to a prefix and "~{hash}" when the
// whole would be longer than name_max. The prefix leaves room for the
// longest suffix, so one destination gets one shortened name whatever the
// counter, and the cut never splits a UTF-8 sequence.
std::string temp_name(const std::string& name, const std::string& suffix, size_t name_max) {
  std::string result(1, '.');
  if (1 + name.size() + suffix.size() <= name_max) {
    result += name;
  } else {
    const size_t fixed = 1 + 1 + kHashDigits + kLongestSuffix;
    size_t keep = name_max > fixed ? name_max - fixed : 0;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    result.append(name, 0, keep);
    result += '~';
    result += name_hash(name);
  }
  result += suffix;
  return result;
}

// Makes a completed rename durable: the new directory entry is only on
// stable storage once the directory itself has been synced.
Status sync_directory_of(const std::string& destination) {
  const std::string directory = split_final_component(destination).directory;
  int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return LumraError::os_error("sync", errno);
  Status status;
  if (::fsync(fd) != 0) status = LumraError::os_error("sync", errno);
  ::close(fd);
  return status;
}

}  // namespace

AtomicFile::AtomicFile(const std::filesystem::path& destination) {
  FinalComponent parts = split_final_component(destination.native());
  directory_ = std::move(parts.directory);
  name_ = parts.name.empty() ? std::string(kFallbackName) : std::move(parts.name);
  name_max_ = name_max_of(directory_);
  take_next_name();
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : directory_(std::move(other.directory_)),
      name_(std::move(other.name_)),
      name_max_(other.name_max_),
      temp_path_(std::move(other.temp_path_)),
      owns_temp_(std::exchange(other.owns_temp_, false)) {}

void AtomicFile::take_next_name() {
  uint64_t counter = sequence.fetch_add(1, std::memory_order_relaxed);
  auto pid = static_cast<uint32_t>(::getpid());
  std::string suffix(1, '.');
  suffix += std::to_string(pid);
  suffix += '.';
  suffix += std::to_string(counter);
  suffix += ".tmp";
  temp_path_ = join(directory_, temp_name(name_, suffix, name_max_));
}

Result<int> AtomicFile::create() {
  // O_EXCL refuses any existing entry, a symbolic link included, so a name
  // planted in a shared directory can neither redirect nor truncate a file.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  for (int attempt = 1;; ++attempt) {
    int fd = ::open(temp_path_.c_str(), kFlags, 0666);
    if (fd >= 0) {
      owns_temp_ = true;
      return fd;
    }
    if (errno != EEXIST || attempt == kCreateAttempts) return LumraError::os_error("create", errno);
    take_next_name();
  }
}

AtomicFile::~AtomicFile() { release(); }

void AtomicFile::release() {
  // The first error of a save is the one reported; a failed removal is not.
  if (owns_temp_) ::unlink(temp_path_.c_str());
  owns_temp_ = false;
}

Status AtomicFile::commit(const std::filesystem::path& destination) && {
  if (::rename(temp_path_.c_str(), destination.c_str()) != 0) {
    LumraError error = LumraError::os_error("rename", errno);
    release();
    return error;
  }
  owns_temp_ = false;
  return sync_directory_of(destination.native());
}

Result<AtomicWriter> AtomicWriter::create(const std::filesystem::path& destination,
                                          size_t buffer_size) {
  AtomicFile file(destination);
  Result<int> fd = file.create();
  if (!fd) return fd.error();
  return AtomicWriter(destination, std::move(file), fd.value(), buffer_size);
}

AtomicWriter::AtomicWriter(std::filesystem::path destination, AtomicFile file, int fd,
                           size_t buffer_size)
    : destination_(std::move(destination)),
      file_(std::move(file)),
      fd_(fd),
      buffer_size_(buffer_size),
      bytes_(kBatchSize + buffer_size) {}

AtomicWriter::AtomicWriter(AtomicWriter&& other) noexcept
    : destination_(std::move(other.destination_)),
      file_(std::move(other.file_)),
      fd_(std::exchange(other.fd_, -1)),
      buffer_size_(other.buffer_size_),
      bytes_(std::move(other.bytes_)),
      batched_(std::exchange(other.batched_, 0)),
      used_(std::exchange(other.used_, 0)) {}

AtomicWriter::~AtomicWriter() { close_fd(); }

void AtomicWriter::close_fd() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status AtomicWriter::write_through(const std::byte* data, size_t size, const char* op) {
  while (size > 0) {
    ssize_t written = ::write(fd_, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return LumraError::os_error(op, errno);
    }
    // A regular file never accepts zero bytes of a non-empty write; refuse
    // to spin if one does.
    if (written == 0) return LumraError::from_io(op, IoError::from_errno(EIO));
    data += written;
    size -= static_cast<size_t>(written);
  }
  return {};
}

// Called with the buffer empty, so the batch is all there is.
Status AtomicWriter::write_batch() {
  Status written = write_through(bytes_.data(), batched_, "write");
  batched_ = 0;
  return written;
}

Status AtomicWriter::write(std::span<const std::byte> bytes) {
  if (bytes.empty()) return {};  // an empty span may carry a null pointer
  if (bytes.size() <= buffer_size_ - used_) {
    std::memcpy(bytes_.data() + batched_ + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return {};
  }
  // The buffer drains into the batch.
  batched_ += used_;
  used_ = 0;
  // A write at least as large as the buffer gains nothing from copying.
  if (bytes.size() >= buffer_size_) {
    if (Status s = write_batch(); !s) return s;
    return write_through(bytes.data(), bytes.size(), "write");
  }
  if (batched_ >= kBatchSize) {
    if (Status s = write_batch(); !s) return s;
  }
  std::memcpy(bytes_.data() + batched_, bytes.data(), bytes.size());
  used_ = bytes.size();
  return {};
}

Status AtomicWriter::commit() && {
  if (Status s = write_through(bytes_.data(), batched_, "write"); !s) return s;
  Status flushed = write_through(bytes_.data() + batched_, used_, "flush");
  if (!flushed) return flushed;
  used_ = 0;
  if (::fsync(fd_) != 0) return LumraError::os_error("sync", errno);
  close_fd();
  return std::move(file_).commit(destination_);
}

}  // namespace zudarav
