// Every write of every index, made to run out of memory at each of its
// allocations in turn: a call whose allocation fails must leave the index
// exactly as it was, and the call that finally goes through must leave what
// the same call leaves without failures.
//
// This binary replaces the global operator new so that a chosen allocation
// throws std::bad_alloc. Unlike an address-space cap it also works under the
// sanitizers. Blocks of 2 MiB or more that ask for huge pages bypass operator
// new, so the indexes here stay smaller than that.
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "approx/approx_index.h"
#include "disk/disk_index_builder.h"
#include "flat/flat_index.h"
#include "gaussian.h"
#include "base/id_map.h"
#include "id_range.h"
#include "temp_dir.h"

namespace {

// Allocations left until the one that fails; 0 when none is set to fail.
// The tests are single-threaded.
long allocations_until_failure = 0;

void* allocate(std::size_t size, std::size_t alignment) {
  if (allocations_until_failure > 0 && --allocations_until_failure == 0) throw std::bad_alloc();
  const std::size_t rounded =
      (std::max<std::size_t>(size, 1) + alignment - 1) / alignment * alignment;
  void* block = alignment <= alignof(std::max_align_t) ? std::malloc(rounded)
                                                       : std::aligned_alloc(alignment, rounded);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size, alignof(std::max_align_t)); }
void* operator new[](std::size_t size) { return allocate(size, alignof(std::max_align_t)); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }

namespace zudarav {
namespace {

// Makes the n-th allocation from now fail (n >= 1) while it lives.
class FailingAllocation {
 public:
  explicit FailingAllocation(long n) { allocations_until_failure = n; }
  ~FailingAllocation() { allocations_until_failure = 0; }
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;
};

// Calls call(index) with its first, second, third ... allocation failing
// until a call gets through; after every failure observe(index) must be what
// it was before. Returns how many calls failed.
template <class Index, class Call, class Observe>
int fail_each_allocation(Index& index, const Call& call, const Observe& observe,
                         const std::string& what) {
  const auto before = observe(index);
  for (long n = 1;; ++n) {
    try {
      Status status;
      {
        FailingAllocation failing(n);
        status = call(index);
      }
      EXPECT_TRUE(status.ok()) << what << ": " << status.error().display();
      return static_cast<int>(n - 1);
    } catch (const std::bad_alloc&) {
      if (!(observe(index) == before)) {
        ADD_FAILURE() << what << ": changed when allocation " << n << " failed";
        return static_cast<int>(n);
      }
    }
  }
}

std::vector<float> rows(uint64_t n, uint64_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  return testing::gaussian(rng, n * dim);
}

// Whole numbers 0..255, which a graph also keeps as bytes.
std::vector<float> byte_rows(uint64_t n, uint64_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  return testing::whole_bytes(rng, n * dim);
}

using testing::id_range;

BulkVector<float> bulk(const std::vector<float>& floats) {
  return BulkVector<float>(floats.begin(), floats.end());
}

using Hits = std::vector<std::pair<uint64_t, float>>;

template <class Index>
Hits hits(const Index& index, const std::vector<float>& query) {
  const std::vector<SearchResult> found = index.search(query, 10).value();
  Hits out;
  for (const SearchResult& r : found) out.emplace_back(r.id, r.distance);
  return out;
}

// ---- FlatIndex ----

struct FlatView {
  size_t len;
  std::vector<std::vector<float>> rows;  // empty for an absent id
  Hits nearest;
  bool operator==(const FlatView&) const = default;
};

FlatView view_of(const FlatIndex& index, const std::vector<uint64_t>& probes) {
  FlatView view{index.len(), {}, hits(index, rows(1, index.dim(), 99))};
  for (uint64_t id : probes) {
    Result<std::vector<float>> row = index.get(id);
    view.rows.push_back(row.ok() ? row.value() : std::vector<float>{});
    EXPECT_EQ(index.contains(id), row.ok());
  }
  return view;
}

struct FlatCase {
  const char* name;
  Metric metric;
  uint64_t stored;  // rows 0..stored-1, stored as one batch
  std::function<Status(FlatIndex&)> call;
  bool allocates = true;
  Quantize quantize = Quantize::None;
};

FlatIndex flat_with(uint64_t dim, Metric metric, uint64_t stored, Quantize quantize) {
  FlatIndex index = std::move(FlatIndex::create(dim, metric, quantize)).value();
  EXPECT_TRUE(index.add_batch(id_range(0, stored), bulk(rows(stored, dim, 1))).ok());
  return index;
}

constexpr uint64_t kFlatDim = 16;

TEST(AllocationFailure, FlatIndexWrites) {
  const auto add = [](uint64_t id) {
    return [id](FlatIndex& x) { return x.add(id, rows(1, kFlatDim, 7)); };
  };
  const auto add_batch = [](uint64_t first, uint64_t n) {
    return [=](FlatIndex& x) {
      return x.add_batch(id_range(first, n), bulk(rows(n, kFlatDim, 8)));
    };
  };
  const std::vector<FlatCase> cases = {
      {"add into an empty index", Metric::L2, 0, add(5)},
      // A first batch is taken over as it comes: every list is full.
      {"add at full capacity", Metric::L2, 64, add(500)},
      {"add at full capacity, cosine", Metric::Cosine, 64, add(500)},
      {"add_batch into an empty index", Metric::Cosine, 0, add_batch(0, 40)},
      {"add_batch onto stored rows", Metric::L2, 64, add_batch(1000, 200)},
      {"add_batch onto stored rows, cosine", Metric::Cosine, 64, add_batch(1000, 200)},
      {"remove", Metric::L2, 64, [](FlatIndex& x) { return x.remove(3); }, false},
      // Enough rows that searches read the codes, which grow a chunk.
      {"add with codes", Metric::Cosine, 2048, add(5000), true, Quantize::Int8},
      {"add_batch with codes", Metric::L2, 2048, add_batch(5000, 200), true, Quantize::Int8},
      {"add_batch into an empty index with codes", Metric::Dot, 0, add_batch(0, 2000), true,
       Quantize::Int8},
      {"remove with codes", Metric::L2, 2048, [](FlatIndex& x) { return x.remove(3); }, false,
       Quantize::Int8},
  };
  const std::vector<uint64_t> probes = {0, 3, 5, 63, 500, 1000, 1199};
  for (const FlatCase& c : cases) {
    FlatIndex index = flat_with(kFlatDim, c.metric, c.stored, c.quantize);
    const auto observe = [&](const FlatIndex& x) { return view_of(x, probes); };
    const int failures = fail_each_allocation(index, c.call, observe, c.name);
    EXPECT_EQ(failures > 0, c.allocates) << c.name;
    FlatIndex twin = flat_with(kFlatDim, c.metric, c.stored, c.quantize);
    ASSERT_TRUE(c.call(twin).ok());
    EXPECT_TRUE(observe(index) == observe(twin)) << c.name;
  }
}

// ---- ApproxIndex ----

struct ApproxView {
  GraphSnapshot graph;  // the generator included
  std::vector<bool> live;
  Hits nearest;
  bool rows_in_bytes;
  bool operator==(const ApproxView&) const = default;
};

ApproxView view_of(const ApproxIndex& index, const std::vector<uint64_t>& probes) {
  ApproxView view{index.snapshot(), {}, {}, index.rows_in_bytes()};
  if (index.len() > 0) view.nearest = hits(index, rows(1, index.dim(), 99));
  for (uint64_t id : probes) view.live.push_back(index.contains(id));
  return view;
}

struct Shape {
  uint64_t dim;
  uint64_t m;
  uint64_t ef_construction;
  Metric metric = Metric::L2;
  bool bytes = false;  // stored rows of whole numbers 0..255
  Quantize quantize = Quantize::None;  // codes the walks read, a row per slot
};

std::vector<float> rows_of(const Shape& shape, uint64_t n, uint32_t seed) {
  return shape.bytes ? byte_rows(n, shape.dim, seed) : rows(n, shape.dim, seed);
}

// capacity 1 reserves next to nothing, so per-slot storage grows as nodes
// arrive; at dim 4096 a vector chunk holds 64 vectors.
constexpr Shape kChunky{4096, 4, 16};
// Under cosine the graph also keeps a norm per slot.
constexpr Shape kChunkyCosine{4096, 4, 16, Metric::Cosine};
// Rows of bytes, kept also as byte copies in chunks of 256.
constexpr Shape kChunkyBytes{4096, 4, 16, Metric::L2, true};
// Walk codes in chunks of 128 rows (8 bits) or 256 (4 bits).
constexpr Shape kChunkyCodes{4096, 4, 16, Metric::L2, false, Quantize::Int8};
constexpr Shape kChunkyCodesCosine{4096, 4, 16, Metric::Cosine, false, Quantize::Int4};
// Rows of bytes under 8-bit codes: the codes are the byte copies.
constexpr Shape kChunkyCodedBytes{4096, 4, 16, Metric::L2, true, Quantize::Int8};
// M = 150 caps layer-0 lists at 300 entries, above the 256 the lists start
// with, so they widen as the graph grows.
constexpr Shape kWide{8, 150, 150};

// Rows 0..stored-1 in one batch, then ids 0, 3, 6, ... removed, `removed` of them.
ApproxIndex approx_with(const Shape& shape, uint64_t stored, uint64_t removed) {
  ApproxIndex index = std::move(ApproxIndexBuilder{.dim = shape.dim, .capacity = 1, .m = shape.m,
                                                   .ef_construction = shape.ef_construction,
                                                   .seed = 11, .metric = shape.metric,
                                                   .quantize = shape.quantize}
                                    .build())
                          .value();
  EXPECT_TRUE(index.add_batch(id_range(0, stored), bulk(rows_of(shape, stored, 1))).ok());
  for (uint64_t i = 0; i < removed; ++i) EXPECT_TRUE(index.remove(3 * i).ok());
  return index;
}

struct ApproxCase {
  const char* name;
  Shape shape;
  uint64_t stored;
  uint64_t removed;
  std::function<Status(ApproxIndex&)> call;
  bool allocates = true;
};

TEST(AllocationFailure, ApproxIndexWrites) {
  const auto add_batch = [](uint64_t first, uint64_t n) {
    return [=](ApproxIndex& x) {
      return x.add_batch(id_range(first, n), bulk(rows(n, x.dim(), 8)));
    };
  };
  // With a progress sink, a batch keeps an undo log, which allocates too.
  static struct : ProgressSink {
    bool report(uint64_t, uint64_t) override { return true; }
  } go_on;
  const auto reported_batch = [](uint64_t first, uint64_t n) {
    return [=](ApproxIndex& x) {
      return x.add_batch(id_range(first, n), bulk(rows(n, x.dim(), 8)), &go_on);
    };
  };
  const auto threaded_batch = [](uint64_t first, uint64_t n) {
    return [=](ApproxIndex& x) {
      return x.add_batch(id_range(first, n), bulk(rows(n, x.dim(), 8)), nullptr, 2);
    };
  };
  const auto add = [](uint64_t id) {
    return [id](ApproxIndex& x) { return x.add(id, rows(1, x.dim(), 7)); };
  };
  const auto add_bytes = [](uint64_t id) {
    return [id](ApproxIndex& x) { return x.add(id, byte_rows(1, x.dim(), 7)); };
  };
  const auto byte_batch = [](uint64_t first, uint64_t n, std::optional<size_t> threads) {
    return [=](ApproxIndex& x) {
      return x.add_batch(id_range(first, n), bulk(byte_rows(n, x.dim(), 8)), &go_on, threads);
    };
  };
  const auto upsert = [](uint64_t id) {
    return [id](ApproxIndex& x) { return x.upsert(id, rows(1, x.dim(), 7)); };
  };
  const std::vector<ApproxCase> cases = {
      {"add of the first node", kChunky, 0, 0, add(500)},
      {"add at a chunk boundary", kChunky, 64, 0, add(500)},
      {"add at a chunk boundary, cosine", kChunkyCosine, 64, 0, add(500)},
      {"add_batch into an empty index", kChunky, 0, 0, add_batch(1000, 100)},
      // 100 stored: the batch completes the second chunk, fills a third
      // whole one in place and spills into a fourth.
      {"add_batch keeping a whole chunk", kChunky, 100, 0, add_batch(1000, 120)},
      {"add_batch onto wide lists", kWide, 250, 0, add_batch(1000, 60)},
      {"reported add_batch keeping a whole chunk", kChunky, 100, 0, reported_batch(1000, 120)},
      {"reported add_batch, cosine", kChunkyCosine, 100, 0, reported_batch(1000, 120)},
      {"reported add_batch onto wide lists", kWide, 250, 0, reported_batch(1000, 60)},
      {"reported compact", kChunky, 80, 20, [](ApproxIndex& x) { return x.compact(go_on); }},
      {"add_batch on threads", kChunky, 100, 0, threaded_batch(1000, 120)},
      {"add_batch on threads, cosine", kChunkyCosine, 100, 0, threaded_batch(1000, 120)},
      {"add_batch on threads onto wide lists", kWide, 250, 0, threaded_batch(1000, 60)},
      {"compact on threads", kChunky, 80, 20,
       [](ApproxIndex& x) { return x.compact(go_on, 2); }},
      {"upsert of a live id", kChunky, 64, 0, upsert(7)},
      {"upsert of a new id", kChunky, 64, 0, upsert(500)},
      {"compact", kChunky, 80, 20, [](ApproxIndex& x) { x.compact(); return Status{}; }},
      {"compact, cosine", kChunkyCosine, 80, 20,
       [](ApproxIndex& x) { x.compact(); return Status{}; }},
      {"remove", kChunky, 64, 0, [](ApproxIndex& x) { return x.remove(5); }, false},
      {"add at a byte chunk boundary", kChunkyBytes, 256, 0, add_bytes(500)},
      {"add of fractions onto bytes", kChunkyBytes, 64, 0, add(500)},
      {"reported add_batch, bytes", kChunkyBytes, 100, 0, byte_batch(1000, 120, std::nullopt)},
      {"add_batch on threads, bytes", kChunkyBytes, 100, 0, byte_batch(1000, 120, 2)},
      {"reported add_batch of fractions onto bytes", kChunkyBytes, 100, 0,
       reported_batch(1000, 120)},
      {"compact, bytes", kChunkyBytes, 80, 20,
       [](ApproxIndex& x) { x.compact(); return Status{}; }},
      {"add at a code chunk boundary", kChunkyCodes, 128, 0, add(500)},
      {"upsert with codes", kChunkyCodesCosine, 64, 0, upsert(7)},
      {"reported add_batch with codes", kChunkyCodes, 100, 0, reported_batch(1000, 120)},
      {"add_batch on threads with codes", kChunkyCodesCosine, 100, 0, threaded_batch(1000, 120)},
      {"reported add_batch of fractions onto coded bytes", kChunkyCodedBytes, 100, 0,
       reported_batch(1000, 120)},
      {"add_batch on threads, coded bytes", kChunkyCodedBytes, 100, 0, byte_batch(1000, 120, 2)},
      {"compact with codes", kChunkyCodes, 80, 20,
       [](ApproxIndex& x) { x.compact(); return Status{}; }},
  };
  const std::vector<uint64_t> probes = {0, 5, 7, 63, 99, 500, 1000, 1119};
  for (const ApproxCase& c : cases) {
    ApproxIndex index = approx_with(c.shape, c.stored, c.removed);
    const auto observe = [&](const ApproxIndex& x) { return view_of(x, probes); };
    const int failures = fail_each_allocation(index, c.call, observe, c.name);
    EXPECT_EQ(failures > 0, c.allocates) << c.name;
    ApproxIndex twin = approx_with(c.shape, c.stored, c.removed);
    ASSERT_TRUE(c.call(twin).ok());
    EXPECT_TRUE(observe(index) == observe(twin)) << c.name;
  }
}

// Every single insertion of a growing graph, failed at each allocation:
// vector chunks fill, per-slot storage and the id map grow, full lists are
// pruned and (with the wide shape) the lists widen past their first stride.
// The graph must come out bit for bit as one built without failures.
TEST(AllocationFailure, ApproxIndexGrownOneAddAtATime) {
  for (const Shape& shape : {kChunky, kChunkyCosine, kChunkyBytes, kWide}) {
    const uint64_t n = shape.m == kWide.m ? 300 : 140;
    const std::vector<float> floats = rows_of(shape, n, 3);
    ApproxIndex index = approx_with(shape, 0, 0), twin = approx_with(shape, 0, 0);
    const auto observe = [](const ApproxIndex& x) {
      return std::make_pair(x.snapshot(), x.rows_in_bytes());
    };
    int failures = 0;
    for (uint64_t i = 0; i < n; ++i) {
      const std::span<const float> row(floats.data() + i * shape.dim, shape.dim);
      const auto add = [&](ApproxIndex& x) { return x.add(i, row); };
      failures += fail_each_allocation(index, add, observe, "add " + std::to_string(i));
      ASSERT_TRUE(twin.add(i, row).ok());
    }
    EXPECT_GT(failures, 0);
    EXPECT_TRUE(observe(index) == observe(twin)) << "M " << shape.m << " bytes " << shape.bytes;
  }
}

// ---- DiskIndexBuilder ----

// A row left behind by a failed add would shift every later row of the
// saved file; the builder's own view is its size.
TEST(AllocationFailure, DiskIndexBuilderAdd) {
  constexpr uint64_t kDim = 16;
  testing::TempDir dir;
  const auto saved = [&](const DiskIndexBuilder& x) {
    EXPECT_TRUE(x.save(dir / "file").ok());
    return testing::read_bytes(dir / "file");
  };
  const auto observe = [](const DiskIndexBuilder& x) { return x.len(); };
  DiskIndexBuilder builder = std::move(DiskIndexBuilder::create(kDim, Metric::Dot)).value();
  DiskIndexBuilder twin = std::move(DiskIndexBuilder::create(kDim, Metric::Dot)).value();
  const std::vector<float> floats = rows(130, kDim, 5);
  int failures = 0;
  // Every list is full after 64 and 128 rows.
  for (uint64_t i = 0; i < 130; ++i) {
    const std::span<const float> row(floats.data() + i * kDim, kDim);
    const auto add = [&](DiskIndexBuilder& x) { return x.add(i, row); };
    failures += fail_each_allocation(builder, add, observe, "add " + std::to_string(i));
    ASSERT_TRUE(twin.add(i, row).ok());
  }
  EXPECT_GT(failures, 0);
  EXPECT_EQ(builder.len(), twin.len());
  EXPECT_TRUE(saved(builder) == saved(twin));
}

// ---- IdMap ----

TEST(AllocationFailure, IdMapGrowth) {
  IdMap map;
  const auto observe = [](const IdMap& x) {
    std::vector<uint64_t> slots;
    for (uint64_t id = 0; id < 300; ++id) slots.push_back(x.find(id * 7919));
    return std::make_pair(x.size(), slots);
  };
  int failures = 0;
  for (uint64_t id = 0; id < 200; ++id) {
    const auto insert = [&](IdMap& x) {
      EXPECT_TRUE(x.insert(id * 7919, id));
      return Status{};
    };
    failures += fail_each_allocation(map, insert, observe, "insert " + std::to_string(id));
  }
  const auto reserve = [](IdMap& x) {
    x.reserve(5000);
    return Status{};
  };
  failures += fail_each_allocation(map, reserve, observe, "reserve");
  EXPECT_EQ(failures, 7);  // one for each table: 16, 32, ..., 512 cells, then 16384
  for (uint64_t id = 0; id < 200; ++id) EXPECT_EQ(map.find(id * 7919), id);
}

}  // namespace
}  // namespace zudarav
