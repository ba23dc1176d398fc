// Layout of the disk index file: a 32-byte header, then one u64 id per row,
// then the rows' floats back to back. Little-endian, no padding, no trailer.
//
//   0  magic "LRDB"     4  version (u32) = 1   8  dim (u64)
//  16  count (u64)     24  metric (u32)       28  reserved (u32) = 0
//  32  ids: 8 x count bytes
//  32 + 8 x count: vectors, 4 x dim x count bytes
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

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

}  // namespace zudarav::disk_format
