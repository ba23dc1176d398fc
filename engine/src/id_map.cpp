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
  while (slots_[i] != kAbsent && ids_[i] != id) i = (i + 1) & mask_;
  return i;
}

void IdMap::reserve(size_t n) {
  if (cells_for(n) > slots_.size()) grow_to(cells_for(n));
}

void IdMap::grow_to(size_t cells) {
  std::vector<uint64_t> old_ids = std::move(ids_), old_slots = std::move(slots_);
  ids_.assign(cells, 0);
  slots_.assign(cells, kAbsent);
  mask_ = cells - 1;
  for (size_t i = 0; i < old_slots.size(); ++i) {
    if (old_slots[i] == kAbsent) continue;
    size_t cell = probe(old_ids[i]);
    ids_[cell] = old_ids[i];
    slots_[cell] = old_slots[i];
  }
}

uint64_t IdMap::find(uint64_t id) const {
  if (size_ == 0) return kAbsent;
  return slots_[probe(id)];
}

bool IdMap::insert(uint64_t id, uint64_t slot) {
  if (cells_for(size_ + 1) > slots_.size()) grow_to(cells_for(size_ + 1));
  size_t cell = probe(id);
  if (slots_[cell] != kAbsent) return false;
  ids_[cell] = id;
  slots_[cell] = slot;
  ++size_;
  return true;
}

void IdMap::assign(uint64_t id, uint64_t slot) { slots_[probe(id)] = slot; }

uint64_t IdMap::erase(uint64_t id) {
  if (size_ == 0) return kAbsent;
  size_t hole = probe(id);
  uint64_t slot = slots_[hole];
  if (slot == kAbsent) return kAbsent;
  // Backward-shift: pull later members of the chain into the hole whenever
  // their home position does not lie cyclically between the hole and them.
  for (size_t next = (hole + 1) & mask_; slots_[next] != kAbsent; next = (next + 1) & mask_) {
    size_t want = home(ids_[next]);
    bool stays = ((next - want) & mask_) < ((next - hole) & mask_);
    if (stays) continue;
    ids_[hole] = ids_[next];
    slots_[hole] = slots_[next];
    hole = next;
  }
  slots_[hole] = kAbsent;
  --size_;
  return slot;
}

}  // namespace zudarav
