#include "layer_search.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <new>
#include <type_traits>

#include "byte_rows.h"
#include "float_ord.h"
#include "visited_buffer.h"

namespace zudarav {

namespace {

// Everything a layer search needs besides the graph, kept per thread so that
// searches allocate nothing once the buffers have grown.
struct LayerScratch {
  VisitedBuffer visited;
  std::vector<uint64_t> candidates;  // min-heap of scored keys
  std::vector<Scored> results;       // max-heap by key
  std::vector<uint32_t> fresh;       // neighbours to score, in list order
  std::vector<float> distances;      // their distances
  std::vector<uint8_t> query_bytes;  // whole_byte_query's
  WalkQuery walk_query;              // coded_query's
};

// Not inlined: in a shared library each use of a thread_local's address may
// be recomputed through __tls_get_addr, and inlined into the search loop
// that happened at every step. Returned from a call, the address is just a
// pointer the loop keeps.
[[gnu::noinline]] LayerScratch& thread_scratch() {
  thread_local LayerScratch scratch;
  return scratch;
}

struct ByKey {
  bool operator()(const Scored& a, const Scored& b) const { return a.key < b.key; }
};

// Each buffer is checked on its own: when memory runs out between the two,
// the next call still grows the second.
void grow(LayerScratch& scratch, size_t n) {
  if (scratch.fresh.size() < n) scratch.fresh.resize(n);
  if (scratch.distances.size() < n) scratch.distances.resize(n);
}

// How much of an upcoming row is requested. The hardware prefetcher follows
// a row once it is being read; requesting every line of a long row (49 for
// 784 floats) left the search waiting on the requests themselves. With this
// cap, searches of Fashion-MNIST at ef 10 ran about 6% faster and its graph
// built 7% sooner; rows of 128 floats are still requested whole.
constexpr size_t kPrefetchRowBytes = 512;

// The rows a walk reads and the kernels that read them: the vectors as
// floats, their byte copies while the graph keeps them
// (Graph::rows_in_bytes), or their walk codes for a coded query. Chosen
// once per call, so that the loops over rows test nothing per row.
template <class Row>
struct RowsOf;

// Rows of walk codes (coded_rows.h), read as bytes.
struct CodedRow {};

template <>
struct RowsOf<float> {
  static const float* row(const Graph& graph, uint32_t slot) { return graph.vector(slot); }
  static size_t bytes(const Graph& graph) { return graph.params().dim * sizeof(float); }
  static const MetricKernels& kernels(const Graph& graph) { return graph.kernels(); }
  static const NormedCosineKernels& cosine(const Graph& graph) { return graph.normed_cosine(); }
};

template <>
struct RowsOf<uint8_t> {
  static const uint8_t* row(const Graph& graph, uint32_t slot) { return graph.byte_row(slot); }
  static size_t bytes(const Graph& graph) { return graph.params().dim; }
  static const ByteRowKernels& kernels(const Graph& graph) { return graph.byte_kernels(); }
  static const ByteRowCosineKernels& cosine(const Graph& graph) { return graph.byte_cosine(); }
};

template <>
struct RowsOf<CodedRow> {
  static const uint8_t* row(const Graph& graph, uint32_t slot) { return graph.code_row(slot); }
  static size_t bytes(const Graph& graph) { return graph.walk_coder().row_bytes(); }
};

// Calls fn.template operator()<Row>() with the rows a walk for query reads.
template <class Fn>
decltype(auto) with_rows(const Graph& graph, const Query& query, Fn&& fn) {
  if (query.code != nullptr) return fn.template operator()<CodedRow>();
  if (graph.rows_in_bytes()) return fn.template operator()<uint8_t>();
  return fn.template operator()<float>();
}

// Requests the lines after a row's first (requested when the row was found
// unvisited), up to kPrefetchRowBytes. It takes the row, not the graph and
// slot: written that way, GCC 12 left the requests out of every walk, and
// cosine searches ran 6% slower.
void prefetch_rest(const void* row, size_t row_bytes) {
  const char* bytes = static_cast<const char*>(row);
  const size_t end = std::min(row_bytes, kPrefetchRowBytes);
  for (size_t offset = 64; offset < end; offset += 64) __builtin_prefetch(bytes + offset);
}

// Requests every cache line of a list's block: lines from its start on,
// then the line of its last byte. Like prefetch_rest, it takes the block,
// not the graph and slot, or GCC 12 drops the requests.
void prefetch_block(std::span<const std::byte> block) {
  for (size_t offset = 0; offset < block.size(); offset += 64) {
    __builtin_prefetch(block.data() + offset);
  }
  __builtin_prefetch(&block.back());
}

// Whether query and rows are both whole bytes, which the L2 and DOT kernels
// then sum exactly as integers (ByteRowKernels::pair_one); cosine keeps its
// float query.
bool whole_byte_pairs(const Graph& graph, const Query& query) {
  return query.bytes != nullptr && !graph.keeps_norms();
}

// The distance from query to one slot's vector, as floats or their byte copies.
template <class Row>
float float_distance(const Graph& graph, const Query& query, uint32_t slot) {
  const Row* row = RowsOf<Row>::row(graph, slot);
  const size_t dim = graph.params().dim;
  if (graph.keeps_norms()) {
    return RowsOf<Row>::cosine(graph).one(query.vector, query.norm, row, graph.norm(slot), dim);
  }
  if constexpr (std::is_same_v<Row, uint8_t>) {
    if (whole_byte_pairs(graph, query)) {
      const float d = graph.byte_kernels().pair_one(query.bytes, row, dim);
      if (!std::isnan(d)) return d;  // else a sum too large for floats to hold exactly
    }
  }
  return RowsOf<Row>::kernels(graph).one(query.vector, row, dim);
}

// score_four over floats or their byte copies.
template <class Row>
void float_score_four(const Graph& graph, const Query& query, const uint32_t slots[4],
                      float bound, float* out) {
  using Rows = RowsOf<Row>;
  const Row* rows[4] = {Rows::row(graph, slots[0]), Rows::row(graph, slots[1]),
                        Rows::row(graph, slots[2]), Rows::row(graph, slots[3])};
  const size_t dim = graph.params().dim;
  if (graph.keeps_norms()) {
    const float norms[4] = {graph.norm(slots[0]), graph.norm(slots[1]), graph.norm(slots[2]),
                            graph.norm(slots[3])};
    Rows::cosine(graph).four(query.vector, query.norm, rows, norms, dim, out);
    return;
  }
  if constexpr (std::is_same_v<Row, uint8_t>) {
    if (whole_byte_pairs(graph, query)) {
      graph.byte_kernels().pair_four(query.bytes, rows, dim, out);
      for (size_t r = 0; r < 4; ++r) {
        if (std::isnan(out[r])) out[r] = graph.byte_kernels().one(query.vector, rows[r], dim);
      }
      return;
    }
  }
  Rows::kernels(graph).four_bounded(query.vector, rows, dim, bound, out);
}

// The distance from query to one slot's vector.
template <class Row>
float distance(const Graph& graph, const Query& query, uint32_t slot) {
  if constexpr (std::is_same_v<Row, CodedRow>) {
    return graph.walk_coder().distance(*query.code, graph.code_row(slot));
  } else {
    return float_distance<Row>(graph, query, slot);
  }
}

// The distances from query to four slots' vectors at once. Four independent
// chains keep the arithmetic units busy where one distance is a single
// dependent chain of additions. A distance at or above `bound` may come back
// as any value from bound up to it (MetricKernels::four_bounded).
template <class Row>
void score_four(const Graph& graph, const Query& query, const uint32_t slots[4], float bound,
                float* out) {
  if constexpr (std::is_same_v<Row, CodedRow>) {
    const uint8_t* const rows[4] = {graph.code_row(slots[0]), graph.code_row(slots[1]),
                                    graph.code_row(slots[2]), graph.code_row(slots[3])};
    graph.walk_coder().distance_four(*query.code, rows, out);
  } else {
    float_score_four<Row>(graph, query, slots, bound, out);
  }
}

}  // namespace

Query whole_byte_query(const Graph& graph, const Query& query) {
  const size_t dim = graph.params().dim;
  if (!graph.rows_in_bytes() || graph.keeps_norms() || !ByteRows::fits(query.vector, dim)) {
    return query;
  }
  std::vector<uint8_t>& bytes = thread_scratch().query_bytes;
  try {
    if (bytes.size() < dim) bytes.resize(dim);
  } catch (const std::bad_alloc&) {
    return query;
  }
  std::copy_n(query.vector, dim, bytes.begin());
  return {query.vector, query.norm, bytes.data()};
}

Query coded_query(const Graph& graph, const Query& query) {
  if (!graph.walks_codes()) return query;
  WalkQuery& code = thread_scratch().walk_query;
  graph.walk_coder().code_query(query.vector, code);
  Query coded = query;
  coded.code = &code;
  return coded;
}

void reserve_layer_search(uint64_t slots, uint64_t ef, uint64_t degree) {
  LayerScratch& scratch = thread_scratch();
  scratch.visited.reserve(slots);
  // Every slot enters the candidate heap at most once per search.
  scratch.candidates.reserve(slots);
  // The results hold at most ef, one more before the farthest is dropped.
  scratch.results.reserve(ef + 1);
  grow(scratch, degree);
}

namespace {

// score() for a caller that discards every distance at or above `bound`
// (score_four); +inf keeps every distance exact.
template <class Row>
void score_within(const Graph& graph, const Query& query, const uint32_t* slots, size_t n,
                  RowSource source, float bound, float* out) {
  const size_t row_bytes = RowsOf<Row>::bytes(graph);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    // The next group's rows load while this group is scored (their first
    // lines were requested when they were found unvisited). Rows in cache
    // skip it: requesting a 784-float row's lines costs about a third of
    // scoring it.
    if (source == RowSource::Memory) {
      for (size_t j = i + 4; j < std::min(n, i + 8); ++j) {
        prefetch_rest(RowsOf<Row>::row(graph, slots[j]), row_bytes);
      }
    }
    score_four<Row>(graph, query, slots + i, bound, out + i);
  }
  // A tail of two or three still goes through the four-row kernel, its last
  // slot repeated: cheaper than as many single dependent chains.
  if (n - i >= 2) {
    const uint32_t tail_slots[4] = {slots[i], slots[i + 1], slots[n - 1], slots[n - 1]};
    float tail[4];
    score_four<Row>(graph, query, tail_slots, bound, tail);
    for (size_t j = 0; i + j < n; ++j) out[i + j] = tail[j];
  } else if (i < n) {
    out[i] = distance<Row>(graph, query, slots[i]);
  }
}

}  // namespace

void score(const Graph& graph, const Query& query, const uint32_t* slots, size_t n,
           RowSource source, float* out) {
  with_rows(graph, query, [&]<class Row>() {
    score_within<Row>(graph, query, slots, n, source, __builtin_inff(), out);
  });
}

namespace {

template <class Row>
uint32_t descend(const Graph& graph, const Query& query, uint32_t entry, int32_t top,
                 int32_t bottom) {
  LayerScratch& scratch = thread_scratch();
  uint32_t cur = entry;
  float cur_distance = distance<Row>(graph, query, cur);
  uint32_t cur_key = float_ord_key(cur_distance);
  for (int32_t layer = top; layer >= bottom; --layer) {
    for (bool moved = true; moved;) {
      moved = false;
      if (graph.level(cur) < layer) break;
      // One pass scans the list of the node current when the pass began.
      // Only a neighbour nearer than that node can be moved to, so the
      // others' distances need not be exact (score_four).
      const std::span<const uint32_t> list = graph.neighbors(cur, layer);
      grow(scratch, list.size());
      score_within<Row>(graph, query, list.data(), list.size(), RowSource::Memory, cur_distance,
                        scratch.distances.data());
      for (size_t i = 0; i < list.size(); ++i) {
        const uint32_t key = float_ord_key(scratch.distances[i]);
        if (key < cur_key) {
          cur_key = key;
          cur_distance = scratch.distances[i];
          cur = list[i];
          moved = true;
        }
      }
    }
  }
  return cur;
}

}  // namespace

uint32_t greedy_descent(const Graph& graph, const Query& query, uint32_t entry, int32_t top,
                        int32_t bottom) {
  if (top < bottom) return entry;
  return with_rows(graph, query,
                   [&]<class Row>() { return descend<Row>(graph, query, entry, top, bottom); });
}

namespace {

// Which nodes a walk passes through without returning them, and how many
// nodes it may score before it gives up: one type per kind, so each walk
// tests only what it must.
struct NoneSkipped {
  bool operator()(uint32_t) const { return false; }
  uint64_t budget() const { return UINT64_MAX; }
};
struct FlaggedSkipped {
  const uint8_t* flags;
  bool operator()(uint32_t slot) const { return flags[slot] != 0; }
  uint64_t budget() const { return UINT64_MAX; }
};
struct UnsetSkipped {
  const uint64_t* bits;
  uint64_t most_scored;
  bool operator()(uint32_t slot) const { return ((bits[slot / 64] >> (slot % 64)) & 1) == 0; }
  uint64_t budget() const { return most_scored; }
};

// Returns false, out empty, when the walk would score more than the budget.
template <class Row, class Skipped>
bool walk_layer(const Graph& graph, const Query& query, uint32_t entry, uint64_t ef,
                int32_t layer, Skipped skipped, std::vector<Scored>& out) {
  LayerScratch& scratch = thread_scratch();
  std::vector<uint64_t>& candidates = scratch.candidates;
  std::vector<Scored>& results = scratch.results;
  scratch.visited.begin(graph.count());
  uint16_t* const marks = scratch.visited.marks();
  const uint16_t generation = scratch.visited.generation();
  candidates.clear();
  results.clear();

  const float d0 = distance<Row>(graph, query, entry);
  const uint64_t key0 = scored_key(d0, entry);
  candidates.push_back(key0);
  if (!skipped(entry)) results.push_back({key0, d0});
  marks[entry] = generation;
  uint64_t scored = 1;

  while (!candidates.empty()) {
    std::pop_heap(candidates.begin(), candidates.end(), std::greater<>());
    const uint64_t nearest = candidates.back();
    candidates.pop_back();
    if (results.size() >= ef && key_distance(nearest) > key_distance(results.front().key)) break;
    const uint32_t node = key_slot(nearest);
    if (graph.level(node) < layer) continue;

    const std::span<const uint32_t> list = graph.neighbors(node, layer);
    grow(scratch, list.size());
    uint32_t* const fresh = scratch.fresh.data();
    float* const distances = scratch.distances.data();
    // Without a branch on the marks: whether a neighbour was seen is a coin
    // toss the predictor loses, and each miss held back the loads of the
    // marks after it. Marking an entry seen before changes nothing.
    size_t n_fresh = 0;
    for (uint32_t n : list) {
      const bool seen = marks[n] == generation;
      marks[n] = generation;
      fresh[n_fresh] = n;
      n_fresh += !seen;
    }
    scored += n_fresh;
    if (scored > skipped.budget()) {
      out.clear();
      return false;
    }
    for (size_t i = 0; i < n_fresh; ++i) __builtin_prefetch(RowsOf<Row>::row(graph, fresh[i]));
    // Once the results are full, a neighbour at or beyond the farthest of
    // them is turned away below, so its distance need not be exact. The
    // farthest only comes nearer while this list is admitted.
    const float bound =
        results.size() >= ef ? results.front().distance : __builtin_inff();
    score_within<Row>(graph, query, fresh, n_fresh, RowSource::Memory, bound, distances);

    // Admission in list order, exactly as if each neighbour were scored in turn.
    for (size_t i = 0; i < n_fresh; ++i) {
      const uint32_t n = fresh[i];
      const uint32_t dist_key = float_ord_key(distances[i]);
      if (results.size() >= ef && dist_key >= key_distance(results.front().key)) continue;
      const uint64_t key = (uint64_t{dist_key} << 32) | n;
      candidates.push_back(key);
      std::push_heap(candidates.begin(), candidates.end(), std::greater<>());
      // Most candidates are expanded a few steps later, and their lists lie
      // apart from the rows: requested now, the list is there by then
      // (searches of 100,000 x 128 ran 8-15% faster).
      prefetch_block(graph.list_block(n, layer));
      if (skipped(n)) continue;
      results.push_back({key, distances[i]});
      std::push_heap(results.begin(), results.end(), ByKey());
      if (results.size() > ef) {
        std::pop_heap(results.begin(), results.end(), ByKey());
        results.pop_back();
      }
    }
    // The next node to expand is known now, and its list is in cache: the
    // marks of its neighbours, read at random next step, are requested.
    if (!candidates.empty()) {
      const uint32_t next = key_slot(candidates.front());
      if (graph.level(next) >= layer) {
        for (uint32_t n : graph.neighbors(next, layer)) __builtin_prefetch(marks + n);
      }
    }
  }

  out.assign(results.begin(), results.end());
  std::sort(out.begin(), out.end(), ByKey());
  return true;
}

// The walk with the graph's rows and the given kind of skipped nodes.
template <class Skipped>
bool walk_rows(const Graph& graph, const Query& query, uint32_t entry, uint64_t ef,
               int32_t layer, Skipped skipped, std::vector<Scored>& out) {
  return with_rows(graph, query, [&]<class Row>() {
    return walk_layer<Row>(graph, query, entry, ef, layer, skipped, out);
  });
}

}  // namespace

void search_layer(const Graph& graph, const Query& query, uint32_t entry, uint64_t ef,
                  int32_t layer, bool exclude_tombstones, std::vector<Scored>& out) {
  if (exclude_tombstones) {
    walk_rows(graph, query, entry, ef, layer, FlaggedSkipped{graph.tombstone_flags()}, out);
  } else {
    walk_rows(graph, query, entry, ef, layer, NoneSkipped{}, out);
  }
}

bool search_layer_allowed(const Graph& graph, const Query& query, uint32_t entry, uint64_t ef,
                          int32_t layer, const uint64_t* allowed, uint64_t most_scored,
                          std::vector<Scored>& out) {
  return walk_rows(graph, query, entry, ef, layer, UnsetSkipped{allowed, most_scored}, out);
}

}  // namespace zudarav
