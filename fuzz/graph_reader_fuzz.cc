// Feeds arbitrary bytes to the graph file reader. A file is either refused
// as corrupt, or read into a record that holds what the header promised;
// when that record also loads, saving the index reproduces the input byte
// for byte. Reading the same bytes from a file, through a buffer small enough
// that fields straddle its refills, gives the same outcome.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <variant>
#include <vector>

#include "approx/approx_index.h"
#include "approx/file/graph_format.h"
#include "same_record.h"

namespace {

using zudarav::ApproxIndex;
using zudarav::GraphRecord;
using zudarav::LumraError;
using zudarav::Result;
using zudarav::Status;

#define FUZZ_CHECK(condition)             \
  do {                                    \
    if (!(condition)) __builtin_trap();   \
  } while (0)

void check_record(const GraphRecord& r, const zudarav::GraphRngSection& rng) {
  FUZZ_CHECK(r.vectors.size() == r.count * r.dim);
  FUZZ_CHECK(r.ext_ids.size() == r.count && r.levels.size() == r.count);
  FUZZ_CHECK(std::holds_alternative<zudarav::Adjacency>(r.lists));
  const auto& lists = std::get<zudarav::Adjacency>(r.lists);
  FUZZ_CHECK(lists.slots() == r.count);
  FUZZ_CHECK(r.id_map.size() <= r.count);
  FUZZ_CHECK(r.m_max == r.m && r.m_max0 == 2 * r.m);
  FUZZ_CHECK(rng.slot_count_at_load == r.count && rng.bytes.size() <= 65536);
  for (uint64_t s = 0; s < r.count; ++s) {
    FUZZ_CHECK(r.levels[s] >= 0 && r.levels[s] <= 32);
    FUZZ_CHECK(lists.layers(s) == static_cast<uint64_t>(r.levels[s]) + 1);
    for (int32_t layer = 0; layer <= r.levels[s]; ++layer) {
      FUZZ_CHECK(lists.list(s, layer).size() <= (layer == 0 ? r.m_max0 : r.m_max));
    }
  }
  for (const auto& entry : r.id_map.entries()) {
    FUZZ_CHECK(entry.slot < r.count && r.ext_ids[entry.slot] == entry.key);
  }
}

void check_streamed(std::span<const uint8_t> file,
                    const Result<zudarav::graph_format::GraphFile>& read) {
  static const int fd = ::memfd_create("graph", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0 && ::ftruncate(fd, 0) == 0);
  FUZZ_CHECK(::pwrite(fd, file.data(), file.size(), 0) == static_cast<ssize_t>(file.size()));
  const size_t buffer_size = 8 + (file.empty() ? 0 : file.back() % 57);
  Result<zudarav::graph_format::GraphFile> streamed =
      zudarav::graph_format::read(fd, file.size(), buffer_size);
  FUZZ_CHECK(streamed.ok() == read.ok());
  if (!read) {
    FUZZ_CHECK(streamed.error().display() == read.error().display());
    return;
  }
  FUZZ_CHECK(zudarav::testing::same_record(streamed.value().record, read.value().record));
  FUZZ_CHECK(streamed.value().rng.bytes == read.value().rng.bytes);
}

// A read that leaves the vectors in place (a mapped load) decides exactly as
// the copying read, and its offsets find the values the copy holds. The
// bytes are copied to a buffer aligned as a mapping is.
void check_in_place(std::span<const uint8_t> file,
                    const Result<zudarav::graph_format::GraphFile>& read) {
  std::vector<uint64_t> aligned((file.size() + 7) / 8);
  if (!file.empty()) std::memcpy(aligned.data(), file.data(), file.size());
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(aligned.data()),
                                       file.size());
  Result<zudarav::graph_format::GraphFile> in_place =
      zudarav::graph_format::read(bytes, nullptr, /*vectors_in_place=*/true);
  FUZZ_CHECK(in_place.ok() == read.ok());
  if (!read) {
    FUZZ_CHECK(in_place.error().display() == read.error().display());
    return;
  }
  const zudarav::GraphRecord& copied = read.value().record;
  const zudarav::GraphRecord& kept = in_place.value().record;
  FUZZ_CHECK(kept.vectors.empty() && kept.vector_offsets.size() == copied.count);
  FUZZ_CHECK(kept.vectors_finite == copied.vectors_finite);
  for (uint64_t s = 0; s < copied.count; ++s) {
    FUZZ_CHECK(std::memcmp(bytes.data() + kept.vector_offsets[s],
                           copied.vectors.data() + s * copied.dim, 4 * copied.dim) == 0);
  }
}

void check_loaded(const ApproxIndex& index, const uint8_t* data, size_t size) {
  std::vector<uint8_t> saved;
  Status written = index.write_graph([&](std::span<const std::byte> bytes) {
    const auto* begin = reinterpret_cast<const uint8_t*>(bytes.data());
    saved.insert(saved.end(), begin, begin + bytes.size());
    return Status{};
  });
  FUZZ_CHECK(written.ok());
  FUZZ_CHECK(saved.size() == size && std::memcmp(saved.data(), data, size) == 0);

  if (index.dim() > 64) return;
  std::vector<float> query(index.dim(), 0.5f);
  Result<std::vector<zudarav::SearchResult>> found = index.search(query, 4);
  FUZZ_CHECK(found.ok() && found.value().size() <= std::min<size_t>(4, index.len()));
  for (const auto& hit : found.value()) FUZZ_CHECK(index.contains(hit.id));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> file(data, size);
  Result<zudarav::graph_format::GraphFile> read = zudarav::graph_format::read(file);
  check_streamed(file, read);
  check_in_place(file, read);
  if (!read) {
    FUZZ_CHECK(read.error().kind() == LumraError::Kind::Corrupt);
    return 0;
  }
  check_record(read.value().record, read.value().rng);

  Result<ApproxIndex> loaded = ApproxIndex::load_bytes(file);
  if (!loaded) {
    FUZZ_CHECK(loaded.error().kind() == LumraError::Kind::Corrupt);
    return 0;
  }
  check_loaded(loaded.value(), data, size);
  return 0;
}
