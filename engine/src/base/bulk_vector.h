// Vectors for large numeric arrays. Growing one leaves new elements
// uninitialised (they are about to be overwritten). reserve_more serves every
// vector that must make room before a change that may not fail half-way.
//
// BulkVector also asks for transparent huge pages for blocks of several
// megabytes: arrays scanned end to end (the exact indexes' rows) then take a
// TLB miss per 2 MiB instead of per 4 KiB, and first writes into a fresh
// array fault once per 2 MiB. A graph's vectors and neighbour lists gain as
// well: a graph search reads rows and lists at random all over them. With
// its vectors on huge pages a search of 100,000 rows of 128 floats ran 7-9%
// faster; with its lists too, a search of a million rows ran 4-6% faster
// again (no change at 100,000). SmallPageVector keeps ordinary pages, for
// smaller arrays read at random a few bytes at a time (per-slot data, hash
// tables); on a virtual machine that hands idle memory back to its host, a
// huge page faulted into such memory can cost several times what small
// pages do, and an index load that builds these arrays would pay it.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace zudarav {

inline constexpr size_t kHugePage = size_t{2} << 20;

// A block of `bytes` on a huge-page boundary whose whole huge pages are
// advised as such; the rest of its last page stays on small pages, so no
// memory is faulted in that the block does not hold. Freed by std::free.
inline void* allocate_on_huge_pages(size_t bytes) {
  void* block = nullptr;
  if (posix_memalign(&block, kHugePage, bytes) != 0) throw std::bad_alloc();
  const size_t whole_pages = bytes / kHugePage * kHugePage;
  if (whole_pages > 0) madvise(block, whole_pages, MADV_HUGEPAGE);  // advice only
  return block;
}

template <class T, bool kHugePages>
struct BulkAllocator {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = BulkAllocator<U, kHugePages>;
  };
  BulkAllocator() = default;
  template <class U>
  BulkAllocator(const BulkAllocator<U, kHugePages>&) noexcept {}

  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    const size_t bytes = n * sizeof(T);
    if (!kHugePages || bytes < kHugePage) return static_cast<T*>(::operator new(bytes));
    return static_cast<T*>(allocate_on_huge_pages(bytes));
  }

  void deallocate(T* block, size_t n) noexcept {
    if (!kHugePages || n * sizeof(T) < kHugePage) {
      ::operator delete(block);
    } else {
      std::free(block);
    }
  }

  // Default-initialisation: resize() does not zero what will be overwritten.
  template <class U>
  void construct(U* place) noexcept {
    ::new (static_cast<void*>(place)) U;
  }
  template <class U, class... Args>
  void construct(U* place, Args&&... args) {
    ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
  }

  template <class U>
  bool operator==(const BulkAllocator<U, kHugePages>&) const noexcept {
    return true;
  }
};

template <class T>
using BulkVector = std::vector<T, BulkAllocator<T, true>>;
template <class T>
using SmallPageVector = std::vector<T, BulkAllocator<T, false>>;

// The capacity v grows to when it must hold n more elements: at least double
// what it has, so that growing stays amortised constant.
template <class V>
size_t grown_capacity(const V& v, size_t n) {
  if (n > v.max_size() - v.size()) throw std::length_error("grown_capacity");
  return std::max(v.size() + n, std::min(v.max_size(), 2 * v.capacity()));
}

// Room for n more elements, so that appending them cannot fail. The capacity
// at least doubles when it grows, as appending would make it, so reserving
// one element before each append stays amortised constant. On failure
// (std::bad_alloc, std::length_error) v is unchanged.
template <class V>
void reserve_more(V& v, size_t n) {
  if (v.capacity() - v.size() >= n) return;
  v.reserve(grown_capacity(v, n));
}

}  // namespace zudarav
