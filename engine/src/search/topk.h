// Keeps the k smallest of a stream of candidates under the result order.
//
// Memory grows with the number of results kept, at most min(k, candidates
// offered), never with k itself: a huge k over a small index costs nothing.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "search_result.h"

namespace zudarav {

class TopK {
 public:
  explicit TopK(size_t k) : k_(k) {}

  bool full() const { return heap_.size() >= k_; }
  // The largest result kept; only meaningful when full() and k > 0.
  const SearchResult& worst() const { return heap_.front(); }

  // Offers one candidate: kept while fewer than k are held, otherwise it
  // replaces the largest held result if it ranks before it.
  void offer(SearchResult candidate) {
    if (heap_.size() < k_) {
      heap_.push_back(candidate);
      std::push_heap(heap_.begin(), heap_.end(), result_less);
    } else if (k_ > 0 && result_less(candidate, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), result_less);
      heap_.back() = candidate;
      std::push_heap(heap_.begin(), heap_.end(), result_less);
    }
  }

  // A quick pre-test for scans: a candidate at distance d can only be kept if
  // !(d > admission_bound()), so the many that cannot are dismissed with one
  // float comparison (which vectorises) and never reach offer. Ordinary
  // distances (finite, +inf) rank by their float order and -inf and NaN rank
  // after them; so while a full selection's largest is ordinary, it is the
  // bound (the -inf and NaN it lets through, offer turns away). Otherwise
  // the bound is NaN, which lets every candidate through.
  float admission_bound() const {
    if (heap_.size() < k_ || k_ == 0) return NAN;
    const float worst = heap_.front().distance;
    return detail::distance_class(worst) == 0 ? worst : NAN;
  }

  // The kept results, nearest first. The order is total, so any correct
  // sort yields the same list.
  std::vector<SearchResult> take_sorted() && {
    std::sort(heap_.begin(), heap_.end(), result_less);
    return std::move(heap_);
  }

 private:
  size_t k_;
  std::vector<SearchResult> heap_;  // max-heap under result_less
};

namespace detail {

// Candidates the pre-test of offer_scored checks at once.
constexpr size_t kTestGroup = 16;

// Whether any of kTestGroup distances passes the selection's pre-test. The
// unsigned accumulator lets the compiler vectorise the loop, which it only
// does in a function of its own.
[[gnu::noinline]] inline bool any_admitted(const float* distances, float bound) {
  unsigned admitted = 0;
  for (size_t i = 0; i < kTestGroup; ++i) admitted |= !(distances[i] > bound);
  return admitted != 0;
}

}  // namespace detail

// Offers the candidates (ids[i], distances[i]) for i < n, in order. Nearly
// every row of a long scan falls outside the selection, and whole groups of
// them are dismissed at once.
inline void offer_scored(TopK& top, const float* distances, const uint64_t* ids, size_t n) {
  float bound = top.admission_bound();
  for (size_t group = 0; group < n; group += detail::kTestGroup) {
    const size_t end = std::min(n, group + detail::kTestGroup);
    if (end - group == detail::kTestGroup && !detail::any_admitted(distances + group, bound)) {
      continue;
    }
    for (size_t i = group; i < end; ++i) {
      if (!(distances[i] > bound)) {
        top.offer({ids[i], distances[i]});
        bound = top.admission_bound();
      }
    }
  }
}

// The min(k, n) smallest of candidates(0..n) in the result order, where
// candidate(i) computes the i-th candidate lazily. k = 0 consumes nothing.
template <class CandidateAt>
std::vector<SearchResult> select(size_t n, size_t k, CandidateAt candidate) {
  TopK top(k);
  if (k == 0) return {};
  for (size_t i = 0; i < n; ++i) top.offer(candidate(i));
  return std::move(top).take_sorted();
}

}  // namespace zudarav
