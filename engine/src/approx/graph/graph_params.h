// The fixed parameters of a graph, the values derived from them, and the
// bounds that every way of making a graph (the constructor, the graph file's
// header, the decoded record) holds them to. Each of those reports a fault in
// its own words; the limits themselves live here.
#pragma once

#include <cmath>
#include <cstdint>

#include "../../codes/quantize.h"
#include "../../distance/metric.h"

namespace zudarav {

// The most slots a graph may hold, removed ones included: every saved file
// stays readable.
inline constexpr uint64_t kMaxGraphSlots = 100'000'000;

// m links a new node on every layer; below 2 a layer cannot branch, and
// above kMaxM the layer-0 cap (2m) overflows.
inline constexpr uint64_t kMinM = 2;
inline constexpr uint64_t kMaxM = static_cast<uint64_t>(INT64_MAX);

// The degree cap of a layer: 2m on layer 0, where every node lives and the
// walk does most of its work, m above.
constexpr uint64_t upper_layer_cap(uint64_t m) { return m; }
constexpr uint64_t layer0_cap(uint64_t m) { return 2 * m; }
constexpr uint64_t layer_cap(uint64_t m, int32_t layer) {
  return layer == 0 ? layer0_cap(m) : upper_layer_cap(m);
}

// The level multiplier 1 / ln(m): a node reaches layer l with probability
// m^-l, so each layer holds about 1/m of the one below.
inline double level_mult(uint64_t m) { return 1.0 / std::log(static_cast<double>(m)); }

// How a neighbour list that a reverse link overfills is cut back to its cap.
// A property of the index in memory, never of its file: a graph pruned
// either way is an ordinary graph to every reader.
enum class Prune : uint8_t {
  // The cap nearest to the list's owner by plain distance.
  Nearest,
  // The neighbour-selection heuristic of insertion, with the list's owner in
  // the new node's place: a neighbour nearer to a kept one than to the owner
  // gives way, so the links that bridge clusters survive.
  Diverse,
};

// The fixed part of an index, set when it is built (prune and quantize also
// when it is loaded) and never changed.
struct GraphParams {
  uint64_t dim;
  uint64_t capacity;         // sizing hint and persisted field; never refuses an insertion
  uint64_t m;                // neighbours chosen for a new node on every layer
  uint64_t ef_construction;  // beam width while inserting, at least m
  uint64_t seed;
  Metric metric;
  Prune prune = Prune::Nearest;
  // Which codes searches walk on (coded_rows.h): like prune, a property of
  // the index in memory, never of its file.
  Quantize quantize = Quantize::None;

  uint64_t m_max() const { return upper_layer_cap(m); }
  uint64_t m_max0() const { return layer0_cap(m); }
  uint64_t cap(int32_t layer) const { return layer_cap(m, layer); }
  double mult() const { return level_mult(m); }
};

// What an index is told when it is loaded, beside what its file records.
struct MemorySettings {
  Prune prune = Prune::Nearest;
  Quantize quantize = Quantize::None;
  // Leaves a graph file's floats in the file, mapped (mapped_vectors.h).
  bool mmap = false;
};

}  // namespace zudarav
