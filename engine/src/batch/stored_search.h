// Exact search through the codes an index keeps (stored_codes.h): the codes
// rule rows out, the float kernels score the rest, and a query's answer is
// exactly what exact_scan gives it. No call codes rows, so one query gains
// as much as a batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../base/error.h"
#include "../base/stop_check.h"
#include "../search/search_result.h"
#include "../search/slot_filter.h"
#include "batch_search.h"
#include "exact_batch.h"

namespace zudarav {

// Whether a search for k among `candidates` of the rows (those a filter
// allows, or all) goes through the rows' stored codes: they must be there,
// the rows many enough, and k a small share of the candidates, which a
// filter must not thin out so far that scoring the few it allows costs
// less than reading every code.
bool stored_codes_pay(const ExactRows& rows, size_t candidates, uint64_t k);

// The k nearest rows (the filter's, when not null) to a checked query,
// nearest first. `sample` rows spread over the candidates are scored first
// (by default a few per result, a few hundred at least), so that the bound
// rules rows out from the start of the scan, however far from the query the
// first rows lie.
std::vector<SearchResult> stored_search(const ExactRows& rows, std::span<const float> query,
                                        uint64_t k, const SlotFilter* filter,
                                        std::optional<size_t> sample = std::nullopt);

// exact_search_batch through the stored codes: each block of codes goes by
// every query of a pass while it is in cache. Throws std::bad_alloc if
// memory runs out (before or after writing rows of out).
Status stored_search_batch(const ExactRows& rows, std::span<const float> queries, size_t n,
                           const SlotFilter* filter, size_t threads, StopCheck* stop,
                           const BatchOutput& out);

}  // namespace zudarav
