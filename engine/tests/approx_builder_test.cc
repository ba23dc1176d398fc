/*
 * Tests that ApproxIndexBuilder refuses bad parameters in a fixed order with exact messages,
 * derives the graph parameters from M and ef_construction, and starts an index empty with its
 * defaults. The ChunkedVectors tests pin down how many vectors a chunk holds, that stored vectors
 * keep their address, and how a buffer handed to keep() is used in place.
 */
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "approx/approx_index.h"
#include "approx/graph/storage.h"

namespace zudarav {
namespace {

// A valid baseline that each test alters one field at a time; StartsEmptyWithDefaults expects its
// capacity of 100000.
ApproxIndexBuilder builder(uint64_t dim) {
  return {.dim = dim, .capacity = 100000, .m = 16, .ef_construction = 200, .seed = 42,
          .metric = Metric::L2};
}

struct BuildCase {
  const char* name;
  uint64_t dim, capacity, m;
  const char* error;  // nullptr: the build succeeds
};

// Each row breaks one rule, or two to show which is checked first.
const BuildCase kBuildCases[] = {
    {"dimension before capacity", 0, 0, 16, "dimension must be > 0"},
    {"dim * 4 overflows", uint64_t{1} << 62, 1, 16,
     "invalid parameter: dim * size_of::<f32>() overflows usize"},
    {"largest dim", (uint64_t{1} << 62) - 1, 1, 16, nullptr},
    {"capacity 0 before M", 4, 0, 1, "invalid parameter: capacity must be > 0"},
    {"M 1", 4, 10, 1, "invalid parameter: M must be >= 2"},
    {"M 0", 4, 10, 0, "invalid parameter: M must be >= 2"},
    {"M * 2 overflows", 4, 10, uint64_t{1} << 63, "invalid parameter: M * 2 overflows usize"},
    {"largest M", 4, 10, (uint64_t{1} << 63) - 1, nullptr},
    {"capacity * dim before the capacity limit", uint64_t{1} << 40, uint64_t{1} << 30, 16,
     "invalid parameter: capacity * dim overflows usize"},
    {"capacity limit", 4, 100'000'001, 16,
     "invalid parameter: capacity exceeds the maximum this engine accepts"},
    {"capacity at the limit", 4, 100'000'000, 16, nullptr},
    {"M 2", 4, 10, 2, nullptr},
};

// In the table, dim 0 with capacity 0 reports the dimension, and capacity 2^30 at dim 2^40 reports
// the overflow of 2^70 rather than the capacity limit, which shows the order of the checks.
TEST(ApproxIndexBuilder, ChecksParametersInOrder) {
  for (const BuildCase& c : kBuildCases) {
    // Only dim, capacity and M vary; ef_construction 200, seed 42 and L2 stay from the baseline.
    ApproxIndexBuilder b = builder(c.dim);
    b.capacity = c.capacity;
    b.m = c.m;
    Result<ApproxIndex> built = b.build();
    if (c.error == nullptr) {
      EXPECT_TRUE(built.ok()) << c.name;
    } else {
      ASSERT_FALSE(built.ok()) << c.name;
      // The whole display string is compared, so any change of wording or prefix fails here.
      EXPECT_EQ(built.error().display(), c.error) << c.name;
    }
  }
}

TEST(ApproxIndexBuilder, DerivesTheFixedParameters) {
  struct Case {
    uint64_t m, ef_construction, expected_ef_construction;
  };
  // An ef_construction below M is raised to M (16 and 1 give 16, 32 and 10 give 32); one equal to
  // or above M is kept.
  for (const Case& c : {Case{16, 200, 200}, Case{16, 1, 16}, Case{16, 0, 16}, Case{2, 2, 2},
                        Case{32, 10, 32}}) {
    ApproxIndexBuilder b = builder(8);
    b.m = c.m;
    b.ef_construction = c.ef_construction;
    ApproxIndex index = std::move(b.build()).value();
    const GraphParams& p = index.params();
    EXPECT_EQ(p.m, c.m);
    EXPECT_EQ(p.m_max(), c.m);
    EXPECT_EQ(p.m_max0(), 2 * c.m);
    EXPECT_EQ(p.ef_construction, c.expected_ef_construction);
    // For example, M 16 gives 1 / ln 16, about 0.3607.
    EXPECT_DOUBLE_EQ(p.mult(), 1 / std::log(double(c.m)));
  }
}

TEST(ApproxIndex, StartsEmptyWithDefaults) {
  ApproxIndexBuilder b = builder(3);
  b.seed = 9;
  b.metric = Metric::Cosine;
  ApproxIndex index = std::move(b.build()).value();
  EXPECT_EQ(index.dim(), 3u);
  EXPECT_EQ(index.metric(), Metric::Cosine);
  EXPECT_EQ(index.capacity(), 100000u);
  EXPECT_EQ(index.seed(), 9u);
  // 50 is the ef_search of a new index, with no call to set it.
  EXPECT_EQ(index.get_ef_search(), 50u);
  EXPECT_EQ(index.len(), 0u);
  EXPECT_EQ(index.tombstones(), 0u);
  EXPECT_FALSE(index.contains(0));
  EXPECT_EQ(index.get_vector(0).error().display(), "vector not found: 0");
  const GraphSnapshot snap = index.snapshot();
  EXPECT_FALSE(snap.entry_point.has_value());
  EXPECT_EQ(snap.max_level, -1);
  EXPECT_TRUE(snap.ext_ids.empty());
  // An empty index has drawn nothing from its generator: it still equals a fresh StdRng with the
  // same seed.
  EXPECT_EQ(snap.rng, StdRng(9));
}

TEST(ApproxIndex, EfSearchTakesAnyValue) {
  ApproxIndex index = std::move(builder(2).build()).value();
  // Neither 0 nor the largest uint64 is clamped when set.
  for (uint64_t ef : {uint64_t{0}, uint64_t{7}, ~uint64_t{0}}) {
    index.set_ef_search(ef);
    EXPECT_EQ(index.get_ef_search(), ef);
  }
}

// Capacity 3 does not cap the index: all 50 adds succeed and the last row reads back unchanged.
TEST(ApproxIndex, GrowsPastItsCapacity) {
  ApproxIndexBuilder b = builder(2);
  b.capacity = 3;
  ApproxIndex index = std::move(b.build()).value();
  for (uint64_t id = 0; id < 50; ++id) {
    ASSERT_TRUE(index.add(id, std::vector<float>{float(id), 1}).ok());
  }
  EXPECT_EQ(index.len(), 50u);
  EXPECT_EQ(index.get_vector(49).value(), (std::vector<float>{49, 1}));
}

TEST(ChunkedVectors, ChunkLengthIsAboutOneMebibyteOfFloats) {
  struct Case {
    uint64_t dim, chunk_len;
  };
  // The chunk length is 262144 floats over dim, rounded down to a power of two and at least 1: dim
  // 3 gives 87381, which rounds down to 65536, and dim 1000000 gives 0, which becomes 1.
  for (const Case& c : {Case{1, 262144}, Case{3, 65536}, Case{4, 65536}, Case{5, 32768},
                        Case{128, 2048}, Case{262143, 1}, Case{262144, 1}, Case{1000000, 1}}) {
    EXPECT_EQ(ChunkedVectors::chunk_len_for(c.dim), c.chunk_len) << "dim " << c.dim;
  }
}

// Vectors keep their address while chunks are added.
TEST(ChunkedVectors, VectorsNeverMove) {
  // Above 262144 floats each chunk holds a single vector, so every push adds a chunk.
  const uint64_t dim = 300000;  // one vector per chunk
  ChunkedVectors pushed(dim, 0);
  std::vector<const float*> addresses;
  for (int s = 0; s < 6; ++s) {
    std::vector<float> v(dim, float(s));
    // v is destroyed each iteration, so the check against it afterwards shows that push copies the
    // row.
    pushed.push(v.data());
    addresses.push_back(pushed.at(s));
  }
  for (uint64_t s = 0; s < 6; ++s) {
    EXPECT_EQ(pushed.at(s), addresses[s]);
    EXPECT_EQ(pushed.at(s)[dim - 1], float(s));
  }
}

// Past the first few chunks, chunks come in slabs whose later chunks wait
// for pushes; a buffer kept meanwhile takes its place before them.
TEST(ChunkedVectors, KeptBufferGoesBeforeWaitingSlabChunks) {
  const uint64_t dim = 300000;  // one vector per chunk, four per slab
  auto row = [&](uint64_t s) { return std::vector<float>(dim, float(s)); };
  ChunkedVectors storage(dim, 0);
  // Slot 4 opens a slab, leaving chunks waiting for later pushes.
  for (uint64_t s = 0; s < 5; ++s) storage.push(row(s).data());  // the fifth opens a slab

  BulkVector<float> batch;
  for (uint64_t s = 5; s < 8; ++s) {
    const std::vector<float> v = row(s);
    batch.insert(batch.end(), v.begin(), v.end());
  }
  const float* values = batch.data();
  storage.keep(std::move(batch));
  for (uint64_t i = 0; i < 3; ++i) storage.push(values + i * dim);
  for (uint64_t s = 8; s < 14; ++s) storage.push(row(s).data());  // the waiting chunks, then a slab
  ASSERT_EQ(storage.size(), 14u);
  // Slot 5 is the kept buffer's own memory, not a copy.
  EXPECT_EQ(storage.at(5), values);
  EXPECT_EQ(storage.at(7), values + 2 * dim);
  // Wherever a slot's storage lies, each slot holds the row pushed for it.
  for (uint64_t s = 0; s < 14; ++s) {
    EXPECT_EQ(storage.at(s)[0], float(s)) << s;
    EXPECT_EQ(storage.at(s)[dim - 1], float(s)) << s;
  }
}

// A buffer handed to keep() becomes the storage of the whole chunks it
// fills: vectors that complete the current chunk and those after the last
// whole chunk are copied, the rest stay where they are.
TEST(ChunkedVectors, KeptBufferHoldsItsWholeChunks) {
  const uint64_t dim = 3;  // 65,536 vectors a chunk
  auto row = [](uint64_t s) { return std::vector<float>{float(s), 0, 1}; };
  ChunkedVectors storage(dim, 0);
  for (uint64_t s = 0; s < 10; ++s) storage.push(row(s).data());

  SmallPageVector<float> small;
  for (uint64_t s = 10; s < 20; ++s) small.insert(small.end(), {float(s), 0, 1});
  // Ten vectors cannot fill a 65536-vector chunk, so the buffer stays with the caller, still 30
  // floats long.
  storage.keep(std::move(small));  // fills no whole chunk: left with the caller
  EXPECT_EQ(small.size(), 30u);

  // 10 stored plus 65526 complete chunk 0, the next 65536 fill chunk 1 exactly, and 74 remain as a
  // tail.
  const uint64_t first = 10, count = 65526 + 65536 + 74;
  BulkVector<float> batch;
  for (uint64_t s = first; s < first + count; ++s) {
    const std::vector<float> v = row(s);
    batch.insert(batch.end(), v.begin(), v.end());
  }
  const float* values = batch.data();
  storage.keep(std::move(batch));
  EXPECT_TRUE(batch.empty());
  for (uint64_t i = 0; i < count; ++i) storage.push(values + i * dim);
  storage.push(row(first + count).data());
  ASSERT_EQ(storage.size(), first + count + 1);
  EXPECT_NE(storage.at(first), values);                           // completes chunk 0
  EXPECT_EQ(storage.at(65536), values + 65526 * dim);             // chunk 1, in place
  EXPECT_EQ(storage.at(2 * 65536 - 1), values + (65526 + 65535) * dim);
  EXPECT_NE(storage.at(2 * 65536), values + (65526 + 65536) * dim);  // the tail is copied
  // The probes sit at each region's edges: the first rows, the first copied row, both ends of
  // chunk 1, the tail's start and end, and the final push.
  for (uint64_t s : {0u, 9u, 10u, 65535u, 65536u, 131071u, 131072u, 131145u, 131146u}) {
    EXPECT_EQ(storage.at(s)[0], float(s)) << s;
  }
}

}  // namespace
}  // namespace zudarav
