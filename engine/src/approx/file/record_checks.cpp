#include "record_checks.h"

#include <algorithm>
#include <string>
#include <variant>

#include "../../search/vector_checks.h"
#include "../graph/level_generator.h"

namespace zudarav::persistence {

namespace {

std::string str(uint64_t n) { return std::to_string(n); }

// Slots checked between two asks of the stop poll.
constexpr uint64_t kSlotsPerPoll = 1024;

// The neighbour lists' checks, slot by slot, then layer by layer within a
// slot: a slot's layers against its level, a list's degree against its
// layer's cap, then each neighbour (another stored slot, not repeated, whose
// level reaches the layer).

template <class Lists>
Status check_layers(const GraphRecord& r, const Lists& lists, StopPoll& poll) {
  const auto levels = std::span(r.levels).first(r.count);
  // A neighbour on layer 0 fails the level test only with a negative level,
  // which most records do not have: then that test is skipped there.
  const bool negative_levels = std::ranges::any_of(levels, [](int32_t l) { return l < 0; });
  // One bit per slot, set for the members of the list at hand and cleared
  // after it: a repeat within a list is found without a set per list, and
  // the bits stay in cache where a word per slot would not.
  std::vector<uint64_t> in_list((r.count + 63) / 64, 0);
  for (uint64_t s = 0; s < r.count; ++s) {
    if (s % kSlotsPerPoll == 0 && poll.requested()) return stopped("read");
    const int32_t level = levels[s];
    if (level < 0 || level > kMaxLevel || lists.layers(s) != uint64_t(level) + 1) {
      return LumraError::corrupt("neighbor layers disagree with node level");
    }
    for (int32_t layer = 0; layer <= level; ++layer) {
      const std::span<const uint32_t> list = lists.list(s, layer);
      if (list.size() > layer_cap(r.m, layer)) {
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

Status check_record(const GraphRecord& r, StoredSlots stored_slots, StopCheck* stop) {
  StopPoll poll(stop);
  using E = LumraError;
  const uint64_t stored = stored_slots == StoredSlots::Capacity ? r.capacity : r.count;
  if (r.metric > 2) return E::corrupt("invalid metric in file");
  if (r.dim == 0) return E::corrupt("invalid dim: 0");
  if (r.dim >= (uint64_t{1} << 62)) {
    return E::corrupt("corrupted file: dim " + str(r.dim) + " overflows when sized in bytes");
  }
  if (r.capacity == 0) return E::corrupt("invalid max_elements: 0");
  if (r.capacity > kMaxGraphSlots) {
    return E::corrupt("corrupted file: max_elements " + str(r.capacity) + " exceeds the " +
                      str(kMaxGraphSlots) + " limit");
  }
  if (r.m < kMinM) return E::corrupt("corrupted file: m " + str(r.m) + " is below 2");
  if (r.ef_construction == 0) return E::corrupt("corrupted file: ef_construction is 0");
  if (r.m > kMaxM) {
    return E::corrupt("corrupted file: m " + str(r.m) + " overflows when doubled");
  }
  if (r.m_max0 != layer0_cap(r.m) || r.m_max != upper_layer_cap(r.m)) {
    return E::corrupt("corrupted file: m_max " + str(r.m_max) + " / m_max0 " + str(r.m_max0) +
                      " disagree with m " + str(r.m));
  }
  if (stored_slots == StoredSlots::Capacity) {
    if (r.count > r.capacity) {
      return E::corrupt("corrupted file: count " + str(r.count) + " exceeds max_elements " +
                        str(r.capacity));
    }
  } else if (r.count > kMaxGraphSlots) {
    return E::corrupt("corrupted file: count " + str(r.count) + " exceeds the " + str(kMaxGraphSlots) +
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
  const uint64_t list_slots = std::visit([](const auto& lists) { return lists.slots(); }, r.lists);
  if (list_slots != stored) {
    return E::corrupt("corrupted file: neighbors length " + str(list_slots) +
                      " != expected " + str(stored));
  }
  const auto used_levels = std::span(r.levels).first(r.count);
  const int32_t top = used_levels.empty() ? -1 : *std::ranges::max_element(used_levels);
  if (top != r.max_level || (r.entry_point && r.levels[*r.entry_point] != r.max_level)) {
    return E::corrupt("entry point/max_level disagrees with node levels");
  }
  const Status layers =
      std::visit([&](const auto& lists) { return check_layers(r, lists, poll); }, r.lists);
  if (!layers) return layers;
  uint64_t product;
  if (__builtin_mul_overflow(r.capacity, r.dim, &product)) {
    return E::corrupt("corrupted file: max_elements " + str(r.capacity) + " * dim " +
                      str(r.dim) + " overflows");
  }
  uint64_t stored_floats;
  if (__builtin_mul_overflow(stored, r.dim, &stored_floats)) {
    return E::corrupt("corrupted file: stored " + str(stored) + " * dim " + str(r.dim) +
                      " overflows");
  }
  // Vectors left in a mapping were counted and checked as they were read.
  if (!r.mapping && r.vectors.size() != stored_floats) {
    return E::corrupt("corrupted file: vectors length != expected * dim");
  }
  const bool finite = r.vectors_finite.has_value()
                          ? *r.vectors_finite
                          : all_finite(std::span(r.vectors).first(r.count * r.dim));
  if (!finite) return E::corrupt("corrupted file: vector values must be finite");
  return {};
}

}  // namespace zudarav::persistence
