// Field-by-field builders for the two files an approximate index loads: the
// graph file ("LRDB" version 2) and the older record ("HNSW"). Tests start
// from a small valid file and change one field to craft each bad case; the
// builders write exactly what they are given, consistent or not.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "approx/approx_index.h"

namespace zudarav::testing {

// Little-endian bytes that remember where each value starts and ends.
class ByteWriter {
 public:
  template <class T>
  ByteWriter& put(T value) {
    const size_t start = bytes_.size();
    bytes_.resize(start + sizeof value);
    std::memcpy(bytes_.data() + start, &value, sizeof value);
    spans_.emplace_back(start, bytes_.size());
    return *this;
  }
  ByteWriter& raw(const std::string& text) {
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return *this;
  }

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  // [start, end) of every value put, in order.
  const std::vector<std::pair<size_t, size_t>>& spans() const { return spans_; }

 private:
  std::vector<uint8_t> bytes_;
  std::vector<std::pair<size_t, size_t>> spans_;
};

struct GraphNode {
  uint64_t ext_id;
  uint32_t level;
  uint32_t flags;
  std::vector<float> vector;
  std::vector<std::vector<uint64_t>> layers;  // written as given
};

struct GraphFileLayout {
  std::string magic = "LRDB";
  uint32_t version = 2, kind = 1, metric = 0;
  uint64_t dim = 2;
  std::optional<uint64_t> count;  // nodes.size() unless set
  uint64_t capacity = 10, m = 2, ef_construction = 4, ef_search = 50, seed = 7;
  uint64_t entry_point = 0;
  int32_t max_level = 1;
  uint32_t rng_encoding = 1;
  std::optional<uint64_t> rng_length;  // rng.size() unless set
  std::string rng;
  std::vector<GraphNode> nodes;
  std::string trailing;  // bytes between the last node and the section

  std::vector<uint8_t> bytes() const {
    ByteWriter out;
    out.raw(magic).put(version).put(kind).put(metric).put(dim);
    out.put<uint64_t>(count.value_or(nodes.size()));
    out.put(capacity).put(m).put(ef_construction).put(ef_search).put(seed).put(entry_point);
    out.put(max_level).put(rng_encoding).put<uint64_t>(rng_length.value_or(rng.size()));
    for (const GraphNode& node : nodes) {
      out.put(node.ext_id).put(node.level).put(node.flags);
      for (float x : node.vector) out.put(x);
      for (const auto& layer : node.layers) {
        out.put<uint64_t>(layer.size());
        for (uint64_t n : layer) out.put(n);
      }
    }
    return out.raw(trailing).raw(rng).bytes();
  }
};

// Three slots at dim 2 with M 2: slot 0 (id 10, level 1, the entry point),
// slot 1 (id 11, level 0) and slot 2 (id 12, level 1, tombstoned).
inline GraphFileLayout valid_graph_file() {
  GraphFileLayout file;
  file.nodes = {
      {10, 1, 0, {0.0f, 0.0f}, {{1, 2}, {2}}},
      {11, 0, 0, {1.0f, 0.0f}, {{0, 2}}},
      {12, 1, 1, {0.0f, 1.0f}, {{0, 1}, {0}}},
  };
  return file;
}

// The older record; lists are written with their own lengths.
struct RecordFields {
  std::string magic = "HNSW";
  uint32_t version = 2;
  uint64_t dim = 2;
  uint32_t metric = 0;
  uint64_t capacity = 10, m = 2, m_max = 2, m_max0 = 4, ef_construction = 4, ef_search = 50;
  double mult = 1.0 / std::log(2.0);
  uint64_t seed = 7, count = 3;
  uint8_t entry_tag = 1;  // 0: absent; anything but 1 is written without a value
  uint64_t entry_point = 0;
  int32_t max_level = 1;
  std::vector<float> vectors;
  std::vector<uint64_t> ext_ids;
  std::vector<int32_t> levels;
  std::vector<std::vector<std::vector<uint64_t>>> neighbors;
  std::vector<std::pair<uint64_t, uint64_t>> id_map;

  ByteWriter encode() const {
    ByteWriter out;
    out.raw(magic).put(version).put(dim).put(metric).put(capacity).put(m).put(m_max);
    out.put(m_max0).put(ef_construction).put(ef_search).put(mult).put(seed).put(count);
    out.put(entry_tag);
    if (entry_tag == 1) out.put(entry_point);
    out.put(max_level);
    out.put<uint64_t>(vectors.size());
    for (float x : vectors) out.put(x);
    out.put<uint64_t>(ext_ids.size());
    for (uint64_t id : ext_ids) out.put(id);
    out.put<uint64_t>(levels.size());
    for (int32_t level : levels) out.put(level);
    out.put<uint64_t>(neighbors.size());
    for (const auto& layers : neighbors) {
      out.put<uint64_t>(layers.size());
      for (const auto& list : layers) {
        out.put<uint64_t>(list.size());
        for (uint64_t n : list) out.put(n);
      }
    }
    out.put<uint64_t>(id_map.size());
    for (const auto& [key, slot] : id_map) out.put(key).put(slot);
    return out;
  }
  std::vector<uint8_t> bytes() const { return encode().bytes(); }
};

// The graph of valid_graph_file() as an older record.
inline RecordFields valid_record() {
  RecordFields record;
  record.vectors = {0, 0, 1, 0, 0, 1};
  record.ext_ids = {10, 11, 12};
  record.levels = {1, 0, 1};
  record.neighbors = {{{1, 2}, {2}}, {{0, 2}}, {{0, 1}, {0}}};
  record.id_map = {{10, 0}, {11, 1}};
  return record;
}

// An index's whole state as an older record of the given version; version 1
// pads the per-slot lists with junk up to the capacity.
inline RecordFields record_of(const ApproxIndex& index, uint32_t version = 2) {
  const GraphSnapshot g = index.snapshot();
  RecordFields record;
  record.version = version;
  record.dim = index.dim();
  record.metric = metric_code(index.metric());
  record.capacity = index.capacity();
  record.m = index.m();
  record.m_max = index.m();
  record.m_max0 = 2 * index.m();
  record.ef_construction = index.ef_construction();
  record.ef_search = index.get_ef_search();
  record.seed = index.seed();
  record.count = g.ext_ids.size();
  record.entry_tag = g.entry_point ? 1 : 0;
  record.entry_point = g.entry_point.value_or(0);
  record.max_level = g.max_level;
  record.vectors = g.vectors;
  record.ext_ids = g.ext_ids;
  record.levels = g.levels;
  record.neighbors = g.neighbors;
  for (size_t s = 0; s < g.ext_ids.size(); ++s) {
    if (!g.tombstones[s]) record.id_map.emplace_back(g.ext_ids[s], s);
  }
  if (version == 1) {
    // Slots beyond the count carry anything at all, NaNs included.
    const uint64_t padding = record.capacity - record.count;
    record.vectors.insert(record.vectors.end(), padding * record.dim, NAN);
    record.ext_ids.insert(record.ext_ids.end(), padding, 0);
    record.levels.insert(record.levels.end(), padding, 99);
    record.neighbors.insert(record.neighbors.end(), padding, {{7, 7, 7}});
  }
  return record;
}

// The bytes save would write.
inline std::vector<uint8_t> graph_bytes(const ApproxIndex& index) {
  std::vector<uint8_t> out;
  Status written = index.write_graph([&](std::span<const std::byte> bytes) {
    const auto* begin = reinterpret_cast<const uint8_t*>(bytes.data());
    out.insert(out.end(), begin, begin + bytes.size());
    return Status{};
  });
  if (!written) out.clear();
  return out;
}

}  // namespace zudarav::testing
