// The guarded state of an approximate index: the HNSW graph over its slots.
//
// Slots are dense, assigned in insertion order and never reused: count() is
// the number ever created, live_count() those not tombstoned (the size of the
// id map). Node s has layers 0..level(s); its neighbour lists hold slots whose
// level reaches the layer, without repeats, at most m_max0 on layer 0 and
// m_max above. The generator has made exactly count() level draws since it
// was seeded. A Graph has no lock of its own: the owning ApproxIndex guards it
// (shared for const members, exclusive for the rest).
//
// Every mutation makes room for all it stores before it changes anything, so
// running out of memory (std::bad_alloc) leaves the graph as it was, the
// generator included.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../../base/bulk_vector.h"
#include "../../distance/distance.h"
#include "../../base/error.h"
#include "../../distance/metric.h"
#include "../../search/slot_filter.h"
#include "../../search/search_result.h"
#include "../../base/id_map.h"
#include "../../base/progress.h"
#include "../../base/stop_check.h"
#include "adjacency.h"
#include "byte_rows.h"
#include "coded_rows.h"
#include "float_ord.h"
#include "graph_params.h"
#include "level_generator.h"
#include "mapped_vectors.h"
#include "storage.h"
#include "../build/undo_log.h"

namespace zudarav {

struct GraphRecord;
struct InsertScratch;
struct ParallelRounds;

// A generator section read from a graph file, kept only to be written back.
struct GraphRngSection {
  uint32_t encoding;
  std::vector<uint8_t> bytes;
  uint64_t slot_count_at_load;
};

// What a search scores against: a vector and, under cosine, its norm, taken
// once (Graph::query_for) rather than once per distance.
struct Query {
  const float* vector;
  float norm;
  // The vector as whole bytes too, when the graph keeps byte copies and
  // every value is a whole byte (Graph::query_for, stored_query); else null.
  const uint8_t* bytes = nullptr;
  // The query as walk codes, when the graph keeps them (coded_query):
  // walks then score the codes, never the floats.
  const WalkQuery* code = nullptr;
};

// A copy of everything that defines a graph, for comparing two graphs.
struct GraphSnapshot {
  std::optional<uint64_t> entry_point;
  int32_t max_level;
  std::vector<uint64_t> ext_ids;
  std::vector<int32_t> levels;
  std::vector<bool> tombstones;
  std::vector<std::vector<std::vector<uint64_t>>> neighbors;  // slot, layer, list
  std::vector<float> vectors;                                 // slot by slot
  StdRng rng;

  bool operator==(const GraphSnapshot&) const = default;
};

class Graph {
 public:
  // An empty graph with its generator seeded from params.seed; per-slot
  // storage has room for reserve_slots, the chunk list for reserve_vectors.
  // Distances come from the CPU's fastest kernel path unless `path` names
  // another; every path gives the same bits, so the same graph.
  Graph(const GraphParams& params, uint64_t reserve_slots, uint64_t reserve_vectors,
        const KernelSet& path = zudarav::kernels());

  uint64_t count() const { return ext_ids_.size(); }
  uint64_t live_count() const { return id_map_.size(); }
  std::optional<uint32_t> entry_point() const { return entry_point_; }
  int32_t max_level() const { return max_level_; }

  const float* vector(uint32_t slot) const {
    const uint64_t mapped = mapped_.count();
    return slot < mapped ? mapped_.at(slot) : vectors_.at(slot - mapped);
  }
  // Whether the graph was loaded with its floats left in the file; slots
  // added since keep theirs in memory.
  bool maps_vectors() const { return mapped_.active(); }
  uint64_t ext_id(uint32_t slot) const { return ext_ids_[slot]; }
  int32_t level(uint32_t slot) const { return levels_[slot]; }
  bool tombstoned(uint32_t slot) const { return tombstones_[slot] != 0; }
  const uint8_t* tombstone_flags() const { return tombstones_.data(); }
  std::span<const uint32_t> neighbors(uint32_t slot, int32_t layer) const {
    return adjacency_.list(slot, layer);
  }
  // The block that holds (slot, layer)'s list, for prefetching.
  std::span<const std::byte> list_block(uint32_t slot, int32_t layer) const {
    return adjacency_.block(slot, layer);
  }
  // The live slot of id, or IdMap::kAbsent.
  uint64_t find(uint64_t id) const { return id_map_.find(id); }
  const GraphParams& params() const { return params_; }
  const MetricKernels& kernels() const { return kernels_; }
  // Under cosine a graph keeps each slot's norm, so that a distance sums only
  // the dot product (with the same bits as the metric's kernel).
  bool keeps_norms() const { return params_.metric == Metric::Cosine; }
  const NormedCosineKernels& normed_cosine() const { return normed_cosine_; }
  float norm(uint32_t slot) const { return norms_[slot]; }
  // While every vector stored has only whole values 0..255, each slot also
  // has a byte copy, which searches read through the byte-row kernels
  // instead of the floats, for the same bits (byte_rows.h).
  bool rows_in_bytes() const { return byte_rows_.active(); }
  const uint8_t* byte_row(uint32_t slot) const {
    return byte_rows_.in_codes() ? WalkCoder::codes_of(codes_.at(slot)) : byte_rows_.at(slot);
  }
  const ByteRowKernels& byte_kernels() const { return byte_kernels_; }
  const ByteRowCosineKernels& byte_cosine() const { return byte_cosine_; }
  // Whether searches walk on codes (CodedRows) and score only their last
  // candidates on the floats.
  bool walks_codes() const { return codes_.active(); }
  const uint8_t* code_row(uint32_t slot) const { return codes_.at(slot); }
  const WalkCoder& walk_coder() const { return codes_.coder(); }
  // What a search for `values` scores against; for a stored slot, its own.
  // With the rows kept as bytes and values all whole bytes, the query also
  // carries them as bytes (whole_byte_query).
  Query query_for(const float* values) const;
  // While the rows are kept as bytes, the query also carries a stored
  // slot's byte copy, for the whole-byte kernels; under cosine its values
  // are widened from that copy into `widened` (resized to dim, which
  // allocates nothing once it has room): the same floats from a quarter of
  // the memory.
  Query stored_query(uint32_t slot, std::vector<float>& widened) const;
  const std::optional<GraphRngSection>& rng_section() const { return rng_section_; }

  // The k nearest live slots to query as (ext_id, distance), in the result
  // order, from a beam of width ef (ef >= k). count() must be positive.
  std::vector<SearchResult> search(const float* query, uint64_t k, uint64_t ef) const;
  // As search, returning only slots the filter allows (built over this
  // graph's live slots). The walk passes through every node; when the filter
  // allows few of the live slots (m allowed with m * m < 4 * ef * live), a
  // walk would pass more nodes than there are allowed ones, so those are
  // scored instead and the answer is their true k nearest.
  std::vector<SearchResult> search_filtered(const float* query, uint64_t k, uint64_t ef,
                                            const SlotFilter& filter) const;

  // The graph a loaded record describes; the record has passed every load
  // check (file/graph_from_record.cpp). The generator replays one draw per
  // slot.
  static Graph from_record(const GraphParams& params, GraphRecord&& record,
                           std::optional<GraphRngSection> rng_section);

  // Room for n live ids without rehashing.
  void reserve_ids(uint64_t n) { id_map_.reserve(n); }
  // The position of the first of ids that is live or repeats an earlier one,
  // or ids.size(). The ids are registered in the id map as a batch insertion
  // registers them and withdrawn again, so the graph is left as it was; the
  // room they took stays for the insertion that follows.
  size_t first_repeat(std::span<const uint64_t> ids);

  // Creates a slot for a validated (id, vector) pair whose id is not live,
  // draws its level and links it into every layer up to that level.
  void insert(uint64_t id, const float* vector);
  // As insert, for an id that may be live: its live slot is tombstoned in
  // the same step.
  void replace(uint64_t id, const float* vector);
  // Inserts ids[i] with floats [i*dim, (i+1)*dim), in order, all or nothing:
  // room for the whole batch is made first, so no insertion can run out of
  // memory half-way. floats is offered as the vectors' storage
  // (ChunkedVectors::keep).
  void insert_batch(std::span<const uint64_t> ids, BulkVector<float>&& floats);
  // As insert_batch, with ticker told of each insertion (build/batch_insert.cpp).
  // When it asks to stop, or memory runs out, every insertion of the batch
  // is undone: the graph, its generator included, is as it was before the
  // call. Returns false when stopped; rethrows std::bad_alloc.
  //
  // With threads, the batch goes in by the parallel algorithm of
  // parallel_insert.cpp on up to that many threads, the caller's included;
  // ticker is also asked while a round is planned.
  // Its graph differs from the one-at-a-time insertion's but depends only
  // on the graph before the call and the batch, never on the thread count
  // or on timing.
  bool insert_batch(std::span<const uint64_t> ids, BulkVector<float>&& floats,
                    ProgressTicker& ticker, std::optional<size_t> threads = std::nullopt);
  // Tombstones the live slot of id; false when id is not live.
  bool remove(uint64_t id);

  GraphSnapshot snapshot() const;

 private:
  // An insertion in three steps (build/insert.cpp): choose the links, make room
  // for them, store them.
  void insert_as(uint64_t id, const float* vector, bool replacing);
  // Chooses the new node's neighbours on every layer it shares with the
  // graph into scratch.links, reading the graph only.
  void plan_links(const float* vector, int32_t level, InsertScratch& scratch) const;
  // Calls fn(layer, neighbours) for each layer of a plan (the form of
  // InsertScratch::links) for a node of `level`, top layer first.
  template <class Fn>
  void for_each_planned_layer(const uint32_t* links, int32_t level, Fn&& fn) const {
    if (!entry_point_) return;
    for (int32_t layer = std::min(max_level_, level); layer >= 0; --layer) {
      fn(layer, std::span<const uint32_t>(links + 1, links[0]));
      links += 1 + links[0];
    }
  }
  // Room for the node, its vector and every link of its plan, so that
  // link() cannot fail.
  void reserve_links(const float* vector, const uint32_t* links, int32_t level,
                     InsertScratch& scratch);
  // Stores the node and the links of its plan; allocates nothing.
  void link(uint64_t id, const float* vector, int32_t level, const uint32_t* links,
            InsertScratch& scratch);
  // Room for a batch of n nodes, and for planning their links on this thread.
  void reserve_batch(uint64_t n, BulkVector<float>&& floats);
  // The k nearest of a layer search's result as (ext_id, distance), in the
  // result order. A walk on codes (walk.code set) found them by estimates:
  // each is scored again against query on the floats first.
  std::vector<SearchResult> nearest(const Query& query, const Query& walk,
                                    const std::vector<Scored>& found, uint64_t k) const;
  // The k nearest of the allowed slots, each one scored.
  std::vector<SearchResult> scan_allowed(const Query& query, uint64_t k,
                                         const SlotFilter& filter) const;

  uint32_t append_node(uint64_t id, const float* vector, int32_t level);
  // While a stoppable batch runs: saves old slot n's lists in undo_ before
  // the insertion being planned changes them.
  void save_for_undo(uint32_t n);
  // What a stoppable batch saves before its first insertion.
  struct BatchStart {
    uint64_t slots;
    ChunkedVectors::Mark vectors;
    ByteRows::Mark byte_rows;
    CodedRows::Mark codes;
    std::optional<uint32_t> entry_point;
    int32_t max_level;
    StdRng rng;
    uint64_t cache_size;
  };
  BatchStart batch_start() const;
  // Undoes a stoppable batch whose first `inserted` ids are in.
  void roll_back(BatchStart&& start, std::span<const uint64_t> inserted);
  // The parallel algorithm (build/parallel_insert.cpp): the batch with its
  // levels drawn; the round from batch position begin, inserted, and the
  // position after it; where that round ends; its nodes' plans, made in
  // parallel; storing them and linking back, the targets in parallel.
  ParallelRounds parallel_rounds(std::span<const uint64_t> ids, const float* values,
                                 size_t threads) const;
  // A round may be stopped while it is planned, before it changes anything
  // (stop asked from the caller's thread): insert_round then returns nothing.
  std::optional<uint64_t> insert_round(ParallelRounds& batch, uint64_t begin, StopCheck& stop);
  uint64_t round_end(const ParallelRounds& batch, uint64_t begin) const;
  bool plan_round(ParallelRounds& batch, uint64_t begin, uint64_t end, StopCheck& stop) const;
  void link_round(ParallelRounds& batch, uint64_t begin, uint64_t end);
  // The heuristic choice of up to m neighbours, into `selected`, among
  // candidates ordered nearest first to the node being linked; each key is
  // scored_key(distance to that node, slot). Returns how many the heuristic
  // kept before the rejected ones filled the rest.
  size_t select_neighbors(std::span<const Scored> ordered, uint64_t m,
                          std::vector<uint32_t>& selected, InsertScratch& scratch) const;
  // The same, into an empty `selected`, with scratch.rejected already
  // marking the candidates known to be rejected, and no comparison made
  // between two candidates marked in `settled` (none when empty), whose
  // decisions about each other are known.
  size_t select_from(std::span<const Scored> ordered, uint64_t m,
                     std::span<const uint8_t> settled, std::vector<uint32_t>& selected,
                     InsertScratch& scratch) const;
  // Marks in scratch.rejected the candidates of scratch.open (positions in
  // ordered) that the kept slot rejects.
  void reject_from(uint32_t kept, std::span<const Scored> ordered, InsertScratch& scratch) const;
  // Adds s to the list of n at layer, cutting it back to the layer's cap by
  // the rule of params().prune when it overflows. Every path that links
  // nodes goes through here, so that both rules hold for all of them. Writes
  // only n's list at layer and n's entry in diverse_kept_ (which must
  // already have room for n), so threads may link different lists at once.
  void add_reverse_link(uint32_t n, int32_t layer, uint32_t s, InsertScratch& scratch);
  // The diverse rule for the list of n at layer, whose cap is cap, over the
  // candidates in scratch (build/prune.cpp).
  void reselect_diverse(uint32_t n, int32_t layer, uint64_t cap, InsertScratch& scratch);
  // The same for a list the rule cut before, whose first k entries the
  // heuristic kept; *kept receives the new count. False when the whole rule
  // must run instead.
  bool reselect_known(uint64_t cap, uint64_t k, uint64_t* kept, InsertScratch& scratch) const;
  // What reselect_known leaves to the whole rule, from what it scored;
  // returns the new count.
  uint64_t reselect_behind(uint64_t cap, uint64_t k, InsertScratch& scratch) const;
  // Records in diverse_kept_ that n's layer-0 list leads with `kept` kept entries.
  void remember_kept(uint32_t n, uint64_t kept);

  GraphParams params_;
  MetricKernels kernels_;
  NormedCosineKernels normed_cosine_;
  NormFn norm_of_;
  ByteRowKernels byte_kernels_;
  ByteRowCosineKernels byte_cosine_;
  MappedVectors mapped_;
  ChunkedVectors vectors_;  // the vectors of the slots after the mapped ones
  ByteRows byte_rows_;
  CodedRows codes_;
  SmallPageVector<float> norms_;  // per slot, under cosine only
  SmallPageVector<uint64_t> ext_ids_;
  SmallPageVector<uint8_t> levels_;
  SmallPageVector<uint8_t> tombstones_;
  Adjacency adjacency_;
  IdMap id_map_;
  StdRng rng_;
  std::optional<uint32_t> entry_point_;
  int32_t max_level_ = -1;
  std::optional<GraphRngSection> rng_section_;

  // Per slot, for layer-0 lists the diverse rule has cut: 0 when unknown,
  // else 1 + how many of the list's leading entries the heuristic kept (the
  // rest filled it from the rejected ones). A cache of what the rule would
  // recompute: an unknown entry costs time, never a different list.
  SmallPageVector<uint32_t> diverse_kept_;
  // The undo log of the stoppable batch running, if any.
  UndoLog* undo_ = nullptr;
};

}  // namespace zudarav
