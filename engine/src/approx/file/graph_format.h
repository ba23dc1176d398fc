// The graph file: what ApproxIndex::save writes and the first format
// ApproxIndex::load reads. Little-endian, fixed-width fields:
//
//   header (96 bytes)
//     0 magic "LRDB"   4 version u32 = 2   8 kind u32 = 1   12 metric u32
//    16 dim            24 count            32 capacity      40 m
//    48 ef_construction                    56 ef_search     64 seed
//    72 entry_point (all ones: none)       80 max_level i32
//    84 rng_encoding u32                   88 rng_length
//   count node records, slot 0 first:
//     ext_id u64, level u32, flags u32 (1 = tombstoned), dim f32 values,
//     then per layer 0..level: degree, then degree neighbour slots (u64 each)
//   the generator section: rng_length bytes, the last of the file
//
// Other writers of the format store an MT19937 state in the generator
// section. This engine never uses it: it validates the section, keeps its
// bytes and writes them back as long as no slot has been added since the load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "../../base/byte_sink.h"
#include "../../base/error.h"
#include "../../base/progress.h"
#include "../graph/graph.h"
#include "record.h"

namespace zudarav::graph_format {

inline constexpr uint8_t kMagic[4] = {'L', 'R', 'D', 'B'};
inline constexpr uint32_t kVersion = 2;
inline constexpr uint32_t kKind = 1;
inline constexpr size_t kHeaderSize = 96;
inline constexpr size_t kWriteBufferSize = 8192;
inline constexpr uint64_t kMaxRngSection = 65536;

// Generator section encodings.
inline constexpr uint32_t kRngNone = 1;
inline constexpr uint32_t kRngMt19937WithPosition = 2;
inline constexpr uint32_t kRngMt19937 = 3;

using zudarav::ByteSink;

// Writes the whole graph file of a graph whose default beam width is
// ef_search. The caller holds the index's lock shared.
Status write(const Graph& graph, uint64_t ef_search, const ByteSink& sink);

// A decoded graph file: the record (not yet checked beyond the format's own
// bounds) and the generator section to keep.
struct GraphFile {
  GraphRecord record;
  GraphRngSection rng;
};

// Bytes read from an open file at a time while loading.
inline constexpr size_t kReadBufferSize = size_t{256} << 10;

// How much of a file whose reading reports progress has been read.
struct ReadProgress {
  ProgressTicker& ticker;
  uint64_t done = 0;

  // n more bytes are read; false when the reports ask to stop.
  bool add(uint64_t n) {
    done += n;
    return ticker.tick(done);
  }
};

// Reads a whole graph file held in memory. Every list is sized from what the
// file holds, and the neighbour lists take a small multiple of that besides
// the blocks every index of the file's M has (Adjacency::limit_widening), so
// only a file too large for memory makes an allocation fail: that throws
// std::bad_alloc, whatever else is wrong with the file. progress (may be
// null) counts the bytes read, and may stop the read: stopped("read"). With
// vectors_in_place, the record's vectors stay in `file` (which must outlive
// them): it keeps their offsets (GraphRecord::vector_offsets) instead.
Result<GraphFile> read(std::span<const uint8_t> file, ReadProgress* progress = nullptr,
                       bool vectors_in_place = false);
// Reads the graph file open at fd, a regular file of `size` bytes, through a
// buffer of buffer_size bytes (at least 8), so the file's bytes are copied
// once, straight to where the record keeps them. A failing read of the file
// is the I/O error "read"; a file that ends early reads as truncated.
// progress (may be null) counts the bytes read.
Result<GraphFile> read(int fd, uint64_t size, size_t buffer_size = kReadBufferSize,
                       ReadProgress* progress = nullptr);

// The extent of a stream whose head, at least 8 bytes, begins with "LRDB":
// once the header is in, the longest valid file with that header.
persistence::StreamExtent stream_extent(std::span<const uint8_t> head);

// Accepts encoding 1 with no bytes, or encodings 2 and 3 holding an MT19937
// state as decimal words.
Status check_rng(uint32_t encoding, std::span<const uint8_t> bytes);

}  // namespace zudarav::graph_format
