// The older "HNSW" record: read, never written. A magic, a version (1 or
// 2), then the 18 fields of GraphRecord in order, little-endian, each list
// after its u64 length and an optional value after a tag byte.
#pragma once

#include <cstdint>
#include <span>

#include "../../base/error.h"
#include "record.h"

namespace zudarav::persistence {

inline constexpr uint8_t kRecordMagic[4] = {'H', 'N', 'S', 'W'};

// The extent of a stream whose head, at least 8 bytes, begins with "HNSW".
StreamExtent record_stream_extent(std::span<const uint8_t> head);

// Decodes an older record from the whole file (at least 8 bytes, beginning
// with "HNSW"): a version (1 or 2), then the 18 fields. Lists whose byte size
// is known up front are taken only when the bytes are there; the rest reserve
// at most one mebibyte ahead of the elements that actually arrive.
Result<DecodedFile> decode_record(std::span<const uint8_t> file);

}  // namespace zudarav::persistence
