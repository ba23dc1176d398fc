// Approximate nearest-neighbour index: an HNSW graph over caller-keyed vectors.
//
// Thread safety: one reader/writer lock (RwLock: a waiting writer goes ahead
// of new readers) guards the graph (vectors, ids, levels, neighbour lists,
// tombstones, id map, generator). Searches (a batch search for the whole
// batch, so every query sees the same state) and the read accessors hold it
// shared; add, add_batch, remove, upsert and compact hold it exclusively for
// their whole run, so a batch or an upsert appears atomically (a batch or a
// compaction given a ProgressSink reports to it under that hold, and one
// stopped through it is undone whole). save holds it
// shared from creating the temporary file to the rename and the directory
// sync, so for as long as writing and syncing the whole file takes: searches
// go on meanwhile, a write waits for the save to end, and searches arriving
// while that write waits queue behind it.
// Argument checks run before the lock is taken and every other check before
// the first change, so a rejected call leaves the index as it was; writes make
// room for all they store first, so running out of memory (std::bad_alloc)
// leaves it as it was too. The fixed parameters never change; ef_search is a
// relaxed atomic outside the lock.
//
// Determinism: two indexes built with the same parameters and fed the same
// operations in the same order hold identical graphs.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "../batch/batch_search.h"
#include "../base/byte_sink.h"
#include "../base/error.h"
#include "../distance/metric.h"
#include "../search/search_result.h"
#include "../base/progress.h"
#include "../base/rw_lock.h"
#include "../base/stop_check.h"
#include "graph/graph.h"
#include "file/record.h"

namespace zudarav {

class ApproxIndex;

// Validates the six build parameters (in a fixed order, first failure
// reported) and creates an empty index that prunes overflowing lists by
// `prune` and searches on the codes `quantize` names, which need no check.
struct ApproxIndexBuilder {
  uint64_t dim;
  uint64_t capacity;
  uint64_t m;
  uint64_t ef_construction;
  uint64_t seed;
  Metric metric;
  Prune prune = Prune::Nearest;
  Quantize quantize = Quantize::None;

  Result<ApproxIndex> build() const;
};

class ApproxIndex {
 public:
  static constexpr uint64_t kDefaultEfSearch = 50;

  ApproxIndex(ApproxIndex&& other) noexcept;
  ApproxIndex& operator=(ApproxIndex&&) = delete;

  const GraphParams& params() const { return params_; }
  uint64_t dim() const { return params_.dim; }
  Metric metric() const { return params_.metric; }
  uint64_t capacity() const { return params_.capacity; }
  uint64_t m() const { return params_.m; }
  uint64_t ef_construction() const { return params_.ef_construction; }
  uint64_t seed() const { return params_.seed; }
  Prune prune() const { return params_.prune; }
  Quantize quantize() const { return params_.quantize; }
  uint64_t get_ef_search() const { return ef_search_.load(std::memory_order_relaxed); }
  void set_ef_search(uint64_t ef) { ef_search_.store(ef, std::memory_order_relaxed); }

  // Live vectors.
  size_t len() const;
  // Removed slots still occupying storage until compaction.
  uint64_t tombstones() const;
  // Whether searches read byte copies of the vectors (Graph::rows_in_bytes):
  // only their speed and memory depend on it.
  bool rows_in_bytes() const;
  // Whether the vectors loaded are read from the file, mapped (load with
  // settings.mmap); compact() reads them all into memory.
  bool mmap() const;
  bool contains(uint64_t id) const;
  Result<std::vector<float>> get_vector(uint64_t id) const;
  // The live ids in slot order.
  std::vector<uint64_t> ids() const;

  Status add(uint64_t id, std::span<const float> vector);
  // All or nothing: ids[i] gets floats [i*dim, (i+1)*dim). The index keeps
  // the vectors' buffer as its storage where it can, rather than copy it.
  // With progress, the insertions done are reported to it (see ProgressSink)
  // while the write lock is held; when it asks to stop, the batch is undone,
  // generator included, and the call returns stopped("add_batch").
  // With threads (at least 1), the batch is inserted by the parallel
  // algorithm (Graph::insert_batch): a graph that depends on the index and
  // the batch only, the same for every thread count.
  Status add_batch(std::span<const uint64_t> ids, BulkVector<float> vectors,
                   ProgressSink* progress = nullptr, std::optional<size_t> threads = std::nullopt);

  // The k nearest live vectors, nearest first, from a layer-0 beam of width
  // max(k, ef_search).
  Result<std::vector<SearchResult>> search(std::span<const float> query, uint64_t k) const;
  // As search, with the beam width override in place of ef_search when given.
  Result<std::vector<SearchResult>> search_with(std::span<const float> query, uint64_t k,
                                                std::optional<uint64_t> ef_search) const;
  // As search_with, returning only the live ids the filter lets through (ids
  // not live, and repeats, are ignored); see Graph::search_filtered.
  Result<std::vector<SearchResult>> search_filtered(std::span<const float> query, uint64_t k,
                                                    std::optional<uint64_t> ef_search,
                                                    const IdFilter& filter) const;
  // n queries stored back to back, each answered into its row of out (k =
  // out.k) exactly as search_with (or search_filtered with filter_of(options, q))
  // with options.ef_search would. ef_search is read once for the batch.
  Status search_batch(std::span<const float> queries, size_t n, const BatchOptions& options,
                      const BatchOutput& out) const;

  // Tombstones the node: it keeps its slot and links but is never returned.
  Status remove(uint64_t id);
  // Tombstones any live slot of id and inserts the vector as a new slot,
  // under one exclusive hold.
  Status upsert(uint64_t id, std::span<const float> vector);
  // Rebuilds the graph from the live slots in slot order with a re-seeded
  // generator: the result equals a fresh index fed the same live pairs.
  void compact();
  // As compact, reporting the live slots inserted so far to progress. When
  // progress asks to stop, the rebuilt graph is dropped and the call returns
  // stopped("compact"). With threads, the live pairs are inserted as one
  // batch by the parallel algorithm, as add_batch with threads inserts them.
  Status compact(ProgressSink& progress, std::optional<size_t> threads = std::nullopt);

  GraphSnapshot snapshot() const;

  // Writes the graph file atomically, holding the lock shared throughout, so
  // searches go on while mutations wait. The same state gives the same bytes.
  Status save(const std::filesystem::path& path) const;
  // The bytes save would write, handed to sink under the shared lock.
  Status write_graph(const ByteSink& sink) const;
  // Places those bytes at the start of out when they fit (see FittingSink),
  // and returns how many bytes the file has.
  uint64_t write_into(std::span<std::byte> out) const;
  // Reads a graph file or an older record, checks it completely and builds
  // the index it describes, with the level generator where the saved one
  // stood. Later insertions prune overflowing lists by settings.prune and
  // searches walk the codes settings.quantize names, which no file records.
  // With settings.mmap a graph file's vectors stay in the file, mapped
  // read-only (persistence::map_file); writing into that file while the
  // index lives is the caller's fault, as it is for a DiskIndex. Waits on a file that is not a regular one end when stop
  // (which may be null) asks. A file too large for memory throws
  // std::bad_alloc. progress (may be null) is told the bytes read, as
  // persistence::read_file tells it, and may stop the load.
  static Result<ApproxIndex> load(const std::filesystem::path& path,
                                  MemorySettings settings = {}, StopCheck* stop = nullptr,
                                  ProgressSink* progress = nullptr);
  // As load, from the file's whole contents; stop (may be null) is asked
  // as a graph file's bytes are read.
  static Result<ApproxIndex> load_bytes(std::span<const uint8_t> file,
                                        MemorySettings settings = {},
                                        StopCheck* stop = nullptr);

 private:
  friend struct ApproxIndexBuilder;
  explicit ApproxIndex(const GraphParams& params);
  ApproxIndex(const GraphParams& params, uint64_t ef_search, Graph graph);
  // Checks a decoded file as a graph and builds the index it describes;
  // stop (may be null) is asked while the checks run.
  static Result<ApproxIndex> from_decoded(persistence::DecodedFile&& decoded,
                                          MemorySettings settings, StopCheck* stop);

  // compact, reporting to progress when it is not null.
  Status rebuild(ProgressSink* progress, std::optional<size_t> threads);
  // Refuses the first id of a batch that is live or repeats an earlier one.
  Status check_new_ids(std::span<const uint64_t> ids);
  // Refuses new_slots more slots when they would take count past kMaxGraphSlots.
  Status check_room(uint64_t new_slots) const;
  // An allow-list as the graph's live slots, under the lock.
  SlotFilter slot_filter(const IdFilter& filter) const;
  // The beam width of a search for k with the override, under the lock.
  uint64_t beam_width(uint64_t k, std::optional<uint64_t> ef_search) const {
    return std::max(k, ef_search.value_or(get_ef_search()));
  }

  const GraphParams params_;
  std::atomic<uint64_t> ef_search_{kDefaultEfSearch};
  mutable RwLock mutex_;
  Graph graph_;
};

}  // namespace zudarav
