#include "mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <utility>

namespace zudarav {

namespace {

class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<MappedFile> MappedFile::open(const std::filesystem::path& path) {
  // Non-blocking, so that opening a FIFO does not wait for a writer. Only a
  // regular file is mapped; anything else is refused unread with the error
  // mmap gives a file it cannot map.
  FileHandle file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return LumraError::os_error("open", errno);

  struct stat info;
  if (::fstat(file.get(), &info) != 0) return LumraError::os_error("mmap", errno);
  if (!S_ISREG(info.st_mode)) return LumraError::from_io("mmap", IoError::from_errno(ENODEV));
  const auto length = static_cast<uint64_t>(info.st_size);
  if (length > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return LumraError::from_io("mmap", IoError::from_message("memory map length overflows isize"));
  }
  const std::byte* data = nullptr;
  if (length > 0) {
    void* mapped = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, file.get(), 0);
    if (mapped == MAP_FAILED) return LumraError::os_error("mmap", errno);
    data = static_cast<const std::byte*>(mapped);
  }
  return MappedFile(data, length);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<std::byte*>(data_), size_);
}

}  // namespace zudarav
