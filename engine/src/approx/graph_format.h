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
#include <cstring>
#include <functional>
#include <new>
#include <span>
#include <stdexcept>
#include <string>

#include "../error.h"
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

// Receives the file's bytes in order: the atomic file when saving, memory in
// tests.
using ByteSink = std::function<Status(std::span<const std::byte>)>;

// Writes the whole graph file of a graph whose default beam width is
// ef_search. The caller holds the index's lock shared.
Status write(const Graph& graph, uint64_t ef_search, const ByteSink& sink);

// A decoded graph file: the record (not yet checked beyond the format's own
// bounds) and the generator section to keep.
struct GraphFile {
  HnswData record;
  GraphRngSection rng;
};

Result<GraphFile> read(std::span<const uint8_t> file);

// Accepts encoding 1 with no bytes, or encodings 2 and 3 holding an MT19937
// state as decimal words.
Status check_rng(uint32_t encoding, std::span<const uint8_t> bytes);

// A cursor over a byte range; every read consumes its width from the front
// or fails with "truncated LRDB graph".
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  uint64_t remaining() const { return bytes_.size(); }

  Result<uint32_t> u32() { return fixed<uint32_t>(); }
  Result<uint64_t> u64() { return fixed<uint64_t>(); }
  // A count or a slot number.
  Result<uint64_t> size() { return fixed<uint64_t>(); }
  // n raw bytes; the caller has checked that they are there.
  std::span<const uint8_t> take(uint64_t n) {
    std::span<const uint8_t> taken = bytes_.first(n);
    bytes_ = bytes_.subspan(n);
    return taken;
  }

 private:
  static LumraError truncated() { return LumraError::corrupt("truncated LRDB graph"); }

  template <class T>
  Result<T> fixed() {
    if (bytes_.size() < sizeof(T)) return truncated();
    T value;
    std::memcpy(&value, bytes_.data(), sizeof value);
    bytes_ = bytes_.subspan(sizeof value);
    return value;
  }

  std::span<const uint8_t> bytes_;
};

// Room for n elements in list, or "graph allocation failed" when the
// allocation is refused. Every list the reader sizes from the file goes
// through here, after the file has been shown to hold that many elements.
template <class List>
Status reserve(List& list, uint64_t n) {
  try {
    list.reserve(n);
  } catch (const std::bad_alloc&) {
    return LumraError::corrupt("graph allocation failed");
  } catch (const std::length_error&) {
    return LumraError::corrupt("graph allocation failed");
  }
  return {};
}

}  // namespace zudarav::graph_format
