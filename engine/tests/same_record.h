// Whether two decoded records are the same, field by field, with the vector
// values compared bit for bit (a NaN equals itself). Shared by the reader
// tests and the graph reader's fuzz target.
#pragma once

#include <algorithm>
#include <cstring>
#include <variant>

#include "approx/file/record.h"

namespace zudarav::testing {

// Lists of either shape (RecordLists or Adjacency) compared entry by entry.
template <class A, class B>
bool same_lists(const A& a, const B& b) {
  if (a.slots() != b.slots()) return false;
  for (uint64_t s = 0; s < a.slots(); ++s) {
    if (a.layers(s) != b.layers(s)) return false;
    for (uint64_t layer = 0; layer < a.layers(s); ++layer) {
      if (!std::ranges::equal(a.list(s, layer), b.list(s, layer))) return false;
    }
  }
  return true;
}

inline bool same_lists(const GraphRecord& a, const GraphRecord& b) {
  return std::visit([](const auto& x, const auto& y) { return same_lists(x, y); }, a.lists,
                    b.lists);
}

inline bool same_record(const GraphRecord& a, const GraphRecord& b) {
  auto same_bytes = [](const auto& x, const auto& y) {
    return x.size() == y.size() &&
           (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof x[0]) == 0);
  };
  auto same_entry = [](const RecordIdMap::Entry& e, const RecordIdMap::Entry& f) {
    return e.key == f.key && e.slot == f.slot;
  };
  return a.dim == b.dim && a.metric == b.metric && a.capacity == b.capacity &&
         a.m == b.m && a.ef_construction == b.ef_construction && a.ef_search == b.ef_search &&
         a.seed == b.seed && a.count == b.count && a.entry_point == b.entry_point &&
         a.max_level == b.max_level && same_bytes(a.vectors, b.vectors) &&
         a.vectors_finite == b.vectors_finite && same_bytes(a.ext_ids, b.ext_ids) &&
         same_bytes(a.levels, b.levels) && same_lists(a, b) &&
         std::ranges::equal(a.id_map.entries(), b.id_map.entries(), same_entry);
}

}  // namespace zudarav::testing
