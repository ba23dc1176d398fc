// A plain transcription of the graph algorithms for the tests to compare the
// engine against: exact-size nested lists, std::priority_queue with a pair
// comparator, stable sorts and a fresh visited set per layer search. Only
// the kernels, the distance order and the level generator are shared with
// the engine; each of those has tests of its own.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <queue>
#include <vector>

#include "approx/graph/graph.h"
#include "distance/distance.h"
#include "search/search_result.h"

namespace zudarav::testing {

// Keeps one slot per insert, in insertion order. The vectors, ids, levels, removal flags and
// neighbor lists are all indexed by slot. id_map_ holds only live ids. A removed slot stays in the
// graph until compact rebuilds it.
class ReferenceGraph {
 public:
  // rng_ starts from the params' seed, so each run draws the same sequence of levels.
  explicit ReferenceGraph(const GraphParams& params)
      : p_(params), rng_(params.seed), dist_(kernels().for_metric(params.metric).one) {}

  bool contains(uint64_t id) const { return id_map_.count(id) != 0; }

  void insert(uint64_t id, const std::vector<float>& v) {
    const uint64_t s = vectors_.size();
    vectors_.push_back(v);
    dead_.push_back(false);
    ext_ids_.push_back(id);
    id_map_[id] = s;
    const int32_t level = get_level(rng_, p_.mult());
    levels_.push_back(level);
    // A node of level L gets L + 1 empty neighbor lists, one for each layer 0..L.
    neighbors_.emplace_back(level + 1);
    // The first node only becomes the entry point and gets no links.
    if (!entry_point_) {
      entry_point_ = s;
      max_level_ = level;
      return;
    }
    // Greedy descent through the layers above the new node's level. With max_level 3 and a new
    // level of 0, it walks layers 3 to 1.
    uint64_t ep = descend(v.data(), *entry_point_, max_level_, level + 1);
    for (int32_t layer = std::min(max_level_, level); layer >= 0; --layer) {
      const std::vector<Pair> w = search_layer(v.data(), ep, p_.ef_construction, layer, false);
      const uint64_t cap = p_.cap(layer);
      // Picks at most m links even on layer 0, where the back-link cap is the layer's own limit.
      const std::vector<uint64_t> selected = select_neighbors(w, p_.m);
      neighbors_[s][layer] = selected;
      for (uint64_t n : selected) {
        if (levels_[n] < layer) continue;
        std::vector<uint64_t>& list = neighbors_[n][layer];
        list.push_back(s);
        // An overfull neighbor list is rescored by distance from its owner n. Then either the
        // diverse selection or the nearest cap entries are kept.
        if (list.size() > cap) {
          std::vector<Pair> scored;
          for (uint64_t x : list) scored.push_back({dist(n, x), x});
          std::stable_sort(scored.begin(), scored.end(), [](const Pair& a, const Pair& b) {
            return distance_less(a.d, b.d);
          });
          if (p_.prune == Prune::Diverse) {
            list = select_neighbors(scored, cap);
          } else {
            list.clear();
            for (uint64_t i = 0; i < cap; ++i) list.push_back(scored[i].s);
          }
        }
      }
      // The next lower layer starts from the nearest node found on this one.
      ep = w[0].s;
    }
    if (level > max_level_) {
      entry_point_ = s;
      max_level_ = level;
    }
  }

  // Only marks the slot dead and forgets its id. Its links stay, so searches still pass through
  // it.
  void remove(uint64_t id) {
    auto it = id_map_.find(id);
    if (it == id_map_.end()) return;
    dead_[it->second] = true;
    id_map_.erase(it);
  }

  void compact() {
    std::vector<std::pair<uint64_t, std::vector<float>>> live;
    for (uint64_t s = 0; s < vectors_.size(); ++s) {
      if (!dead_[s]) live.emplace_back(ext_ids_[s], vectors_[s]);
    }
    *this = ReferenceGraph(p_);
    for (const auto& [id, v] : live) insert(id, v);
  }

  std::vector<SearchResult> search(const std::vector<float>& q, uint64_t k, uint64_t ef) {
    if (vectors_.empty()) return {};
    const uint64_t start = descend(q.data(), *entry_point_, max_level_, 1);
    std::vector<SearchResult> out;
    // Dead slots are walked through but left out of the results. ef is raised to at least k.
    for (const Pair& p : search_layer(q.data(), start, std::max(k, ef), 0, true)) {
      out.push_back({ext_ids_[p.s], p.d});
    }
    std::stable_sort(out.begin(), out.end(), result_less);
    if (out.size() > k) out.resize(k);
    return out;
  }

  GraphSnapshot snapshot() const {
    // id_map_ is not part of the snapshot. The vectors are flattened slot after slot into one
    // array.
    GraphSnapshot snap{entry_point_, max_level_, ext_ids_, levels_, dead_, neighbors_, {}, rng_};
    for (const auto& v : vectors_) snap.vectors.insert(snap.vectors.end(), v.begin(), v.end());
    return snap;
  }

 private:
  struct Pair {
    float d;
    uint64_t s;
  };
  // Equal distances fall back to slot order, so every heap and sort here is deterministic.
  static bool pair_less(const Pair& a, const Pair& b) {
    if (distance_less(a.d, b.d)) return true;
    if (distance_less(b.d, a.d)) return false;
    return a.s < b.s;
  }
  // Inverting the order makes this priority_queue pop the nearest pair first.
  struct Greater {
    bool operator()(const Pair& a, const Pair& b) const { return pair_less(b, a); }
  };
  struct Less {
    bool operator()(const Pair& a, const Pair& b) const { return pair_less(a, b); }
  };

  float dist(uint64_t a, uint64_t b) const {
    return dist_(vectors_[a].data(), vectors_[b].data(), p_.dim);
  }
  float dist(const float* q, uint64_t s) const { return dist_(q, vectors_[s].data(), p_.dim); }

  uint64_t descend(const float* q, uint64_t cur, int32_t top, int32_t bottom) const {
    float d = dist(q, cur);
    for (int32_t layer = top; layer >= bottom; --layer) {
      bool moved = true;
      while (moved) {
        moved = false;
        if (levels_[cur] < layer) break;
        // The list is copied because cur may change during the scan. The scan still finishes the
        // list it started with.
        const std::vector<uint64_t> list = neighbors_[cur][layer];
        for (uint64_t n : list) {
          const float dn = dist(q, n);
          if (distance_less(dn, d)) {
            d = dn;
            cur = n;
            moved = true;
          }
        }
      }
    }
    return cur;
  }

  std::vector<Pair> search_layer(const float* q, uint64_t entry, uint64_t ef, int32_t layer,
                                 bool exclude) const {
    std::vector<bool> visited(vectors_.size(), false);
    std::priority_queue<Pair, std::vector<Pair>, Greater> candidates;  // top: nearest
    std::priority_queue<Pair, std::vector<Pair>, Less> results;        // top: farthest
    const Pair first{dist(q, entry), entry};
    candidates.push(first);
    if (!(exclude && dead_[entry])) results.push(first);
    visited[entry] = true;
    while (!candidates.empty()) {
      const Pair c = candidates.top();
      candidates.pop();
      // Stops once the results are full and the nearest unexpanded candidate is farther than the
      // worst result.
      if (!results.empty() && results.size() >= ef && distance_less(results.top().d, c.d)) break;
      if (levels_[c.s] < layer) continue;
      for (uint64_t n : neighbors_[c.s][layer]) {
        if (visited[n]) continue;
        visited[n] = true;
        const float dn = dist(q, n);
        // A neighbor becomes a candidate only while there is room or it beats the current worst
        // result.
        if (results.empty() || results.size() < ef || distance_less(dn, results.top().d)) {
          candidates.push({dn, n});
          if (!(exclude && dead_[n])) {
            results.push({dn, n});
            if (results.size() > ef) results.pop();
          }
        }
      }
    }
    std::vector<Pair> out;
    for (; !results.empty(); results.pop()) out.push_back(results.top());
    std::sort(out.begin(), out.end(), pair_less);
    return out;
  }

  // If all of w fits, it is taken in its given order. Otherwise a candidate is kept only when no
  // selected node is closer to it than the query is. Example: a at 1 and b at 2, with dist(b, a) =
  // 0.5, gives b discarded. Discarded nodes then fill any room left, in distance order.
  std::vector<uint64_t> select_neighbors(const std::vector<Pair>& w, uint64_t m) const {
    std::vector<uint64_t> selected, discarded;
    if (w.size() <= m) {
      for (const Pair& p : w) selected.push_back(p.s);
      return selected;
    }
    std::vector<Pair> sorted = w;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Pair& a, const Pair& b) { return distance_less(a.d, b.d); });
    for (const Pair& c : sorted) {
      if (selected.size() >= m) break;
      bool keep = true;
      for (uint64_t e : selected) {
        if (distance_less(dist(c.s, e), c.d)) {
          keep = false;
          break;
        }
      }
      (keep ? selected : discarded).push_back(c.s);
    }
    for (uint64_t x : discarded) {
      if (selected.size() >= m) break;
      if (std::find(selected.begin(), selected.end(), x) == selected.end()) selected.push_back(x);
    }
    return selected;
  }

  GraphParams p_;
  StdRng rng_;
  DistanceFn dist_;
  std::vector<std::vector<float>> vectors_;
  std::vector<uint64_t> ext_ids_;
  std::vector<int32_t> levels_;
  std::vector<bool> dead_;
  std::vector<std::vector<std::vector<uint64_t>>> neighbors_;
  std::map<uint64_t, uint64_t> id_map_;
  std::optional<uint64_t> entry_point_;
  // Stays -1 while the graph is empty, matching entry_point_ being unset.
  int32_t max_level_ = -1;
};

}  // namespace zudarav::testing
