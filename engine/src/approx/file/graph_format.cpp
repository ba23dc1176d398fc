#include "graph_format.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <type_traits>
#include <variant>

#include "../../search/vector_checks.h"
#include "../../base/saturating.h"
#include "../../base/stop_check.h"
#include "../graph/level_generator.h"

namespace zudarav::graph_format {

static_assert(std::endian::native == std::endian::little,
              "the graph file is little-endian and is copied in host order");

namespace {

constexpr uint64_t kNoEntryPoint = ~uint64_t{0};
constexpr uint32_t kTombstoned = 1;
// The largest dim for which a node record's minimum size, 24 + 4 * dim,
// fits in 64 bits.
constexpr uint64_t kMaxDim = 0x3FFFFFFFFFFFFFF9;
constexpr uint64_t kMaxRngWord = UINT32_MAX;
constexpr size_t kMtWords = 624;

LumraError corrupt(const char* message) { return LumraError::corrupt(message); }
LumraError truncated() { return corrupt("truncated LRDB graph"); }

// Bytes read at a time while progress is counted.
constexpr size_t kReportBytes = size_t{16} << 20;

// Reads exactly n bytes of fd at offset; a failure is the I/O error "read",
// a file that ends first is "truncated LRDB graph". With progress, it reads
// at most kReportBytes at a time and counts each piece; a stop request ends
// it with stopped("read").
Status read_at(int fd, uint64_t offset, void* out, size_t n, ReadProgress* progress) {
  auto* to = static_cast<uint8_t*>(out);
  while (n > 0) {
    const size_t piece = progress == nullptr ? n : std::min(n, kReportBytes);
    const ssize_t got = ::pread(fd, to, piece, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return LumraError::os_error("read", errno);
    }
    if (got == 0) return truncated();  // the file shrank meanwhile
    to += got;
    offset += static_cast<uint64_t>(got);
    n -= static_cast<size_t>(got);
    if (progress != nullptr && !progress->add(static_cast<uint64_t>(got))) return stopped("read");
  }
  return {};
}

// A cursor over a range of the file's bytes, held in memory or read from the
// open file a buffer at a time; every read consumes its width from the front
// or fails with "truncated LRDB graph".
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : window_(bytes) {}
  // Over bytes held in memory that progress counts as they are reached,
  // kReportBytes at a time; a stop request ends a read with stopped("read").
  Reader(std::span<const uint8_t> bytes, ReadProgress* progress)
      : window_(bytes.data(), 0), unread_(bytes.size()), progress_(progress) {}
  // Over bytes [offset, offset + length) of fd.
  Reader(int fd, uint64_t offset, uint64_t length, size_t buffer_size, ReadProgress* progress)
      : fd_(fd), offset_(offset), unread_(length), buffer_(buffer_size), progress_(progress) {}

  uint64_t remaining() const { return window_.size() + unread_; }

  Result<uint32_t> u32() { return fixed<uint32_t>(); }
  Result<uint64_t> u64() { return fixed<uint64_t>(); }
  // A count or a slot number.
  Result<uint64_t> size() { return fixed<uint64_t>(); }
  // Copies the next n bytes to out; the caller has checked that they are there.
  Status copy(void* out, uint64_t n);
  // Over bytes in memory: where the next byte lies, and passing the next n
  // (which the caller has checked are there) without copying them.
  const uint8_t* next() const { return window_.data(); }
  Status skip(uint64_t n);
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

Status Reader::refill() {
  const size_t kept = window_.size();
  if (fd_ < 0) {  // in memory: the window grows over the bytes that follow it
    const auto more = static_cast<size_t>(std::min<uint64_t>(kReportBytes, unread_));
    window_ = std::span<const uint8_t>(window_.data(), kept + more);
    unread_ -= more;
    if (progress_ != nullptr && !progress_->add(more)) return stopped("read");
    return {};
  }
  if (kept > 0) std::memmove(buffer_.data(), window_.data(), kept);
  const size_t wanted = static_cast<size_t>(std::min<uint64_t>(buffer_.size() - kept, unread_));
  if (Status s = read_at(fd_, offset_, buffer_.data() + kept, wanted, progress_); !s) return s;
  offset_ += wanted;
  unread_ -= wanted;
  window_ = std::span<const uint8_t>(buffer_.data(), kept + wanted);
  return {};
}

Status Reader::copy(void* out, uint64_t n) {
  auto* to = static_cast<uint8_t*>(out);
  while (n > 0) {
    if (window_.empty()) {
      // A run at least a buffer long goes straight to its place.
      if (fd_ >= 0 && n >= buffer_.size()) {
        if (Status s = read_at(fd_, offset_, to, n, progress_); !s) return s;
        offset_ += n;
        unread_ -= n;
        return {};
      }
      if (Status s = refill(); !s) return s;
    }
    const size_t run = static_cast<size_t>(std::min<uint64_t>(n, window_.size()));
    std::memcpy(to, window_.data(), run);
    window_ = window_.subspan(run);
    to += run;
    n -= run;
  }
  return {};
}

Status Reader::skip(uint64_t n) {
  while (n > window_.size()) {
    n -= window_.size();
    window_ = window_.subspan(window_.size());
    if (Status s = refill(); !s) return s;
  }
  window_ = window_.subspan(n);
  return {};
}

template <class T>
void put(std::vector<std::byte>& out, T value) {
  const auto* bytes = reinterpret_cast<const std::byte*>(&value);
  out.insert(out.end(), bytes, bytes + sizeof value);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::span<const uint8_t> bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const uint8_t lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t extra;
    uint8_t low = 0x80, high = 0xBF;  // allowed range of the first continuation byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (bytes.size() - i <= extra) return false;
    if (bytes[i + 1] < low || bytes[i + 1] > high) return false;
    for (size_t k = 2; k <= extra; ++k) {
      if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF) return false;
    }
    i += extra + 1;
  }
  return true;
}

bool ascii_whitespace(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The header fields after the version and kind.
struct Header {
  uint32_t metric;
  uint64_t dim, count, capacity, m, ef_construction, ef_search, seed, entry_point;
  int32_t max_level;
  uint32_t rng_encoding;
  uint64_t rng_length;
};

// Reads the fields in file order; a shortfall is "truncated LRDB graph".
Result<Header> read_header(Reader& in) {
  Header h;
  Status status;
  auto next = [&](auto& field) {
    if (!status) return;
    using Field = std::remove_reference_t<decltype(field)>;
    auto value = [&] {
      if constexpr (sizeof(Field) == 8) return in.u64();
      else return in.u32();
    }();
    if (!value) {
      status = value.error();
      return;
    }
    field = static_cast<Field>(value.value());
  };
  next(h.metric);
  for (uint64_t* field : {&h.dim, &h.count, &h.capacity, &h.m, &h.ef_construction,
                          &h.ef_search, &h.seed, &h.entry_point}) {
    next(*field);
  }
  next(h.max_level);
  next(h.rng_encoding);
  next(h.rng_length);
  if (!status) return status.error();
  return h;
}

// The smallest node record: its fixed fields, its vector, its layer-0 degree.
uint64_t min_node_bytes(const Header& h) { return 24 + 4 * h.dim; }

// The parameter bounds that the header decides alone: m and dim within
// their overflow limits, dim, capacity, m and ef_construction in range, and
// count within the capacity and the slot limit. Whether the file has room
// for count nodes is judged from its size.
bool header_valid(const Header& h) {
  return h.m <= kMaxM && h.dim <= kMaxDim && h.count <= h.capacity && h.dim != 0 &&
         h.count <= kMaxGraphSlots && h.capacity != 0 && h.capacity <= kMaxGraphSlots &&
         h.m >= kMinM && h.ef_construction != 0;
}

// Room for the count node records' vectors, ids and levels, and for their
// layer-0 lists when the file's node_bytes can account for that much memory;
// otherwise the lists grow as nodes arrive. Each list entry takes 8 of the
// file's bytes, which bounds how far the lists' blocks may widen.
void reserve_lists(const Header& h, uint64_t node_bytes, bool in_place, GraphRecord& record) {
  if (in_place) {
    record.vector_offsets.reserve(h.count);
  } else {
    record.vectors.reserve(h.count * h.dim);
  }
  record.ext_ids.reserve(h.count);
  record.levels.reserve(h.count);
  Adjacency& lists = record.lists.emplace<Adjacency>(2 * h.m, h.m);
  lists.limit_widening(h.count, node_bytes / 8);
  const uint64_t list_bytes = 4 * (std::min(2 * h.m, NeighborArena::kInitialStride) + 1);
  if (h.count <= node_bytes / list_bytes) lists.reserve(h.count);
}

// The longest file a valid header h allows: every node at the level the
// header's max_level allows, every list as long as its layer's cap and the
// other nodes allow, and the generator section.
uint64_t longest_file(const Header& h) {
  const uint64_t fixed = kHeaderSize + h.rng_length;
  if (!header_valid(h) || h.count == 0) return fixed;
  const auto top = std::clamp<int32_t>(h.max_level, 0, kMaxLevel);
  const uint64_t layers = static_cast<uint64_t>(top) + 1;
  const uint64_t others = h.count - 1;
  const uint64_t entries = std::min(2 * h.m, others) + (layers - 1) * std::min(h.m, others);
  const uint64_t node = saturating_add(min_node_bytes(h), 8 * (layers - 1) + 8 * entries);
  return saturating_add(fixed, saturating_mul(h.count, node));
}

// Reads the count node records into the record, slot 0 first, the lists
// straight into their places for search. The live ids are appended to the
// record's map, not yet mapped; the values are checked for finiteness while
// they are in cache. With `file` (the start of the whole file in memory),
// the vectors stay where they are and the record keeps their offsets.
Status read_nodes(Reader& in, const Header& h, const uint8_t* file, GraphRecord& record) {
  Adjacency& lists = std::get<Adjacency>(record.lists);
  bool finite = true;
  const uint64_t vector_bytes = 4 * h.dim;
  for (uint32_t slot = 0; slot < h.count; ++slot) {
    Result<uint64_t> ext_id = in.u64();
    if (!ext_id) return ext_id.error();
    Result<uint32_t> level = in.u32();
    if (!level) return level.error();
    Result<uint32_t> flags = in.u32();
    if (!flags) return flags.error();
    if (level.value() > static_cast<uint32_t>(kMaxLevel) || flags.value() > kTombstoned) {
      return corrupt("invalid graph node level or flags");
    }
    if (flags.value() == 0) record.id_map.append(ext_id.value(), slot);
    if (in.remaining() < vector_bytes) return corrupt("truncated LRDB graph vectors");
    if (file != nullptr) {
      const uint8_t* values = in.next();
      record.vector_offsets.push_back(static_cast<uint64_t>(values - file));
      if (Status s = in.skip(vector_bytes); !s) return s;
      finite = finite && all_finite(std::span(reinterpret_cast<const float*>(values), h.dim));
    } else {
      const size_t filled = record.vectors.size();
      record.vectors.resize(filled + h.dim);  // within the reservation
      if (Status s = in.copy(record.vectors.data() + filled, vector_bytes); !s) return s;
      finite = finite && all_finite(std::span(record.vectors).subspan(filled));
    }
    record.ext_ids.push_back(ext_id.value());
    const auto top = static_cast<int32_t>(level.value());
    record.levels.push_back(top);

    lists.add_slot(top);
    for (int32_t layer = 0; layer <= top; ++layer) {
      Result<uint64_t> degree = in.size();
      if (!degree) return degree.error();
      const uint64_t cap = layer == 0 ? 2 * h.m : h.m;
      if (degree.value() > cap || degree.value() > in.remaining() / 8) {
        return corrupt("invalid graph degree");
      }
      uint32_t* item = lists.resize_list(slot, layer, degree.value()).data();
      Status read = in.u64s(degree.value(), [&](uint64_t n) { *item++ = neighbor_item(n); });
      if (!read) return read;
    }
  }
  record.vectors_finite = finite;
  return {};
}

}  // namespace

Status write(const Graph& graph, uint64_t ef_search, const ByteSink& sink) {
  const GraphParams& p = graph.params();
  const uint64_t count = graph.count();

  // A kept section describes the generator of the writer that made the file;
  // once a slot has been added it no longer does.
  uint32_t rng_encoding = kRngNone;
  std::span<const uint8_t> section;
  if (const auto& kept = graph.rng_section(); kept && kept->slot_count_at_load == count) {
    rng_encoding = kept->encoding;
    section = kept->bytes;
  }

  std::vector<std::byte> out;
  out.reserve(kHeaderSize);
  out.insert(out.end(), reinterpret_cast<const std::byte*>(kMagic),
             reinterpret_cast<const std::byte*>(kMagic) + sizeof kMagic);
  put<uint32_t>(out, kVersion);
  put<uint32_t>(out, kKind);
  put<uint32_t>(out, metric_code(p.metric));
  put<uint64_t>(out, p.dim);
  put<uint64_t>(out, count);
  put<uint64_t>(out, std::max(count, p.capacity));
  put<uint64_t>(out, p.m);
  put<uint64_t>(out, p.ef_construction);
  put<uint64_t>(out, ef_search);
  put<uint64_t>(out, p.seed);
  put<uint64_t>(out, graph.entry_point() ? uint64_t{*graph.entry_point()} : kNoEntryPoint);
  put<int32_t>(out, graph.max_level());
  put<uint32_t>(out, rng_encoding);
  put<uint64_t>(out, section.size());
  if (Status s = sink(out); !s) return s;

  const uint64_t vector_bytes = 4 * p.dim;
  for (uint32_t slot = 0; slot < count; ++slot) {
    out.clear();
    put<uint64_t>(out, graph.ext_id(slot));
    put<uint32_t>(out, static_cast<uint32_t>(graph.level(slot)));
    put<uint32_t>(out, graph.tombstoned(slot) ? kTombstoned : 0);
    const auto* values = reinterpret_cast<const std::byte*>(graph.vector(slot));
    out.insert(out.end(), values, values + vector_bytes);
    for (int32_t layer = 0; layer <= graph.level(slot); ++layer) {
      const std::span<const uint32_t> neighbors = graph.neighbors(slot, layer);
      put<uint64_t>(out, neighbors.size());
      for (uint32_t n : neighbors) put<uint64_t>(out, n);
    }
    if (Status s = sink(out); !s) return s;
  }
  if (section.empty()) return {};
  return sink(std::as_bytes(section));
}

namespace {

// A whole graph file: its bytes in memory, or an open regular file of known
// size read a buffer at a time.
class FileBytes {
 public:
  // progress (may be null) counts the bytes read from memory too.
  FileBytes(std::span<const uint8_t> memory, ReadProgress* progress, bool vectors_in_place)
      : memory_(memory),
        size_(memory.size()),
        progress_(progress),
        vectors_in_place_(vectors_in_place) {}
  FileBytes(int fd, uint64_t size, size_t buffer_size, ReadProgress* progress)
      : fd_(fd), size_(size), buffer_size_(std::max<size_t>(buffer_size, 8)), progress_(progress) {}

  uint64_t size() const { return size_; }
  // The start of the file in memory when its vectors stay in place, else null.
  const uint8_t* in_place() const { return vectors_in_place_ ? memory_.data() : nullptr; }
  // Copies bytes [offset, offset + n), which lie within the file, to out.
  Status copy(uint64_t offset, uint64_t n, uint8_t* out) const {
    if (fd_ >= 0) return read_at(fd_, offset, out, n, progress_);
    if (progress_ != nullptr) return reader(offset, n).copy(out, n);
    if (n > 0) std::memcpy(out, memory_.data() + offset, n);
    return {};
  }
  // A reader over bytes [offset, offset + n), which lie within the file.
  Reader reader(uint64_t offset, uint64_t n) const {
    if (fd_ >= 0) return Reader(fd_, offset, n, buffer_size_, progress_);
    if (progress_ != nullptr) return Reader(memory_.subspan(offset, n), progress_);
    return Reader(memory_.subspan(offset, n));
  }

 private:
  std::span<const uint8_t> memory_;
  int fd_ = -1;
  uint64_t size_;
  size_t buffer_size_ = 0;
  ReadProgress* progress_ = nullptr;
  bool vectors_in_place_ = false;
};

Result<GraphFile> read_graph(const FileBytes& file) {
  uint8_t head_bytes[kHeaderSize];
  const std::span<const uint8_t> head(head_bytes, std::min<uint64_t>(file.size(), kHeaderSize));
  if (Status s = file.copy(0, head.size(), head_bytes); !s) return s.error();
  if (head.size() < 4) return truncated();
  if (std::memcmp(head.data(), kMagic, sizeof kMagic) != 0) {
    return corrupt("invalid LRDB graph magic");
  }
  uint32_t version, kind;
  if (head.size() < 8) return truncated();
  std::memcpy(&version, head.data() + 4, 4);
  if (version != kVersion) {
    return LumraError::corrupt("unsupported LRDB graph version: " + std::to_string(version));
  }
  if (head.size() < 12) return truncated();
  std::memcpy(&kind, head.data() + 8, 4);
  if (kind != kKind) {
    return LumraError::corrupt("unsupported LRDB graph kind: " + std::to_string(kind));
  }
  Reader header_fields(head.subspan(12));
  Result<Header> header = read_header(header_fields);
  if (!header) return header.error();
  const Header& h = header.value();

  // The header was read whole, so the file holds at least its 96 bytes.
  if (h.rng_length > kMaxRngSection || h.rng_length > file.size() - kHeaderSize) {
    return corrupt("invalid graph RNG section length");
  }
  std::vector<uint8_t> section(h.rng_length);
  if (Status s = file.copy(file.size() - h.rng_length, h.rng_length, section.data()); !s) {
    return s.error();
  }
  if (Status s = check_rng(h.rng_encoding, section); !s) return s.error();
  Reader in = file.reader(kHeaderSize, file.size() - kHeaderSize - h.rng_length);

  if (h.m > kMaxM) return corrupt("graph M overflows");
  if (h.dim > kMaxDim) return corrupt("graph dimension overflows");
  if (!header_valid(h) || h.count > in.remaining() / min_node_bytes(h)) {
    return corrupt("invalid graph dimensions or parameters");
  }

  GraphFile out{.record = {}, .rng = {h.rng_encoding, std::move(section), h.count}};
  GraphRecord& record = out.record;
  reserve_lists(h, in.remaining(), file.in_place() != nullptr, record);
  record.id_map.reserve(h.count);
  const Status nodes = read_nodes(in, h, file.in_place(), record);
  // The ids are mapped together, which lets the table's misses overlap. An
  // id repeated before the point where reading stopped is the file's first
  // fault, as it would have been found first.
  if (!record.id_map.map_appended()) return corrupt("duplicate live graph ID");
  if (!nodes) return nodes.error();
  if (in.remaining() > 0) return corrupt("trailing bytes in LRDB graph");

  record.dim = h.dim;
  record.metric = h.metric;
  record.capacity = h.capacity;
  record.m = h.m;
  record.m_max = upper_layer_cap(h.m);
  record.m_max0 = layer0_cap(h.m);
  record.ef_construction = h.ef_construction;
  record.ef_search = h.ef_search;
  record.mult = level_mult(h.m);
  record.seed = h.seed;
  record.count = h.count;
  if (h.entry_point != kNoEntryPoint) record.entry_point = h.entry_point;
  record.max_level = h.max_level;
  return out;
}

}  // namespace

Result<GraphFile> read(std::span<const uint8_t> file, ReadProgress* progress,
                       bool vectors_in_place) {
  return read_graph(FileBytes(file, progress, vectors_in_place));
}

persistence::StreamExtent stream_extent(std::span<const uint8_t> head) {
  using Past = persistence::StreamExtent::Past;
  // Up to the end of the header, a head that fails here fails the same way
  // whatever follows it.
  uint32_t version, kind;
  std::memcpy(&version, head.data() + 4, 4);
  if (version != kVersion) return {8, Past::Decided};
  if (head.size() < 12) return {12, Past::Decided};
  std::memcpy(&kind, head.data() + 8, 4);
  if (kind != kKind) return {12, Past::Decided};
  if (head.size() < kHeaderSize) return {kHeaderSize, Past::Decided};
  Reader fields(head.subspan(12, kHeaderSize - 12));
  const Header h = read_header(fields).value();
  if (h.rng_length > kMaxRngSection) return {kHeaderSize, Past::Decided};
  return {longest_file(h), Past::TooLong};
}

Result<GraphFile> read(int fd, uint64_t size, size_t buffer_size, ReadProgress* progress) {
  return read_graph(FileBytes(fd, size, buffer_size, progress));
}

Status check_rng(uint32_t encoding, std::span<const uint8_t> bytes) {
  if (encoding == kRngMt19937WithPosition || encoding == kRngMt19937) {
    if (!valid_utf8(bytes)) return corrupt("invalid graph RNG state");
    size_t words = 0;
    uint64_t last = 0;
    size_t i = 0;
    while (i < bytes.size()) {
      if (ascii_whitespace(bytes[i])) {
        ++i;
        continue;
      }
      uint64_t value = 0;
      for (; i < bytes.size() && !ascii_whitespace(bytes[i]); ++i) {
        const uint8_t c = bytes[i];
        if (c < '0' || c > '9') return corrupt("invalid graph RNG word");
        value = value * 10 + (c - '0');
        if (value > kMaxRngWord) return corrupt("invalid graph RNG word");
      }
      ++words;
      last = value;
    }
    const bool valid = encoding == kRngMt19937
                           ? words == kMtWords
                           : words == kMtWords + 1 && last < kMtWords + 1;
    if (!valid) return corrupt("invalid graph RNG state length or position");
    return {};
  }
  if (encoding == kRngNone && bytes.empty()) return {};
  return corrupt("unsupported graph RNG encoding");
}

}  // namespace zudarav::graph_format
