// Feeds arbitrary bytes to the disk index reader. A file is either refused
// as corrupt or opens into an index whose every row and search is consistent
// with the bytes it was given. A flat index read from the same bytes, at an
// odd address, agrees: the same refusal, or the same bytes written back. So
// does the disk index opened with codes, which checks the rows as it codes
// them: the same refusal, or the same answers.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "disk/disk_index.h"
#include "flat/flat_index.h"

namespace {

using zudarav::DiskIndex;
using zudarav::FlatIndex;
using zudarav::LumraError;
using zudarav::Result;
using zudarav::SearchResult;

#define FUZZ_CHECK(condition) \
  do {                        \
    if (!(condition)) __builtin_trap(); \
  } while (0)

// One in-memory file reused for every input, reachable by path.
int memory_file() {
  static const int fd = ::memfd_create("disk_reader_fuzz", 0);
  return fd;
}

template <class T>
T field(const uint8_t* data, size_t offset) {
  T value;
  std::memcpy(&value, data + offset, sizeof value);
  return value;
}

// A query of the first row (or zeros), or none when a query that long is not
// worth building (an empty file may declare any dimension below 2^62).
std::vector<float> first_row(const DiskIndex& index, const uint8_t* data) {
  const size_t dim = index.dim(), count = index.len();
  if (dim > (size_t{1} << 16)) return {};
  std::vector<float> query(dim, 0.0f);
  if (count > 0) std::memcpy(query.data(), data + 32 + 8 * count, 4 * dim);
  return query;
}

void check_opened(const DiskIndex& index, const uint8_t* data, size_t size) {
  const size_t dim = index.dim(), count = index.len();
  FUZZ_CHECK(size == 32 + 8 * count + 4 * dim * count);
  const size_t vectors_offset = 32 + 8 * count;
  for (size_t row = 0; row < count; ++row) {
    const auto id = field<uint64_t>(data, 32 + 8 * row);
    FUZZ_CHECK(index.contains(id).value());
    Result<std::vector<float>> stored = index.get(id);
    FUZZ_CHECK(stored.ok() && stored.value().size() == dim);
    FUZZ_CHECK(std::memcmp(stored.value().data(), data + vectors_offset + 4 * dim * row, 4 * dim) == 0);
    for (float x : stored.value()) FUZZ_CHECK(std::isfinite(x));
  }

  // Query with the first row (or zeros): every result is a stored id, the
  // list is sorted, and its length is min(k, count).
  const std::vector<float> query = first_row(index, data);
  if (query.size() != dim) return;
  const size_t k = 3;
  Result<std::vector<SearchResult>> found = index.search(query, k);
  FUZZ_CHECK(found.ok());
  FUZZ_CHECK(found.value().size() == std::min(k, count));
  for (size_t i = 0; i < found.value().size(); ++i) {
    FUZZ_CHECK(index.contains(found.value()[i].id).value());
    if (i > 0) FUZZ_CHECK(zudarav::result_less(found.value()[i - 1], found.value()[i]));
  }
}

void check_flat_agrees(const Result<DiskIndex>& opened, const uint8_t* data, size_t size) {
  // One byte in, so the rows lie at no natural alignment.
  std::vector<std::byte> shifted(size + 1);
  if (size > 0) std::memcpy(shifted.data() + 1, data, size);
  Result<FlatIndex> flat = FlatIndex::from_bytes(std::span(shifted).subspan(1));
  if (!opened) {
    FUZZ_CHECK(!flat && flat.error().display() == opened.error().display());
    return;
  }
  if (opened.value().dim() == 0) {
    FUZZ_CHECK(!flat && flat.error().display() == "corrupt file: zero dimension");
    return;
  }
  FUZZ_CHECK(flat.ok());
  std::vector<std::byte> again(size);
  FUZZ_CHECK(flat.value().write_into(again) == size);
  FUZZ_CHECK(size == 0 || std::memcmp(again.data(), data, size) == 0);
}

void check_coded_agrees(const Result<DiskIndex>& opened, const std::string& path,
                        const uint8_t* data) {
  Result<DiskIndex> coded = DiskIndex::open(path, nullptr, zudarav::Quantize::Int8);
  if (!opened) {
    FUZZ_CHECK(!coded && coded.error().display() == opened.error().display());
    return;
  }
  FUZZ_CHECK(coded.ok());
  const std::vector<float> query = first_row(opened.value(), data);
  if (query.size() != opened.value().dim()) return;
  Result<std::vector<SearchResult>> plain = opened.value().search(query, 3);
  Result<std::vector<SearchResult>> with_codes = coded.value().search(query, 3);
  FUZZ_CHECK(plain.ok() && with_codes.ok() && plain.value().size() == with_codes.value().size());
  for (size_t i = 0; i < plain.value().size(); ++i) {
    FUZZ_CHECK(plain.value()[i].id == with_codes.value()[i].id);
    FUZZ_CHECK(std::bit_cast<uint32_t>(plain.value()[i].distance) ==
               std::bit_cast<uint32_t>(with_codes.value()[i].distance));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = memory_file();
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::ftruncate(fd, 0) == 0);
  FUZZ_CHECK(::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);

  Result<DiskIndex> opened = DiskIndex::open(path);
  check_flat_agrees(opened, data, size);
  check_coded_agrees(opened, path, data);
  if (!opened) {
    FUZZ_CHECK(opened.error().kind() == LumraError::Kind::Corrupt);
    return 0;
  }
  check_opened(opened.value(), data, size);
  return 0;
}
