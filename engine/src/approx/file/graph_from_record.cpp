// Building a graph from a record that passed the checks (record_checks.h).
#include <variant>

#include "../graph/graph.h"
#include "../graph/level_generator.h"
#include "record.h"

namespace zudarav {

Graph Graph::from_record(const GraphParams& params, GraphRecord&& record,
                         std::optional<GraphRngSection> rng_section) {
  const uint64_t count = record.count;
  // Per-slot storage is taken from the record or sized below, not reserved
  // up front only to be replaced.
  Graph graph(params, 0, count);
  graph.codes_.reserve(count);
  if (record.mapping) {
    // Byte copies of their own would hold in memory what the mapping leaves
    // in the file; those in code rows cost nothing more.
    if (!graph.byte_rows_.in_codes()) graph.byte_rows_.end();
    graph.mapped_ = MappedVectors(std::move(record.mapping), std::move(record.vector_offsets));
    for (uint32_t s = 0; s < count; ++s) {
      graph.codes_.push(graph.vector(s));
      graph.byte_rows_.push(graph.vector(s));
    }
  } else {
    const float* values = record.vectors.data();
    graph.byte_rows_.reserve(values, count);
    graph.vectors_.keep(std::move(record.vectors));
    for (uint64_t s = 0; s < count; ++s) {
      graph.vectors_.push(values + s * params.dim);
      graph.byte_rows_.push(values + s * params.dim);
      graph.codes_.push(values + s * params.dim);
    }
  }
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
  if (graph.keeps_norms()) {
    graph.norms_.reserve(count);
    for (uint32_t s = 0; s < count; ++s) {
      graph.norms_.push_back(graph.norm_of_(graph.vector(s), params.dim));
    }
  }
  if (auto* laid_out = std::get_if<Adjacency>(&record.lists)) {
    graph.adjacency_ = std::move(*laid_out);
  } else {
    const RecordLists& lists = std::get<RecordLists>(record.lists);
    graph.adjacency_.limit_widening(count, lists.items.size());
    graph.adjacency_.reserve(count);
    for (uint32_t s = 0; s < count; ++s) {
      graph.adjacency_.add_slot(record.levels[s]);
      for (int32_t layer = 0; layer <= record.levels[s]; ++layer) {
        graph.adjacency_.assign(s, layer, lists.list(s, layer));
      }
    }
  }
  graph.adjacency_.lift_widening_limits();

  if (record.entry_point) graph.entry_point_ = static_cast<uint32_t>(*record.entry_point);
  graph.max_level_ = record.max_level;
  // The generator stands where it stood in the saved index: one draw per
  // slot ever created since it was seeded.
  for (uint64_t s = 0; s < count; ++s) get_level(graph.rng_, params.mult());
  graph.rng_section_ = std::move(rng_section);
  return graph;
}

}  // namespace zudarav
