#include "id_map.h"

#include <bit>
#include <random>

namespace zudarav {

namespace {

constexpr size_t kMinCells = 16;

// Cells needed to hold n entries at a load factor of at most one half.
size_t cells_for(size_t n) { return std::bit_ceil(std::max(kMinCells, n * 2)); }

uint64_t random_word() {
  std::random_device device;
  return (uint64_t{device()} << 32) ^ device();
}

}  // namespace

IdMap::IdMap() : key0_(random_word()), key1_(random_word() | 1) {}

size_t IdMap::home(uint64_t id) const {
  uint64_t h = (id ^ key0_) * key1_;
  h ^= h >> 32;
  h *= 0x9e3779b97f4a7c15ull;
  h ^= h >> 29;
  return static_cast<size_t>(h) & mask_;
}

size_t IdMap::probe(uint64_t id) const {
  size_t i = home(id);
  while (cells_[i].slot != kAbsent && cells_[i].id != id) i = (i + 1) & mask_;
  return i;
}

void IdMap::reserve(size_t n) {
  if (cells_for(n) > cells_.size()) grow_to(cells_for(n));
}

void IdMap::grow_to(size_t cells) {
  std::vector<Cell> old = std::move(cells_);
  cells_.assign(cells, Cell{0, kAbsent});
  mask_ = cells - 1;
  for (const Cell& cell : old) {
    if (cell.slot != kAbsent) cells_[probe(cell.id)] = cell;
  }
}

uint64_t IdMap::find(uint64_t id) const {
  if (size_ == 0) return kAbsent;
  return cells_[probe(id)].slot;
}

bool IdMap::insert(uint64_t id, uint64_t slot) {
  if (cells_for(size_ + 1) > cells_.size()) grow_to(cells_for(size_ + 1));
  Cell& cell = cells_[probe(id)];
  if (cell.slot != kAbsent) return false;
  cell = Cell{id, slot};
  ++size_;
  return true;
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
