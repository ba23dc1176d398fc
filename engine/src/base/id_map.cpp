#include "id_map.h"

#include <bit>
#include <random>

namespace zudarav {

namespace {

constexpr size_t kMinCells = 16;

uint64_t random_word() {
  std::random_device device;
  return (uint64_t{device()} << 32) ^ device();
}

}  // namespace

size_t IdMap::cells_for(size_t n) { return std::bit_ceil(std::max(kMinCells, n * 2)); }

IdMap::IdMap() : key0_(random_word()), key1_(random_word() | 1) {}

void IdMap::reserve(size_t n) {
  if (cells_for(n) > cells_.size()) grow_to(cells_for(n));
}

void IdMap::grow_to(size_t cells) {
  Cells grown(cells, Cell{0, kAbsent});
  const size_t mask = cells - 1;
  for (const Cell& cell : cells_) {
    if (cell.slot != kAbsent) grown[probe(grown, mask, cell.id)] = cell;
  }
  cells_ = std::move(grown);
  mask_ = mask;
}

size_t IdMap::insert_all(std::span<const uint64_t> ids, uint64_t first_slot) {
  // Each insertion is a random access into a table larger than the caches:
  // the cells a few ids ahead are requested early so the misses overlap.
  constexpr size_t kPrefetchAhead = 16;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i + kPrefetchAhead < ids.size()) prefetch(ids[i + kPrefetchAhead]);
    if (!insert(ids[i], first_slot + i)) {
      for (size_t j = 0; j < i; ++j) erase(ids[j]);
      return i;
    }
  }
  return ids.size();
}

void IdMap::assign(uint64_t id, uint64_t slot) { cells_[probe(id)].slot = slot; }

uint64_t IdMap::erase(uint64_t id) {
  if (size_ == 0) return kAbsent;
  size_t hole = probe(id);
  uint64_t slot = cells_[hole].slot;
  if (slot == kAbsent) return kAbsent;
  // Backward-shift: pull later members of the chain into the hole whenever
  // their home position does not lie cyclically between the hole and them.
  for (size_t next = (hole + 1) & mask_; cells_[next].slot != kAbsent; next = (next + 1) & mask_) {
    size_t want = home(cells_[next].id);
    bool stays = ((next - want) & mask_) < ((next - hole) & mask_);
    if (stays) continue;
    cells_[hole] = cells_[next];
    hole = next;
  }
  cells_[hole].slot = kAbsent;
  --size_;
  return slot;
}

}  // namespace zudarav
