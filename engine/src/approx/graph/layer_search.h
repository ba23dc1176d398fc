// Walking one layer of the graph: the greedy descent and the beam search.
//
// Both only read the graph and run under the index's shared or exclusive
// lock. The beam search borrows the calling thread's VisitedBuffer and heaps,
// so it allocates nothing per query once a thread has warmed up, and never
// calls itself.
#pragma once

#include <cstdint>
#include <vector>

#include "graph.h"

namespace zudarav {

// Distances from query to the vectors of slots[0..n), scored four at a time
// (each distance in its own exact order). `source` says where the rows
// likely are: rows in memory are requested ahead of use.
void score(const Graph& graph, const Query& query, const uint32_t* slots, size_t n,
           RowSource source, float* out);

// query, carrying its values as bytes (Query::bytes) when the graph keeps
// its rows as bytes and every value is a whole byte: the L2 and DOT kernels
// then sum whole numbers, for the same bits. The bytes are held in the
// calling thread's buffer until its next call. Where that buffer cannot grow,
// query comes back as it was, which scores the same.
Query whole_byte_query(const Graph& graph, const Query& query);

// query, carrying its values as walk codes (Query::code) when the graph
// keeps them, so that walks score the codes. The codes are held in the
// calling thread's buffer until its next call; growing it may throw
// std::bad_alloc.
Query coded_query(const Graph& graph, const Query& query);

// Greedy descent from `entry` through layers `top` down to `bottom`
// (inclusive; none when top < bottom): on each layer, passes over the current
// node's list move to any neighbour nearer to query under FloatOrd, until a
// pass moves nothing. Returns the node reached.
uint32_t greedy_descent(const Graph& graph, const Query& query, uint32_t entry, int32_t top,
                        int32_t bottom);

// Room in the calling thread's search buffers for any number of
// greedy_descent and search_layer calls over graphs of up to `slots` slots,
// with beams of width up to ef and lists of up to `degree` entries: those
// calls then allocate nothing, so a batch of insertions that reserves first
// cannot run out of memory half-way. The room is kept for later searches.
void reserve_layer_search(uint64_t slots, uint64_t ef, uint64_t degree);

// Beam search of width ef (>= 1) on one layer from `entry`. `out` receives the
// results sorted by (distance under FloatOrd, slot). With exclude_tombstones,
// removed nodes are walked through but never returned.
void search_layer(const Graph& graph, const Query& query, uint32_t entry, uint64_t ef,
                  int32_t layer, bool exclude_tombstones, std::vector<Scored>& out);
// The same beam search returning only the slots whose bits are set in
// `allowed` (bit s of word s / 64); the others are walked through. Gives up
// (false, out empty) rather than score more than most_scored nodes.
bool search_layer_allowed(const Graph& graph, const Query& query, uint32_t entry, uint64_t ef,
                          int32_t layer, const uint64_t* allowed, uint64_t most_scored,
                          std::vector<Scored>& out);

}  // namespace zudarav
