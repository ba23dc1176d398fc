#include "persistence.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "../atomic_write.h"
#include "../flat/flat_index.h"
#include "../saturating.h"
#include "approx_index.h"
#include "graph_format.h"
#include "load_file.h"

namespace zudarav {

namespace {

constexpr int32_t kMaxLevel = 32;
// Lists of the older record whose byte size is not known before their
// elements arrive reserve at most this much ahead of them.
constexpr uint64_t kMaxUpFrontReservation = uint64_t{1} << 20;

std::string str(uint64_t n) { return std::to_string(n); }

template <class T>
uint64_t capped_reservation(uint64_t n) {
  return std::min<uint64_t>(n, kMaxUpFrontReservation / sizeof(T));
}

// Decodes the fixed-width little-endian fields of the older record. The
// first failure sticks: later reads do nothing, and error() reports it in
// the decoder's own words.
class RecordDecoder {
 public:
  explicit RecordDecoder(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  bool ok() const { return !error_; }
  const LumraError& error() const { return *error_; }
  uint64_t remaining() const { return bytes_.size(); }

  template <class T>
  void read(T& out) {
    if (!ok()) return;
    if (bytes_.size() < sizeof(T)) return end_reached(sizeof(T) - bytes_.size());
    std::memcpy(&out, bytes_.data(), sizeof(T));
    bytes_ = bytes_.subspan(sizeof(T));
  }

  template <class T>
  T next() {
    T value{};
    read(value);
    return value;
  }

  // An optional value: tag 0 (absent) or tag 1 followed by the value.
  void read_optional(std::optional<uint64_t>& out) {
    const auto tag = next<uint8_t>();
    if (!ok()) return;
    if (tag == 1) {
      out = next<uint64_t>();
    } else if (tag != 0) {
      fail(
          "UnexpectedVariant { type_name: \"Option<T>\", allowed: Range { min: 0, max: 1 }, "
          "found: " + str(tag) + " }");
    }
  }

  // A length, then that many values appended to list. The values are taken
  // only when all of them are there, so nothing is allocated for a length
  // the bytes cannot back.
  template <class T, class List>
  void read_list(List& list) {
    const auto n = next<uint64_t>();
    if (!ok()) return;
    if (n > bytes_.size() / sizeof(T)) return end_reached(sizeof(T) - bytes_.size() % sizeof(T));
    if (n == 0) return;  // an empty list may have no storage to copy into
    const size_t filled = list.size();
    list.resize(filled + n);
    std::memcpy(list.data() + filled, bytes_.data(), n * sizeof(T));
    bytes_ = bytes_.subspan(n * sizeof(T));
  }

 private:
  // The value being read lacks `additional` bytes.
  void end_reached(uint64_t additional) {
    fail("UnexpectedEnd { additional: " + str(additional) + " }");
  }
  void fail(const std::string& what) { error_ = LumraError::corrupt("deserialize: " + what); }

  std::span<const uint8_t> bytes_;
  std::optional<LumraError> error_;
};

uint32_t record_version(std::span<const uint8_t> file) {
  uint32_t version;
  std::memcpy(&version, file.data() + 4, sizeof version);
  return version;
}

bool known_version(uint32_t version) { return version == 1 || version == 2; }

// The fields before the lists.
void read_fixed_fields(RecordDecoder& in, HnswData& r) {
  in.read(r.dim);
  in.read(r.metric);
  in.read(r.max_elements);
  in.read(r.m);
  in.read(r.m_max);
  in.read(r.m_max0);
  in.read(r.ef_construction);
  in.read(r.ef_search);
  in.read(r.mult);
  in.read(r.seed);
  in.read(r.count);
  in.read_optional(r.entry_point);
  in.read(r.max_level);
}

void read_neighbors(RecordDecoder& in, NeighborLists& lists) {
  const auto slots = in.next<uint64_t>();
  if (!in.ok()) return;
  lists.slot_lists.reserve(capped_reservation<uint64_t>(slots) + 1);
  std::vector<uint64_t> items;
  for (uint64_t s = 0; s < slots && in.ok(); ++s) {
    const auto layers = in.next<uint64_t>();
    for (uint64_t l = 0; l < layers && in.ok(); ++l) {
      items.clear();
      in.read_list<uint64_t>(items);
      for (uint64_t n : items) lists.items.push_back(NeighborLists::item(n));
      lists.end_list();
    }
    lists.end_slot();
  }
}

void read_id_map(RecordDecoder& in, RecordIdMap& id_map) {
  const auto n = in.next<uint64_t>();
  if (!in.ok()) return;
  id_map.reserve(capped_reservation<RecordIdMap::Entry>(n));
  for (uint64_t i = 0; i < n && in.ok(); ++i) {
    const auto key = in.next<uint64_t>();
    const auto slot = in.next<uint64_t>();
    if (in.ok()) id_map.put(key, slot);
  }
}

// Checks 21 to 23, slot by slot, then layer by layer within a slot.
Status check_layers(const HnswData& r) {
  const auto levels = std::span(r.levels).first(r.count);
  // A neighbour on layer 0 fails the level test only with a negative level,
  // which most records do not have: then that test is skipped there.
  const bool negative_levels = std::ranges::any_of(levels, [](int32_t l) { return l < 0; });
  // One bit per slot, set for the members of the list at hand and cleared
  // after it: a repeat within a list is found without a set per list, and
  // the bits stay in cache where a word per slot would not.
  std::vector<uint64_t> in_list((r.count + 63) / 64, 0);
  for (uint64_t s = 0; s < r.count; ++s) {
    const int32_t level = levels[s];
    if (level < 0 || level > kMaxLevel || r.layers(s) != uint64_t(level) + 1) {
      return LumraError::corrupt("neighbor layers disagree with node level");
    }
    for (int32_t layer = 0; layer <= level; ++layer) {
      const std::span<const uint32_t> list = r.list(s, layer);
      if (list.size() > (layer == 0 ? r.m_max0 : r.m_max)) {
        return LumraError::corrupt("neighbor degree exceeds layer limit");
      }
      const bool test_levels = layer > 0 || negative_levels;
      for (uint32_t n : list) {
        const uint64_t bit = uint64_t{1} << (n % 64);
        if (n == s || n >= r.count || (in_list[n / 64] & bit) != 0 ||
            (test_levels && levels[n] < layer)) {
          return LumraError::corrupt("invalid or duplicate neighbor in layer");
        }
        in_list[n / 64] |= bit;
      }
      for (uint32_t n : list) in_list[n / 64] &= ~(uint64_t{1} << (n % 64));
    }
  }
  return {};
}

}  // namespace

void RecordIdMap::reserve(uint64_t n) {
  entries_.reserve(n);
  index_.reserve(n);
}

void RecordIdMap::put(uint64_t key, uint64_t slot) {
  if (index_.insert(key, entries_.size())) {
    entries_.push_back({key, slot});
  } else {
    entries_[index_.find(key)].slot = slot;
  }
}

void RecordIdMap::append(uint64_t key, uint64_t slot) { entries_.push_back({key, slot}); }

bool RecordIdMap::map_appended() {
  maps_to_slots_ = true;
  // Each insertion is a random access into a table larger than the caches:
  // the cells a few entries ahead are requested early so the misses overlap.
  constexpr size_t kAhead = 8;
  index_.reserve(entries_.size());  // prefetching needs a table that stays put
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i + kAhead < entries_.size()) index_.prefetch(entries_[i + kAhead].key);
    if (!index_.insert(entries_[i].key, entries_[i].slot)) return false;
  }
  return true;
}

IdMap RecordIdMap::into_slot_map() && {
  if (!maps_to_slots_) {
    for (const Entry& e : entries_) index_.assign(e.key, e.slot);
  }
  entries_ = {};
  return std::move(index_);
}

namespace persistence {

Result<DecodedFile> decode_record(std::span<const uint8_t> file) {
  const uint32_t version = record_version(file);
  if (!known_version(version)) return LumraError::corrupt("unsupported version: " + str(version));
  DecodedFile decoded{.record = {},
                      .stored = version == 1 ? StoredSlots::MaxElements : StoredSlots::Count,
                      .rng_section = std::nullopt};
  HnswData& r = decoded.record;
  RecordDecoder in(file.subspan(8));
  read_fixed_fields(in, r);
  in.read_list<float>(r.vectors);
  in.read_list<uint64_t>(r.ext_ids);
  in.read_list<int32_t>(r.levels);
  read_neighbors(in, r.neighbors);
  read_id_map(in, r.id_map);
  if (!in.ok()) return in.error();
  return decoded;
}

StreamExtent record_stream_extent(std::span<const uint8_t> head) {
  using Past = StreamExtent::Past;
  const uint32_t version = record_version(head);
  if (!known_version(version)) return {8, Past::Decided};
  // The fixed fields take 97 bytes, or 105 with an entry point. Until they
  // have been read the head decides, and one that has more of them and still
  // does not decode holds an entry point tag other than 0 and 1.
  constexpr uint64_t kLongestFixedFields = 105;
  HnswData r;
  RecordDecoder in(head.subspan(8));
  read_fixed_fields(in, r);
  if (!in.ok()) return {kLongestFixedFields, Past::Decided};

  // The longest valid record with these fields: each list as long as the
  // checks allow, every slot with 33 layers as full as their caps and the
  // other slots allow, and an id map of one entry per slot.
  const uint64_t stored = version == 1 ? r.max_elements : r.count;
  const uint64_t slots = stored <= kMaxSlots ? stored : 0;
  const uint64_t ids = std::min(r.count, kMaxSlots);
  const uint64_t neighbors_per_slot =
      saturating_add(std::min(r.m_max0, ids), saturating_mul(kMaxLevel, std::min(r.m_max, ids)));
  const uint64_t slot_lists = 8 + (kMaxLevel + 1) * 8 + 8 * neighbors_per_slot;
  const uint64_t slot_data = saturating_add(saturating_mul(4, saturating_mul(slots, r.dim)),
                                            saturating_mul(slots, 8 + 4 + slot_lists));
  const uint64_t fixed = head.size() - in.remaining();
  const uint64_t lengths = 5 * 8;  // of vectors, ext_ids, levels, neighbors and id_map
  return {saturating_add(fixed + lengths + 16 * ids, slot_data), Past::Record};
}

Status check_record(const HnswData& r, StoredSlots stored_slots) {
  using E = LumraError;
  const uint64_t stored = stored_slots == StoredSlots::MaxElements ? r.max_elements : r.count;
  if (r.metric > 2) return E::corrupt("invalid metric in file");
  if (r.dim == 0) return E::corrupt("invalid dim: 0");
  if (r.dim >= (uint64_t{1} << 62)) {
    return E::corrupt("corrupted file: dim " + str(r.dim) + " overflows when sized in bytes");
  }
  if (r.max_elements == 0) return E::corrupt("invalid max_elements: 0");
  if (r.max_elements > kMaxSlots) {
    return E::corrupt("corrupted file: max_elements " + str(r.max_elements) + " exceeds the " +
                      str(kMaxSlots) + " limit");
  }
  if (r.m < 2) return E::corrupt("corrupted file: m " + str(r.m) + " is below 2");
  if (r.ef_construction == 0) return E::corrupt("corrupted file: ef_construction is 0");
  if (r.m > static_cast<uint64_t>(INT64_MAX)) {
    return E::corrupt("corrupted file: m " + str(r.m) + " overflows when doubled");
  }
  if (r.m_max0 != 2 * r.m || r.m_max != r.m) {
    return E::corrupt("corrupted file: m_max " + str(r.m_max) + " / m_max0 " + str(r.m_max0) +
                      " disagree with m " + str(r.m));
  }
  if (stored_slots == StoredSlots::MaxElements) {
    if (r.count > r.max_elements) {
      return E::corrupt("corrupted file: count " + str(r.count) + " exceeds max_elements " +
                        str(r.max_elements));
    }
  } else if (r.count > kMaxSlots) {
    return E::corrupt("corrupted file: count " + str(r.count) + " exceeds the " + str(kMaxSlots) +
                      " element cap");
  }
  if (r.max_level > kMaxLevel) {
    return E::corrupt("corrupted file: max_level " + std::to_string(r.max_level) +
                      " exceeds bound " + str(kMaxLevel));
  }
  if (r.entry_point && *r.entry_point >= r.count) {
    return E::corrupt("corrupted file: entry point " + str(*r.entry_point) + " >= count " +
                      str(r.count));
  }
  if (r.entry_point && r.max_level < 0) {
    return E::corrupt("corrupted file: entry point set but max_level < 0");
  }
  if (!r.entry_point && r.count > 0) {
    return E::corrupt("corrupted file: count > 0 with no entry point");
  }
  if (r.id_map.size() > r.count) {
    return E::corrupt("corrupted file: id_map size " + str(r.id_map.size()) + " exceeds count " +
                      str(r.count));
  }
  if (r.ext_ids.size() != stored || r.levels.size() != stored) {
    return E::corrupt("corrupted file: ext_ids/levels length != expected");
  }
  for (const RecordIdMap::Entry& e : r.id_map.entries()) {
    if (e.slot >= r.count) {
      return E::corrupt("corrupted file: id_map[" + str(e.key) + "] is " + str(e.slot) +
                        ", beyond count " + str(r.count));
    }
    if (r.ext_ids[e.slot] != e.key) {
      return E::corrupt("corrupted file: id_map[" + str(e.key) + "] is " + str(e.slot) +
                        ", whose ext_id is " + str(r.ext_ids[e.slot]));
    }
  }
  if (r.list_slots() != stored) {
    return E::corrupt("corrupted file: neighbors length " + str(r.list_slots()) +
                      " != expected " + str(stored));
  }
  const auto used_levels = std::span(r.levels).first(r.count);
  const int32_t top = used_levels.empty() ? -1 : *std::ranges::max_element(used_levels);
  if (top != r.max_level || (r.entry_point && r.levels[*r.entry_point] != r.max_level)) {
    return E::corrupt("entry point/max_level disagrees with node levels");
  }
  if (Status s = check_layers(r); !s) return s;
  uint64_t product;
  if (__builtin_mul_overflow(r.max_elements, r.dim, &product)) {
    return E::corrupt("corrupted file: max_elements " + str(r.max_elements) + " * dim " +
                      str(r.dim) + " overflows");
  }
  uint64_t stored_floats;
  if (__builtin_mul_overflow(stored, r.dim, &stored_floats)) {
    return E::corrupt("corrupted file: stored " + str(stored) + " * dim " + str(r.dim) +
                      " overflows");
  }
  if (r.vectors.size() != stored_floats) {
    return E::corrupt("corrupted file: vectors length != expected * dim");
  }
  const bool finite = r.vectors_finite.has_value()
                          ? *r.vectors_finite
                          : all_finite(std::span(r.vectors).first(r.count * r.dim));
  if (!finite) return E::corrupt("corrupted file: vector values must be finite");
  return {};
}

}  // namespace persistence

Graph Graph::from_record(const GraphParams& params, HnswData&& record,
                         std::optional<GraphRngSection> rng_section) {
  const uint64_t count = record.count;
  // Per-slot storage is taken from the record or sized below, not reserved
  // up front only to be replaced.
  Graph graph(params, 0, count);
  const float* values = record.vectors.data();
  graph.vectors_.keep(std::move(record.vectors));
  for (uint64_t s = 0; s < count; ++s) graph.vectors_.push(values + s * params.dim);
  record.ext_ids.resize(count);  // a version-1 record carries capacity entries
  record.ext_ids.shrink_to_fit();
  graph.ext_ids_ = std::move(record.ext_ids);
  // The checks have shown that every entry maps an id to the slot holding
  // it, so the slots no entry names are the removed ones.
  graph.tombstones_.assign(count, 1);
  for (const RecordIdMap::Entry& e : record.id_map.entries()) graph.tombstones_[e.slot] = 0;
  graph.id_map_ = std::move(record.id_map).into_slot_map();

  graph.levels_.reserve(count);
  for (uint64_t s = 0; s < count; ++s) {
    graph.levels_.push_back(static_cast<uint8_t>(record.levels[s]));
  }
  if (record.adjacency) {
    graph.adjacency_ = std::move(*record.adjacency);
  } else {
    graph.adjacency_.limit_widening(count, record.neighbors.items.size());
    graph.adjacency_.reserve(count);
    for (uint32_t s = 0; s < count; ++s) {
      graph.adjacency_.add_slot(record.levels[s]);
      for (int32_t layer = 0; layer <= record.levels[s]; ++layer) {
        graph.adjacency_.assign(s, layer, record.neighbors.list(s, layer));
      }
    }
  }
  graph.adjacency_.lift_widening_limits();

  if (record.entry_point) graph.entry_point_ = static_cast<uint32_t>(*record.entry_point);
  graph.max_level_ = record.max_level;
  // The generator stands where it stood in the saved index: one draw per
  // slot ever created since it was seeded.
  for (uint64_t s = 0; s < count; ++s) get_level(graph.rng_, params.mult);
  graph.rng_section_ = std::move(rng_section);
  return graph;
}

ApproxIndex::ApproxIndex(const GraphParams& params, uint64_t ef_search, Graph graph)
    : params_(params), ef_search_(ef_search), graph_(std::move(graph)) {}

Status ApproxIndex::save(const std::filesystem::path& path) const {
  std::shared_lock lock(mutex_);
  Result<AtomicWriter> created = AtomicWriter::create(path, graph_format::kWriteBufferSize);
  if (!created) return created.error();
  AtomicWriter& writer = created.value();
  Status written = graph_format::write(graph_, get_ef_search(), [&](std::span<const std::byte> b) {
    return writer.write(b);
  });
  if (!written) return written;
  return std::move(writer).commit();
}

Status ApproxIndex::write_graph(const graph_format::ByteSink& sink) const {
  std::shared_lock lock(mutex_);
  return graph_format::write(graph_, get_ef_search(), sink);
}

uint64_t ApproxIndex::write_into(std::span<std::byte> out) const {
  FittingSink sink(out);
  // The sink never fails, so neither does the write.
  (void)write_graph([&](std::span<const std::byte> b) { return sink(b); });
  return sink.size();
}

Result<ApproxIndex> ApproxIndex::load(const std::filesystem::path& path, Prune prune,
                                      StopCheck* stop, ProgressSink* progress) {
  Result<persistence::DecodedFile> decoded = persistence::read_file(path, stop, progress);
  if (!decoded) return decoded.error();
  return from_decoded(std::move(decoded.value()), prune);
}

Result<ApproxIndex> ApproxIndex::load_bytes(std::span<const uint8_t> file, Prune prune) {
  Result<persistence::DecodedFile> decoded = persistence::decode_file(file);
  if (!decoded) return decoded.error();
  return from_decoded(std::move(decoded.value()), prune);
}

Result<ApproxIndex> ApproxIndex::from_decoded(persistence::DecodedFile&& decoded, Prune prune) {
  HnswData& record = decoded.record;
  if (Status checked = persistence::check_record(record, decoded.stored); !checked) {
    return checked.error();
  }
  const GraphParams params{
      .dim = record.dim,
      .max_elements = record.max_elements,
      .m = record.m,
      .m_max = record.m_max,
      .m_max0 = record.m_max0,
      .ef_construction = record.ef_construction,
      .mult = 1.0 / std::log(static_cast<double>(record.m)),
      .seed = record.seed,
      .metric = u32_to_metric(record.metric).value(),
      .prune = prune,
  };
  const uint64_t ef_search = record.ef_search;
  return ApproxIndex(params, ef_search,
                     Graph::from_record(params, std::move(record), std::move(decoded.rng_section)));
}

}  // namespace zudarav
