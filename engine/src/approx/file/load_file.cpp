#include "load_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "../../base/bulk_vector.h"
#include "../../disk_file/mapped_file.h"
#include "../../base/saturating.h"
#include "../../base/stream_reader.h"
#include "graph_format.h"
#include "record_format.h"

namespace zudarav::persistence {

namespace {

// Enough to tell the format and, for the older record, its version.
constexpr uint64_t kFormatBytes = 8;

bool begins_with(std::span<const uint8_t> bytes, const uint8_t (&magic)[4]) {
  return bytes.size() >= 4 && std::memcmp(bytes.data(), magic, 4) == 0;
}

DecodedFile from_graph_file(graph_format::GraphFile&& file) {
  return DecodedFile{std::move(file.record), StoredSlots::Count, std::move(file.rng)};
}

// Reads the rest of a regular file; every failure is reported as "read".
Result<SmallPageVector<uint8_t>> read_to_end(int fd, uint64_t size_hint) {
  // One byte more than the file's size, so the read that finds the end
  // needs no new room; a file that grows meanwhile is read whole all the same.
  SmallPageVector<uint8_t> bytes(size_hint + 1);
  size_t used = 0;
  for (;;) {
    if (used == bytes.size()) bytes.resize(2 * bytes.size());
    const ssize_t got = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      return LumraError::os_error("read", errno);
    }
    if (got == 0) break;
    used += static_cast<size_t>(got);
  }
  bytes.resize(used);
  return bytes;
}

StreamExtent stream_extent(std::span<const uint8_t> head) {
  if (head.size() < kFormatBytes) return {kFormatBytes, StreamExtent::Past::Decided};
  if (begins_with(head, kRecordMagic)) return record_stream_extent(head);
  if (begins_with(head, graph_format::kMagic)) return graph_format::stream_extent(head);
  return {kFormatBytes, StreamExtent::Past::Decided};  // no known format
}

// Reads a file that is not a regular one, whole when it ends within its
// extent; a longer stream is judged by the part of it that can matter.
Result<DecodedFile> read_stream(int fd, StopCheck* stop) {
  SmallPageVector<uint8_t> bytes;
  StreamReader in(fd, stop);
  StreamExtent extent = stream_extent(bytes);
  while (bytes.size() <= extent.bytes) {
    if (Status s = in.fill(bytes, saturating_add(extent.bytes, 1)); !s) return s.error();
    if (in.ended()) return decode_file(bytes, stop);
    extent = stream_extent(bytes);
  }
  const std::span<const uint8_t> head = std::span<const uint8_t>(bytes).first(extent.bytes);
  if (extent.past == StreamExtent::Past::Decided) return decode_file(head, stop);
  if (extent.past == StreamExtent::Past::Record) {
    if (Result<DecodedFile> decoded = decode_file(head, stop)) return decoded;
  }
  return LumraError::corrupt("file longer than its header allows");
}

}  // namespace

Result<DecodedFile> decode_file(std::span<const uint8_t> file, StopCheck* stop) {
  if (file.size() < kFormatBytes) return LumraError::corrupt("file too small for header");
  if (begins_with(file, kRecordMagic)) return decode_record(file);
  if (!begins_with(file, graph_format::kMagic)) return LumraError::corrupt("invalid magic");
  // The bytes in memory are counted as a file's are read, so that reading
  // asks stop as it goes.
  StopSink asks(stop);
  ProgressTicker ticker(stop == nullptr ? nullptr : &asks, file.size());
  graph_format::ReadProgress counted{ticker};
  Result<graph_format::GraphFile> read =
      graph_format::read(file, stop == nullptr ? nullptr : &counted);
  if (!read) return read.error();
  return from_graph_file(std::move(read.value()));
}

Result<DecodedFile> read_file(const std::filesystem::path& path, StopCheck* stop,
                              ProgressSink* progress) {
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return LumraError::os_error("read", errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info;
  if (::fstat(fd, &info) != 0) return LumraError::os_error("read", errno);
  if (!S_ISREG(info.st_mode)) return read_stream(fd, stop);
  // A graph file, whose size is known, is read straight into the record;
  // an older record is read whole first.
  const auto size = static_cast<uint64_t>(std::max<off_t>(info.st_size, 0));
  uint8_t magic[4];
  if (size >= kFormatBytes && ::pread(fd, magic, 4, 0) == 4 &&
      begins_with(magic, graph_format::kMagic)) {
    ProgressTicker ticker(progress, size);
    graph_format::ReadProgress counted{ticker};
    Result<graph_format::GraphFile> read = graph_format::read(
        fd, size, graph_format::kReadBufferSize, progress == nullptr ? nullptr : &counted);
    if (!read) return read.error();
    if (!ticker.finish()) return stopped("read");
    return from_graph_file(std::move(read.value()));
  }
  Result<SmallPageVector<uint8_t>> bytes = read_to_end(fd, size);
  if (!bytes) return bytes.error();
  return decode_file(bytes.value(), stop);
}

Result<DecodedFile> map_file(const std::filesystem::path& path, StopCheck* stop,
                             ProgressSink* progress) {
  Result<MappedFile> opened = MappedFile::open(path);
  if (!opened) return opened.error();
  auto mapping = std::make_shared<const MappedFile>(std::move(opened.value()));
  const std::span<const std::byte> bytes = mapping->bytes();
  const std::span<const uint8_t> file(reinterpret_cast<const uint8_t*>(bytes.data()),
                                      bytes.size());
  if (file.size() < kFormatBytes || !begins_with(file, graph_format::kMagic)) {
    return decode_file(file, stop);
  }
  StopSink asks(stop);
  ProgressSink* told = progress != nullptr ? progress : stop != nullptr ? &asks : nullptr;
  ProgressTicker ticker(told, file.size());
  graph_format::ReadProgress counted{ticker};
  Result<graph_format::GraphFile> read =
      graph_format::read(file, told == nullptr ? nullptr : &counted, /*vectors_in_place=*/true);
  if (!read) return read.error();
  if (!ticker.finish()) return stopped("read");
  read.value().record.mapping = std::move(mapping);
  return from_graph_file(std::move(read.value()));
}

}  // namespace zudarav::persistence
