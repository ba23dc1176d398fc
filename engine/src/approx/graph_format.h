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

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "../byte_sink.h"
#include "../error.h"
#include "../progress.h"
#include "graph.h"
#include "persistence.h"

namespace zudarav::graph_format {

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
  HnswData record;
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
// std::bad_alloc, whatever else is wrong with the file.
Result<GraphFile> read(std::span<const uint8_t> file);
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

// Reads exactly n bytes of fd at offset; a failure is the I/O error "read",
// a file that ends first is "truncated LRDB graph". With progress, it reads
// at most kReportBytes at a time and counts each piece; a stop request ends
// it with stopped("read").
constexpr size_t kReportBytes = size_t{16} << 20;
Status read_at(int fd, uint64_t offset, void* out, size_t n, ReadProgress* progress = nullptr);

// A cursor over a range of the file's bytes, held in memory or read from the
// open file a buffer at a time; every read consumes its width from the front
// or fails with "truncated LRDB graph".
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : window_(bytes) {}
  // Over bytes [offset, offset + length) of fd.
  Reader(int fd, uint64_t offset, uint64_t length, size_t buffer_size,
         ReadProgress* progress = nullptr)
      : fd_(fd), offset_(offset), unread_(length), buffer_(buffer_size), progress_(progress) {}

  uint64_t remaining() const { return window_.size() + unread_; }

  Result<uint32_t> u32() { return fixed<uint32_t>(); }
  Result<uint64_t> u64() { return fixed<uint64_t>(); }
  // A count or a slot number.
  Result<uint64_t> size() { return fixed<uint64_t>(); }
  // Copies the next n bytes to out; the caller has checked that they are there.
  Status copy(void* out, uint64_t n);
  // Passes the next n u64 values to each in turn; the caller has checked
  // that they are there.
  template <class Each>
  Status u64s(uint64_t n, Each&& each) {
    while (n > 0) {
      if (window_.size() < 8) {
        if (Status s = refill(); !s) return s;
      }
      const uint64_t run = std::min<uint64_t>(n, window_.size() / 8);
      for (uint64_t i = 0; i < run; ++i) {
        uint64_t value;
        std::memcpy(&value, window_.data() + 8 * i, 8);
        each(value);
      }
      window_ = window_.subspan(8 * run);
      n -= run;
    }
    return {};
  }

 private:
  static LumraError truncated() { return LumraError::corrupt("truncated LRDB graph"); }

  template <class T>
  Result<T> fixed() {
    if (window_.size() < sizeof(T)) {
      if (remaining() < sizeof(T)) return truncated();
      if (Status s = refill(); !s) return s.error();
    }
    T value;
    std::memcpy(&value, window_.data(), sizeof value);
    window_ = window_.subspan(sizeof value);
    return value;
  }

  // Moves what is left of the window (fewer than 8 bytes) to the front of the
  // buffer and fills the rest of it from the file.
  Status refill();

  std::span<const uint8_t> window_;
  int fd_ = -1;
  uint64_t offset_ = 0;  // where the file's unread bytes start
  uint64_t unread_ = 0;  // bytes of the range not yet in the window
  std::vector<uint8_t> buffer_;
  ReadProgress* progress_ = nullptr;
};

}  // namespace zudarav::graph_format
