// Exact in-memory index: every search measures the query against every
// stored vector.
//
// With quantize = Int8 the index also keeps each row's 8-bit code (a quarter
// of its floats' bytes, stored_codes.h), which every write keeps up to date
// and every search uses to rule rows out before scoring the rest: the
// answers are those of scoring every row, bit for bit.
//
// Thread safety: one reader/writer lock guards ids_, vectors_, norms_, codes_
// and slots_.
// The searches, get, contains and len hold it shared (a batch search for the
// whole batch, so every query sees the same state); add, add_batch and
// remove hold it exclusively. Argument checks run before the lock is taken, and
// every check that can fail runs before the first change, so a rejected call
// leaves the index as it was. Writes make room for everything they store
// before they change anything, so running out of memory (std::bad_alloc)
// leaves the index as it was too. dim and metric never change and need no
// lock.
//
// Files: an index saves as a disk index file of its rows in slot order, the
// bytes a DiskIndexBuilder fed the same rows would write, and loads from one
// with every check DiskIndex::open makes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "../batch/batch_search.h"
#include "../batch/exact_batch.h"
#include "../base/bulk_vector.h"
#include "../base/error.h"
#include "../distance/metric.h"
#include "../base/id_map.h"
#include "../base/progress.h"
#include "../base/rw_lock.h"
#include "../search/search_result.h"
#include "../base/stop_check.h"
#include "../codes/quantize.h"
#include "../codes/stored_codes.h"

namespace zudarav {

class FlatIndex {
 public:
  static Result<FlatIndex> create(uint64_t dim, Metric metric,
                                  Quantize quantize = Quantize::None);

  FlatIndex(FlatIndex&& other) noexcept;
  FlatIndex& operator=(FlatIndex&&) = delete;

  uint64_t dim() const { return dim_; }
  Metric metric() const { return metric_; }
  Quantize quantize() const { return quantize_; }

  Status add(uint64_t id, std::span<const float> vector);
  // All or nothing: ids[i] gets floats [i*dim, (i+1)*dim). Takes the
  // caller's buffer, so the first batch of an empty index is not copied.
  // With progress, the ids registered are reported to it (see ProgressSink)
  // under the write lock; when it asks to stop, the call changes nothing and
  // returns stopped("add_batch").
  Status add_batch(std::span<const uint64_t> ids, BulkVector<float> vectors,
                   ProgressSink* progress = nullptr);
  Result<std::vector<float>> get(uint64_t id) const;
  bool contains(uint64_t id) const;
  // Moves the last slot into the hole left by id.
  Status remove(uint64_t id);
  size_t len() const;
  Result<std::vector<SearchResult>> search(std::span<const float> query, uint64_t k) const;
  // As search, over only the vectors whose ids the filter lets through (ids
  // not stored, and repeats, are ignored).
  Result<std::vector<SearchResult>> search_filtered(std::span<const float> query, uint64_t k,
                                                    const IdFilter& filter) const;
  // n queries stored back to back, each answered into its row of out (k =
  // out.k) exactly as search, or search_filtered with filter_of(options, q),
  // would.
  Status search_batch(std::span<const float> queries, size_t n, const BatchOptions& options,
                      const BatchOutput& out) const;
  // The ids in slot order.
  std::vector<uint64_t> ids() const;

  // Writes the file atomically, holding the lock shared throughout.
  Status save(const std::filesystem::path& path) const;
  // Places the file's bytes at the start of out when they fit (see
  // FittingSink), and returns how many bytes the file has.
  uint64_t write_into(std::span<std::byte> out) const;
  // Reads the file at path: the I/O errors of DiskIndex::open, then its
  // checks, and a file of dimension 0 is corrupt. A map that fails for want
  // of memory throws std::bad_alloc. When stop (may be null) asks, the load
  // ends with stopped("read"). The loaded index keeps the codes `quantize`
  // asks for, made as the rows are checked.
  static Result<FlatIndex> load(const std::filesystem::path& path, StopCheck* stop = nullptr,
                                Quantize quantize = Quantize::None);
  // As load, from the file's whole contents, which may lie at any address.
  static Result<FlatIndex> from_bytes(std::span<const std::byte> file, StopCheck* stop = nullptr,
                                      Quantize quantize = Quantize::None);

 private:
  FlatIndex(uint64_t dim, Metric metric, Quantize quantize);

  // Cosine scans read each slot's norm, computed once on insertion.
  bool keeps_norms() const { return metric_ == Metric::Cosine; }
  // Room for n more rows, so that storing them cannot fail: in the id map and
  // the id list and the codes, and with `floats` in the float lists too
  // (without it the caller brings buffers the index takes over).
  void reserve_rows(uint64_t n, bool floats);
  // The stored rows, and an allow-list as slots, for scans under the lock.
  ExactRows exact_rows() const;
  SlotFilter slot_filter(const IdFilter& filter) const;

  const uint64_t dim_;
  const Metric metric_;
  const Quantize quantize_;
  mutable RwLock mutex_;
  std::vector<uint64_t> ids_;   // slot -> id
  BulkVector<float> vectors_;   // slot s at [s*dim, (s+1)*dim)
  BulkVector<float> norms_;     // Cosine only: slot -> norm (cosine_norms)
  IdMap slots_;                 // id -> slot
  std::optional<StoredCodes> codes_;  // when quantize asks for them and dim allows
};

}  // namespace zudarav
