#include "record_format.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <variant>

#include "../../base/saturating.h"
#include "../graph/level_generator.h"

namespace zudarav::persistence {

namespace {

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
void read_fixed_fields(RecordDecoder& in, GraphRecord& r) {
  in.read(r.dim);
  in.read(r.metric);
  in.read(r.capacity);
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

void read_neighbors(RecordDecoder& in, RecordLists& lists) {
  const auto slots = in.next<uint64_t>();
  if (!in.ok()) return;
  lists.slot_lists.reserve(capped_reservation<uint64_t>(slots) + 1);
  std::vector<uint64_t> items;
  for (uint64_t s = 0; s < slots && in.ok(); ++s) {
    const auto layers = in.next<uint64_t>();
    for (uint64_t l = 0; l < layers && in.ok(); ++l) {
      items.clear();
      in.read_list<uint64_t>(items);
      for (uint64_t n : items) lists.items.push_back(neighbor_item(n));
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

}  // namespace

Result<DecodedFile> decode_record(std::span<const uint8_t> file) {
  const uint32_t version = record_version(file);
  if (!known_version(version)) return LumraError::corrupt("unsupported version: " + str(version));
  DecodedFile decoded{.record = {},
                      .stored = version == 1 ? StoredSlots::Capacity : StoredSlots::Count,
                      .rng_section = std::nullopt};
  GraphRecord& r = decoded.record;
  RecordDecoder in(file.subspan(8));
  read_fixed_fields(in, r);
  in.read_list<float>(r.vectors);
  in.read_list<uint64_t>(r.ext_ids);
  in.read_list<int32_t>(r.levels);
  read_neighbors(in, std::get<RecordLists>(r.lists));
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
  GraphRecord r;
  RecordDecoder in(head.subspan(8));
  read_fixed_fields(in, r);
  if (!in.ok()) return {kLongestFixedFields, Past::Decided};

  // The longest valid record with these fields: each list as long as the
  // checks allow, every slot with 33 layers as full as their caps and the
  // other slots allow, and an id map of one entry per slot.
  const uint64_t stored = version == 1 ? r.capacity : r.count;
  const uint64_t slots = stored <= kMaxGraphSlots ? stored : 0;
  const uint64_t ids = std::min(r.count, kMaxGraphSlots);
  const uint64_t neighbors_per_slot =
      saturating_add(std::min(r.m_max0, ids), saturating_mul(kMaxLevel, std::min(r.m_max, ids)));
  const uint64_t slot_lists = 8 + (kMaxLevel + 1) * 8 + 8 * neighbors_per_slot;
  const uint64_t slot_data = saturating_add(saturating_mul(4, saturating_mul(slots, r.dim)),
                                            saturating_mul(slots, 8 + 4 + slot_lists));
  const uint64_t fixed = head.size() - in.remaining();
  const uint64_t lengths = 5 * 8;  // of vectors, ext_ids, levels, neighbors and id_map
  return {saturating_add(fixed + lengths + 16 * ids, slot_data), Past::Record};
}

}  // namespace zudarav::persistence
