/*
 * Runs the approximate index's operations on its Graph under the index's reader/writer lock. build
 * checks the parameters and constructs an empty graph. Readers and searches take the lock shared.
 * add and add_batch take it exclusively, and they check ids and room before the first change, so a
 * refused call changes nothing. Searches widen the beam to at least k and either walk the graph
 * plainly or through a SlotFilter that maps the caller's ids to live slots. A batch search splits
 * its queries into chunks of 16 for the threads to take.
 */
#include "approx_index.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "../search/vector_checks.h"

namespace zudarav {

namespace {

// Per-slot storage is reserved up to this many slots at build; beyond it,
// storage grows as vectors arrive.
constexpr uint64_t kMaxReservedSlots = uint64_t{1} << 20;
// Queries per chunk of a batch search: small, since queries differ in cost
// and idle threads take the chunks left.
constexpr size_t kQueryChunk = 16;

}  // namespace

// Checks run in this order: dimension, capacity zero, M too small, M too large, capacity * dim
// overflow, capacity above kMaxGraphSlots; the first failure is returned. ef_construction is
// raised to at least M, so M = 16 with ef_construction = 10 builds with 16.
Result<ApproxIndex> ApproxIndexBuilder::build() const {
  if (Status checked = check_dimension(dim); !checked) return checked.error();
  uint64_t product;
  if (capacity == 0) return LumraError::invalid_parameter("capacity must be > 0");
  if (m < kMinM) return LumraError::invalid_parameter("M must be >= 2");
  if (m > kMaxM) return LumraError::invalid_parameter("M * 2 overflows usize");
  if (__builtin_mul_overflow(capacity, dim, &product)) {
    return LumraError::invalid_parameter("capacity * dim overflows usize");
  }
  if (capacity > kMaxGraphSlots) {
    return LumraError::invalid_parameter("capacity exceeds the maximum this engine accepts");
  }
  const GraphParams params{
      .dim = dim,
      .capacity = capacity,
      .m = m,
      .ef_construction = std::max(m, ef_construction),
      .seed = seed,
      .metric = metric,
      .prune = prune,
      .quantize = quantize,
  };
  return ApproxIndex(params);
}

// Storage for min(capacity, 2^20) slots is reserved up front. With capacity 5,000,000, 1,048,576
// slots are reserved and the rest grow as vectors arrive; with capacity 1,000, all 1,000 are
// reserved.
ApproxIndex::ApproxIndex(const GraphParams& params)
    : params_(params),
      graph_(params, std::min(params.capacity, kMaxReservedSlots), params.capacity) {}

ApproxIndex::ApproxIndex(const GraphParams& params, uint64_t ef_search, Graph graph)
    : params_(params), ef_search_(ef_search), graph_(std::move(graph)) {}

// ef_search is read through its atomic load because a std::atomic can't be copied. The moved-to
// index gets a fresh lock instead of the other's.
ApproxIndex::ApproxIndex(ApproxIndex&& other) noexcept
    : params_(other.params_),
      ef_search_(other.get_ef_search()),
      graph_(std::move(other.graph_)) {}

size_t ApproxIndex::len() const {
  std::shared_lock lock(mutex_);
  return graph_.live_count();
}

uint64_t ApproxIndex::tombstones() const {
  std::shared_lock lock(mutex_);
  // Every slot ever filled counts, so 10 slots with 3 removed gives 3.
  return graph_.count() - graph_.live_count();
}

bool ApproxIndex::rows_in_bytes() const {
  std::shared_lock lock(mutex_);
  return graph_.rows_in_bytes();
}

bool ApproxIndex::mmap() const {
  std::shared_lock lock(mutex_);
  return graph_.maps_vectors();
}

bool ApproxIndex::contains(uint64_t id) const {
  std::shared_lock lock(mutex_);
  return graph_.find(id) != IdMap::kAbsent;
}

std::vector<uint64_t> ApproxIndex::ids() const {
  std::shared_lock lock(mutex_);
  std::vector<uint64_t> live;
  live.reserve(graph_.live_count());
  // Walks slots in order and skips tombstoned ones; the reserve matches the live count exactly.
  for (uint32_t slot = 0; slot < graph_.count(); ++slot) {
    if (!graph_.tombstoned(slot)) live.push_back(graph_.ext_id(slot));
  }
  return live;
}

Result<std::vector<float>> ApproxIndex::get_vector(uint64_t id) const {
  std::shared_lock lock(mutex_);
  const uint64_t slot = graph_.find(id);
  if (slot == IdMap::kAbsent) return LumraError::vector_not_found(id);
  // The slot is narrowed only after the kAbsent check. The floats are copied out under the lock,
  // so the result stays valid after later writes.
  const float* v = graph_.vector(static_cast<uint32_t>(slot));
  return std::vector<float>(v, v + params_.dim);
}

Status ApproxIndex::check_room(uint64_t new_slots) const {
  // Compares against the room left instead of adding, so a huge new_slots can't wrap around. With
  // a count of 99,999,999, one more slot passes and two are refused.
  if (new_slots > kMaxGraphSlots - graph_.count()) {
    static_assert(kMaxGraphSlots == 100'000'000, "the message below spells the limit");
    return LumraError::invalid_parameter(
        "stored slots exceed the 100 million persistence limit; compact deleted slots first");
  }
  return {};
}

Status ApproxIndex::check_new_ids(std::span<const uint64_t> ids) {
  // first_repeat gives the index of the first id that is live or repeats an earlier one, or
  // ids.size() when there is none.
  const size_t repeat = graph_.first_repeat(ids);
  if (repeat < ids.size()) return LumraError::duplicate_id(ids[repeat]);
  return {};
}

Status ApproxIndex::add(uint64_t id, std::span<const float> vector) {
  // The vector is checked before locking, so bad input is refused without waiting on writers or
  // readers.
  if (Status checked = check_vector(vector, params_.dim, "vector"); !checked) return checked;
  std::unique_lock lock(mutex_);
  if (graph_.find(id) != IdMap::kAbsent) return LumraError::duplicate_id(id);
  if (Status room = check_room(1); !room) return room;
  graph_.insert(id, vector.data());
  return {};
}

Status ApproxIndex::add_batch(std::span<const uint64_t> ids, BulkVector<float> vectors,
                              ProgressSink* progress, std::optional<size_t> threads) {
  const uint64_t n = ids.size();
  if (Status checked = check_batch(n, vectors, params_.dim); !checked) return checked;

  std::unique_lock lock(mutex_);
  if (Status unique = check_new_ids(ids); !unique) return unique;
  if (Status room = check_room(n); !room) return room;
  // Without a sink or a thread count, the plain insertion runs. A false return from the ticked
  // form means the sink asked to stop.
  if (progress == nullptr && !threads) {
    graph_.insert_batch(ids, std::move(vectors));
    return {};
  }
  ProgressTicker ticker(progress, n);
  if (!graph_.insert_batch(ids, std::move(vectors), ticker, threads)) return stopped("add_batch");
  return {};
}

Result<std::vector<SearchResult>> ApproxIndex::search(std::span<const float> query,
                                                      uint64_t k) const {
  return search_with(query, k, std::nullopt);
}

Result<std::vector<SearchResult>> ApproxIndex::search_with(
    std::span<const float> query, uint64_t k, std::optional<uint64_t> ef_search) const {
  if (Status checked = check_query(query, params_.dim, k); !checked) return checked.error();
  std::shared_lock lock(mutex_);
  // An empty graph answers with no results and is never walked.
  if (graph_.count() == 0) return std::vector<SearchResult>{};
  // With k = 100 and ef_search 50 the beam is 100; with k = 10 it is 50.
  const uint64_t ef = beam_width(k, ef_search);
  return graph_.search(query.data(), k, ef);
}

SlotFilter ApproxIndex::slot_filter(const IdFilter& filter) const {
  // The lambdas capture graph_ by reference, so the filter is valid only while the caller holds
  // the lock.
  return SlotFilter(filter, graph_.count(), [&](uint64_t id) { return graph_.find(id); },
                    [&](size_t slot) { return !graph_.tombstoned(static_cast<uint32_t>(slot)); });
}

Result<std::vector<SearchResult>> ApproxIndex::search_filtered(
    std::span<const float> query, uint64_t k, std::optional<uint64_t> ef_search,
    const IdFilter& filter) const {
  if (Status checked = check_query(query, params_.dim, k); !checked) return checked.error();
  std::shared_lock lock(mutex_);
  if (graph_.count() == 0) return std::vector<SearchResult>{};
  return graph_.search_filtered(query.data(), k, beam_width(k, ef_search), slot_filter(filter));
}

Status ApproxIndex::search_batch(std::span<const float> queries, size_t n,
                                 const BatchOptions& options, const BatchOutput& out) const {
  if (Status checked = check_queries(queries, n, params_.dim, out.k); !checked) return checked;
  std::shared_lock lock(mutex_);
  // ef_search is read once, so every query in the batch uses the same width.
  const uint64_t ef = beam_width(out.k, options.ef_search);
  // One filter for the batch, or one per query, made as its query is reached.
  std::optional<SlotFilter> filter;
  if (!options.per_query) {
    // A shared filter is built only when the options' single filter actually restricts ids;
    // otherwise queries take the unfiltered search.
    if (const IdFilter ids = filter_of(options, 0); ids.filters()) filter.emplace(slot_filter(ids));
  }
  return for_query_chunks(n, kQueryChunk, options.threads, options.stop,
                          [&](size_t begin, size_t end, BatchStop& stop) {
    // Each chunk checks for a stop between queries, not within one.
    for (size_t q = begin; q < end && !stop.requested(); ++q) {
      const float* query = queries.data() + q * params_.dim;
      if (graph_.count() == 0) {
        out.write_row(q, {});
      } else if (options.per_query) {
        out.write_row(q, graph_.search_filtered(query, out.k, ef, slot_filter(filter_of(options, q))));
      } else if (filter) {
        out.write_row(q, graph_.search_filtered(query, out.k, ef, *filter));
      } else {
        out.write_row(q, graph_.search(query, out.k, ef));
      }
    }
  });
}

GraphSnapshot ApproxIndex::snapshot() const {
  std::shared_lock lock(mutex_);
  return graph_.snapshot();
}

}  // namespace zudarav
