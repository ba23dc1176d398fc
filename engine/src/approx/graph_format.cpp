/*
 * Writes and reads a graph file. The file has a fixed prefix (magic, version, kind) and header
 * fields, then one record per slot, then an optional generator-state section at the end. Each
 * record holds an ID, a level, flags, dim floats, and for each layer a degree followed by 64-bit
 * neighbour slots. read checks the prefix, the header, the section and the parameters before
 * reading any node. It reserves its lists from bounds derived from the file's size, so a corrupt
 * count or degree cannot cause an allocation larger than the bytes can justify. check_rng
 * validates the section both for read and on its own.
 */
#include "graph_format.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <type_traits>

namespace zudarav::graph_format {

static_assert(std::endian::native == std::endian::little,
              "the graph file is little-endian and is copied in host order");

namespace {

constexpr uint8_t kMagic[4] = {'L', 'R', 'D', 'B'};
// This sentinel stands in the entry-point field when the graph has no entry point.
constexpr uint64_t kNoEntryPoint = ~uint64_t{0};
constexpr uint32_t kMaxNodeLevel = 32;
// The only flag: the reader accepts flags of 0 or 1 and nothing else.
constexpr uint32_t kTombstoned = 1;
// The largest dim for which a node record's minimum size, 24 + 4 * dim,
// fits in 64 bits.
constexpr uint64_t kMaxDim = 0x3FFFFFFFFFFFFFF9;
// Bounding m by INT64_MAX keeps the layer-0 cap 2 * m within 64 bits.
constexpr uint64_t kMaxM = static_cast<uint64_t>(INT64_MAX);
constexpr uint64_t kMaxRngWord = UINT32_MAX;
// Mt19937 keeps 624 state words. The encoding with a position adds one more word, which must be at
// most 624.
constexpr size_t kMtWords = 624;

LumraError corrupt(const char* message) { return LumraError::corrupt(message); }

template <class T>
void put(std::vector<std::byte>& out, T value) {
  // The bytes are copied in host order, which the static_assert above pins to little-endian.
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
    // Leads 0xE0 and 0xF0 raise the lower bound to reject overlong forms, 0xED lowers the upper
    // bound to exclude surrogates, and 0xF4 lowers it to stay at or below U+10FFFF. For example,
    // E0 9F 80 fails because 9F < A0.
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
    // This fails when fewer than extra bytes follow the lead. For example, size 3, i 1 and extra 2
    // gives 2 <= 2.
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
  // Only these five characters separate words; vertical tab does not.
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
  // Once a read fails, every later field is skipped, and the first error is the one returned.
  auto next = [&](auto& field) {
    if (!status) return;
    using Field = std::remove_reference_t<decltype(field)>;
    auto value = [&] {
      // The width of each read follows the field's type; max_level is read as a u32 and then cast
      // to int32_t.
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

// The parameter bounds of a header whose node records occupy node_bytes.
bool parameters_valid(const Header& h, uint64_t node_bytes) {
  // 24 bytes are the 8-byte ID, the 4-byte level, the 4-byte flags and the 8-byte layer-0 degree.
  // The dim bound checked in read keeps this product from overflowing.
  const uint64_t min_node = 24 + 4 * h.dim;
  return h.count <= h.capacity && h.dim != 0 && h.count <= persistence::kMaxSlots &&
         h.capacity != 0 && h.capacity <= persistence::kMaxSlots && h.m >= 2 &&
         h.ef_construction != 0 && h.count <= node_bytes / min_node;
}

// Room for `more` elements beyond the list's size, growing geometrically but
// never past `limit`, the most elements the file's bytes can account for.
template <class List>
Status make_room(List& list, uint64_t more, uint64_t limit) {
  // With capacity 100 and needed 150, a limit of 1000 reserves max(150, 200) = 200, while a limit
  // of 120 reserves exactly 150.
  const uint64_t needed = list.size() + more;
  if (needed <= list.capacity()) return {};
  return reserve(list, std::max(needed, std::min(limit, 2 * list.capacity())));
}

// Room for the lists the count node records fill: `spare` bounds the upper
// layers and the neighbours together.
Status reserve_lists(const Header& h, uint64_t spare, HnswData& record) {
  // count * dim cannot overflow, since count * (24 + 4 * dim) already fits within the node bytes.
  if (Status s = reserve(record.vectors, h.count * h.dim); !s) return s;
  if (Status s = reserve(record.ext_ids, h.count); !s) return s;
  if (Status s = reserve(record.levels, h.count); !s) return s;
  NeighborLists& lists = record.neighbors;
  if (Status s = reserve(lists.slot_lists, h.count + 1); !s) return s;
  if (Status s = reserve(lists.list_items, h.count + 1); !s) return s;
  return reserve(lists.items, spare);
}

// Reads the count node records into the record, slot 0 first.
Status read_nodes(Reader& in, const Header& h, uint64_t spare, HnswData& record) {
  NeighborLists& lists = record.neighbors;
  const uint64_t vector_bytes = 4 * h.dim;
  for (uint64_t slot = 0; slot < h.count; ++slot) {
    Result<uint64_t> ext_id = in.u64();
    if (!ext_id) return ext_id.error();
    Result<uint32_t> level = in.u32();
    if (!level) return level.error();
    Result<uint32_t> flags = in.u32();
    if (!flags) return flags.error();
    // A level above 32 or any flags other than 0 and 1 rejects the file.
    if (level.value() > kMaxNodeLevel || flags.value() > kTombstoned) {
      return corrupt("invalid graph node level or flags");
    }
    // Only live nodes enter the ID map, so tombstoned nodes may repeat an ID, but two live nodes
    // may not.
    if (flags.value() == 0 && !record.id_map.put(ext_id.value(), slot)) {
      return corrupt("duplicate live graph ID");
    }
    if (in.remaining() < vector_bytes) return corrupt("truncated LRDB graph vectors");
    const std::span<const uint8_t> values = in.take(vector_bytes);
    const size_t filled = record.vectors.size();
    record.vectors.resize(filled + h.dim);  // within the reservation
    std::memcpy(record.vectors.data() + filled, values.data(), vector_bytes);
    record.ext_ids.push_back(ext_id.value());
    record.levels.push_back(static_cast<int32_t>(level.value()));

    // The limit is one layer-0 list per slot plus the upper layers, which spare bounds, plus one.
    if (Status s = make_room(lists.list_items, level.value() + 1, h.count + spare + 1); !s) {
      return s;
    }
    for (uint32_t layer = 0; layer <= level.value(); ++layer) {
      Result<uint64_t> degree = in.size();
      if (!degree) return degree.error();
      // Layer 0 allows 2 * m neighbours and the layers above allow m.
      const uint64_t cap = layer == 0 ? 2 * h.m : h.m;
      // Each neighbour takes 8 bytes, so a degree the remaining bytes cannot hold is rejected
      // before any room is made for it.
      if (degree.value() > cap || degree.value() > in.remaining() / 8) {
        return corrupt("invalid graph degree");
      }
      if (Status s = make_room(lists.items, degree.value(), spare); !s) return s;
      for (uint64_t i = 0; i < degree.value(); ++i) {
        Result<uint64_t> neighbor = in.size();
        if (!neighbor) return neighbor.error();
        lists.items.push_back(NeighborLists::item(neighbor.value()));
      }
      // Each layer's list is closed after its neighbours are read, and the slot is closed after
      // its last layer.
      lists.end_list();
    }
    lists.end_slot();
  }
  return {};
}

}  // namespace

// Sends the header first, then one record per slot, each built in out and passed to sink on its
// own, and then the generator section. The first failing sink call stops the write and is
// returned.
Status write(const Graph& graph, uint64_t ef_search, const ByteSink& sink) {
  const GraphParams& p = graph.params();
  const uint64_t count = graph.count();

  // A kept section describes the generator of the writer that made the file;
  // once a slot has been added it no longer does.
  uint32_t rng_encoding = kRngNone;
  std::span<const uint8_t> section;
  // A kept section is written only when the slot count still equals the count at load. Otherwise
  // the file records kRngNone with an empty section.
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
  // The capacity written is at least count, so the reader's count <= capacity check holds.
  put<uint64_t>(out, std::max(count, p.max_elements));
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
    // The level is stored as an unsigned word; read accepts 0..32.
    put<uint32_t>(out, static_cast<uint32_t>(graph.level(slot)));
    put<uint32_t>(out, graph.tombstoned(slot) ? kTombstoned : 0);
    const auto* values = reinterpret_cast<const std::byte*>(graph.vector(slot));
    out.insert(out.end(), values, values + vector_bytes);
    for (int32_t layer = 0; layer <= graph.level(slot); ++layer) {
      const std::span<const uint32_t> neighbors = graph.neighbors(slot, layer);
      put<uint64_t>(out, neighbors.size());
      // Every degree and neighbour slot is written as 64 bits, which is where read's 8 bytes per
      // entry comes from.
      for (uint32_t n : neighbors) put<uint64_t>(out, n);
    }
    if (Status s = sink(out); !s) return s;
  }
  if (section.empty()) return {};
  // The section goes last, which matches read taking it from the end of the file.
  return sink(std::as_bytes(section));
}

Result<GraphFile> read(std::span<const uint8_t> file) {
  // The prefix is checked in stages, so a short file is reported as truncated before its magic,
  // version or kind is judged.
  if (file.size() < 4) return corrupt("truncated LRDB graph");
  if (std::memcmp(file.data(), kMagic, sizeof kMagic) != 0) {
    return corrupt("invalid LRDB graph magic");
  }
  uint32_t version, kind;
  if (file.size() < 8) return corrupt("truncated LRDB graph");
  std::memcpy(&version, file.data() + 4, 4);
  if (version != kVersion) {
    return LumraError::corrupt("unsupported LRDB graph version: " + std::to_string(version));
  }
  if (file.size() < 12) return corrupt("truncated LRDB graph");
  std::memcpy(&kind, file.data() + 8, 4);
  if (kind != kKind) {
    return LumraError::corrupt("unsupported LRDB graph kind: " + std::to_string(kind));
  }
  // The header fields begin after the 12 bytes of magic, version and kind.
  Reader in(file.subspan(12));
  Result<Header> header = read_header(in);
  if (!header) return header.error();
  const Header& h = header.value();

  // The section length must stay within kMaxRngSection and within the bytes after the header.
  if (h.rng_length > kMaxRngSection || h.rng_length > in.remaining()) {
    return corrupt("invalid graph RNG section length");
  }
  const std::span<const uint8_t> section = file.last(h.rng_length);
  if (Status s = check_rng(h.rng_encoding, section); !s) return s.error();
  in = Reader(file.subspan(kHeaderSize, file.size() - kHeaderSize - h.rng_length));

  // From here, in covers only the node records between the header and the section.
  if (h.m > kMaxM) return corrupt("graph M overflows");
  if (h.dim > kMaxDim) return corrupt("graph dimension overflows");
  if (!parameters_valid(h, in.remaining())) {
    return corrupt("invalid graph dimensions or parameters");
  }

  GraphFile out{.record = {}, .rng = {h.rng_encoding, {}, h.count}};
  HnswData& record = out.record;
  // Beyond its fixed 24 + 4 * dim bytes a node spends 8 bytes on each upper
  // layer and on each neighbour, which bounds both.
  const uint64_t spare = (in.remaining() - h.count * (24 + 4 * h.dim)) / 8;
  if (Status s = reserve_lists(h, spare, record); !s) return s.error();
  try {
    // The ID map reports a failed reservation by throwing, and that failure is returned as a
    // corrupt-file error.
    record.id_map.reserve(h.count);
  } catch (const std::bad_alloc&) {
    return corrupt("graph identity allocation failed");
  }
  if (Status s = read_nodes(in, h, spare, record); !s) return s.error();
  // Every byte between the header and the section must belong to some node record.
  if (in.remaining() > 0) return corrupt("trailing bytes in LRDB graph");

  record.dim = h.dim;
  record.metric = h.metric;
  record.max_elements = h.capacity;
  record.m = h.m;
  // These per-layer caps match the degree bounds read_nodes enforced.
  record.m_max = h.m;
  record.m_max0 = 2 * h.m;
  record.ef_construction = h.ef_construction;
  record.ef_search = h.ef_search;
  // m >= 2 makes ln(m) positive; m = 16 gives a mult of about 0.3607.
  record.mult = 1.0 / std::log(static_cast<double>(h.m));
  record.seed = h.seed;
  record.count = h.count;
  // The sentinel leaves the entry point empty.
  if (h.entry_point != kNoEntryPoint) record.entry_point = h.entry_point;
  record.max_level = h.max_level;
  // The section's bytes are copied in, so the result does not refer to file.
  out.rng.bytes.assign(section.begin(), section.end());
  return out;
}

// An Mt19937 section is UTF-8 text made of decimal words separated by ASCII whitespace, each word
// fitting in 32 bits.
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
        // Checking after each digit keeps value at most UINT32_MAX before the next multiply, so it
        // never overflows. For example, 4294967296 fails on its last digit.
        if (value > kMaxRngWord) return corrupt("invalid graph RNG word");
      }
      ++words;
      last = value;
    }
    // Plain Mt19937 needs exactly 624 words. With a position it needs 625 words, and the last
    // word, the position, must be at most 624.
    const bool valid = encoding == kRngMt19937
                           ? words == kMtWords
                           : words == kMtWords + 1 && last < kMtWords + 1;
    if (!valid) return corrupt("invalid graph RNG state length or position");
    return {};
  }
  // kRngNone is accepted only with an empty section, and any other encoding is rejected.
  if (encoding == kRngNone && bytes.empty()) return {};
  return corrupt("unsupported graph RNG encoding");
}

}  // namespace zudarav::graph_format
