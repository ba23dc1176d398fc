// Layout of the disk index file: a 32-byte header, then one u64 id per row,
// then the rows' floats back to back. Little-endian, no padding, no trailer.
//
//   0  magic "LRDB"     4  version (u32) = 1   8  dim (u64)
//  16  count (u64)     24  metric (u32)       28  reserved (u32) = 0
//  32  ids: 8 x count bytes
//  32 + 8 x count: vectors, 4 x dim x count bytes
//
// write() and save() produce the file; check_header() and check_rows() make
// every check a reader makes, in a fixed order, the first failure reported
// as "corrupt file: ...".
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "../base/bulk_vector.h"
#include "../base/byte_sink.h"
#include "../base/error.h"
#include "../base/stop_check.h"
#include "../distance/metric.h"
#include "../base/id_map.h"

namespace zudarav {
class StoredCodes;
}

namespace zudarav::disk_format {

// Ids and floats are written and viewed in place in host order.
static_assert(std::endian::native == std::endian::little,
              "the disk index file is little-endian and is mapped in place");

inline constexpr char kMagic[4] = {'L', 'R', 'D', 'B'};
inline constexpr uint32_t kVersion = 1;
inline constexpr size_t kHeaderSize = 32;

inline constexpr size_t kMagicOffset = 0;
inline constexpr size_t kVersionOffset = 4;
inline constexpr size_t kDimOffset = 8;
inline constexpr size_t kCountOffset = 16;
inline constexpr size_t kMetricOffset = 24;
inline constexpr size_t kReservedOffset = 28;
inline constexpr size_t kIdsOffset = kHeaderSize;

// Where the vectors start in a file of count rows (count below 2^61).
inline uint64_t vectors_offset(uint64_t count) { return kIdsOffset + 8 * count; }

// The rows a file holds or is to hold: ids[r] names the floats
// [r * dim, (r + 1) * dim) of vectors.
struct Rows {
  uint64_t dim;
  Metric metric;
  std::span<const uint64_t> ids;
  std::span<const float> vectors;
};

// The file of rows, in order, to sink.
Status write(const Rows& rows, const ByteSink& sink);
// The file of rows, written atomically to path through a 64 KiB buffer.
Status save(const Rows& rows, const std::filesystem::path& path);

struct Header {
  uint64_t dim;
  uint64_t count;
  Metric metric;
};
// Checks the header and the exact length of a whole file. Its fields are
// copied out, so the bytes need no particular alignment.
Result<Header> check_header(std::span<const std::byte> file);

// What a search over checked rows needs beside them.
struct RowLookup {
  BulkVector<float> norms;  // Cosine only: row -> norm (cosine_norms)
  IdMap id_map;             // id -> row
};
// Checks that every float is finite, then that no id repeats, building the
// lookup on the same passes, and with `codes` (an empty table) coding the
// rows into it on the first, whose check the coding then makes. The rows lie at 4- and 8-byte-aligned
// addresses. Asks poll between steps; when it says stop, ends with
// stopped("read").
Result<RowLookup> check_rows(const Rows& rows, StopPoll& poll, StoredCodes* codes = nullptr);

}  // namespace zudarav::disk_format
