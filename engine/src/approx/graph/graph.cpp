#include "graph.h"

#include <algorithm>
#include <utility>

#include "../../search/topk.h"
#include "float_ord.h"
#include "layer_search.h"

namespace zudarav {

namespace {

// Byte copies live in 8-bit code rows when the graph keeps those; 4-bit
// codes replace them.
ByteRows::Kept kept_bytes(const GraphParams& params) {
  if (params.quantize == Quantize::None || !WalkCoder::fits(params.dim)) return ByteRows::Kept::Here;
  return params.quantize == Quantize::Int8 ? ByteRows::Kept::InCodes : ByteRows::Kept::None;
}

}  // namespace

Graph::Graph(const GraphParams& params, uint64_t reserve_slots, uint64_t reserve_vectors,
             const KernelSet& path)
    : params_(params),
      kernels_(path.for_metric(params.metric)),
      normed_cosine_(path.normed_cosine),
      norm_of_(path.scan.cosine_norm),
      byte_kernels_(path.byte_rows.for_metric(params.metric)),
      byte_cosine_(path.byte_rows.cosine),
      vectors_(params.dim, reserve_vectors),
      byte_rows_(params.dim, reserve_vectors, kept_bytes(params)),
      codes_(params.metric, params.dim, params.quantize, reserve_vectors),
      adjacency_(params.m_max0(), params.m_max()),
      rng_(params.seed) {
  ext_ids_.reserve(reserve_slots);
  levels_.reserve(reserve_slots);
  tombstones_.reserve(reserve_slots);
  if (keeps_norms()) norms_.reserve(reserve_slots);
  adjacency_.reserve(reserve_slots);
}

uint32_t Graph::append_node(uint64_t id, const float* vector, int32_t level) {
  const auto slot = static_cast<uint32_t>(count());
  vectors_.push(vector);
  byte_rows_.push(vector);
  codes_.push(vector);
  ext_ids_.push_back(id);
  levels_.push_back(static_cast<uint8_t>(level));
  tombstones_.push_back(0);
  if (keeps_norms()) norms_.push_back(norm_of_(vector, params_.dim));
  id_map_.insert(id, slot);
  adjacency_.add_slot(level);
  return slot;
}

Query Graph::query_for(const float* values) const {
  return whole_byte_query(*this, {values, keeps_norms() ? norm_of_(values, params_.dim) : 0.0f});
}

Query Graph::stored_query(uint32_t slot, std::vector<float>& widened) const {
  const float norm_of_slot = keeps_norms() ? norm(slot) : 0.0f;
  if (!rows_in_bytes()) return {vector(slot), norm_of_slot};
  // L2 and DOT sum the bytes and read the floats only for a sum too large
  // to hold exactly; cosine reads floats, widened from the nearer bytes.
  if (!keeps_norms()) return {vector(slot), norm_of_slot, byte_row(slot)};
  widened.resize(params_.dim);
  std::copy_n(byte_row(slot), params_.dim, widened.begin());
  return {widened.data(), norm_of_slot, byte_row(slot)};
}

size_t Graph::first_repeat(std::span<const uint64_t> ids) {
  id_map_.reserve(id_map_.size() + ids.size());
  const size_t repeat = id_map_.insert_all(ids, count());
  if (repeat == ids.size()) {
    for (uint64_t id : ids) id_map_.erase(id);
  }
  return repeat;
}

bool Graph::remove(uint64_t id) {
  const uint64_t slot = id_map_.erase(id);
  if (slot == IdMap::kAbsent) return false;
  tombstones_[slot] = 1;
  return true;
}

namespace {

// Scoring the m allowed slots costs m distances; a walk that returns only
// allowed nodes passes about ef * live / m nodes before it has found ef of
// them (measured on 60,000 images of 784 pixels: a walk cost as much as
// scoring 6% of the slots when 6% were allowed, at ef 50). So a filter is
// served by scoring when m * m < kScanWeight * ef * live: under 6% of 60,000
// slots at ef 50, under 1.4% of a million.
constexpr uint64_t kScanWeight = 4;
// Slots scored per step of such a scan, and of re-scoring a coded walk's beam.
constexpr size_t kScanStep = 64;

}  // namespace

std::vector<SearchResult> Graph::search(const float* values, uint64_t k, uint64_t ef) const {
  const Query query = query_for(values);
  const Query walk = coded_query(*this, query);
  const uint32_t start = greedy_descent(*this, walk, *entry_point_, max_level_, 1);
  std::vector<Scored> found;
  search_layer(*this, walk, start, ef, 0, /*exclude_tombstones=*/true, found);
  return nearest(query, walk, found, k);
}

std::vector<SearchResult> Graph::search_filtered(const float* values, uint64_t k, uint64_t ef,
                                                 const SlotFilter& filter) const {
  const Query query = query_for(values);
  // m < k: every allowed slot is returned anyway. Otherwise m * m < 4 * ef *
  // live, computed without overflow for any ef (m < 2^27, live >= m).
  const uint64_t allowed = filter.slots().size();
  if (allowed < k || allowed * allowed / (kScanWeight * live_count()) < ef) {
    return scan_allowed(query, k, filter);
  }
  const Query walk = coded_query(*this, query);
  const uint32_t start = greedy_descent(*this, walk, *entry_point_, max_level_, 1);
  std::vector<Scored> found;
  // A walk that would score more nodes than the allow-list holds has met
  // allowed nodes far from the query (or too few near it to fill the beam):
  // scoring just the allowed ones costs no more, and answers exactly.
  if (!search_layer_allowed(*this, walk, start, ef, 0, filter.words(), allowed, found)) {
    return scan_allowed(query, k, filter);
  }
  return nearest(query, walk, found, k);
}

std::vector<SearchResult> Graph::scan_allowed(const Query& query, uint64_t k,
                                              const SlotFilter& filter) const {
  TopK top(k);
  const std::span<const size_t> allowed = filter.slots();
  uint32_t slots[kScanStep];
  uint64_t ids[kScanStep];
  float distances[kScanStep];
  for (size_t start = 0; start < allowed.size(); start += kScanStep) {
    const size_t n = std::min(kScanStep, allowed.size() - start);
    for (size_t i = 0; i < n; ++i) {
      slots[i] = static_cast<uint32_t>(allowed[start + i]);
      ids[i] = ext_ids_[slots[i]];
    }
    score(*this, query, slots, n, RowSource::Memory, distances);
    offer_scored(top, distances, ids, n);
  }
  return std::move(top).take_sorted();
}

std::vector<SearchResult> Graph::nearest(const Query& query, const Query& walk,
                                         const std::vector<Scored>& found, uint64_t k) const {
  std::vector<SearchResult> results;
  results.reserve(found.size());
  for (const Scored& s : found) {
    results.push_back({ext_ids_[key_slot(s.key)], s.distance});
  }
  if (walk.code != nullptr) {
    // The walk ranked them by estimates: each is scored on its floats, a
    // step at a time, as scan_allowed scores.
    uint32_t slots[kScanStep];
    float exact[kScanStep];
    for (size_t start = 0; start < found.size(); start += kScanStep) {
      const size_t n = std::min(kScanStep, found.size() - start);
      for (size_t i = 0; i < n; ++i) slots[i] = key_slot(found[start + i].key);
      score(*this, query, slots, n, RowSource::Memory, exact);
      for (size_t i = 0; i < n; ++i) results[start + i].distance = exact[i];
    }
  }
  std::sort(results.begin(), results.end(), result_less);
  if (results.size() > k) results.resize(k);
  return results;
}

GraphSnapshot Graph::snapshot() const {
  GraphSnapshot snap{entry_point_, max_level_, {ext_ids_.begin(), ext_ids_.end()}, {}, {}, {},
                     {}, rng_};
  const auto n = static_cast<uint32_t>(count());
  for (uint32_t s = 0; s < n; ++s) {
    snap.levels.push_back(level(s));
    snap.tombstones.push_back(tombstoned(s));
    auto& layers = snap.neighbors.emplace_back();
    for (int32_t layer = 0; layer <= level(s); ++layer) {
      const auto list = neighbors(s, layer);
      layers.emplace_back(list.begin(), list.end());
    }
    snap.vectors.insert(snap.vectors.end(), vector(s), vector(s) + params_.dim);
  }
  return snap;
}

}  // namespace zudarav
