// What every index class promises alike, written once as a typed table over
// the classes: batches all or nothing with the same checks and messages, the
// order of the search argument checks, and saves that fail leaving the
// destination as it was.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <random>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "approx/approx_index.h"
#include "disk/disk_index.h"
#include "disk/disk_index_builder.h"
#include "flat/flat_index.h"
#include "gaussian.h"
#include "temp_dir.h"

namespace zudarav {
namespace {

using testing::FileSizeLimit;
using testing::SaveScene;
using testing::TempDir;

// n rows of dim normally distributed floats under ids 0..n-1.
struct Rows {
  std::vector<uint64_t> ids;
  std::vector<float> floats;
};

Rows random_rows(uint64_t n, uint64_t dim) {
  std::mt19937 rng(3);
  Rows rows{std::vector<uint64_t>(n), testing::gaussian(rng, n * dim)};
  for (uint64_t i = 0; i < n; ++i) rows.ids[i] = i;
  return rows;
}

// An empty writable index of each class.
template <class Index>
Index empty(uint64_t dim);
template <>
FlatIndex empty(uint64_t dim) {
  return std::move(FlatIndex::create(dim, Metric::L2)).value();
}
template <>
ApproxIndex empty(uint64_t dim) {
  return std::move(ApproxIndexBuilder{.dim = dim, .capacity = 100, .m = 4,
                                      .ef_construction = 8, .seed = 1, .metric = Metric::L2}
                       .build())
      .value();
}
template <>
DiskIndexBuilder empty(uint64_t dim) {
  return std::move(DiskIndexBuilder::create(dim, Metric::L2)).value();
}

// The in-memory indexes take the batch's buffer; the builder copies it.
template <class Index>
Status add_batch(Index& index, const std::vector<uint64_t>& ids, const std::vector<float>& floats) {
  if constexpr (std::is_same_v<Index, DiskIndexBuilder>) {
    return index.add_batch(ids, floats);
  } else {
    return index.add_batch(ids, BulkVector<float>(floats.begin(), floats.end()));
  }
}

template <class Index>
Index filled(const Rows& rows, uint64_t dim) {
  Index index = empty<Index>(dim);
  EXPECT_TRUE(add_batch(index, rows.ids, rows.floats).ok());
  return index;
}

using Writable = ::testing::Types<FlatIndex, ApproxIndex, DiskIndexBuilder>;

// ---- Batches ----

template <class Index>
class Batches : public ::testing::Test {};
TYPED_TEST_SUITE(Batches, Writable);

struct Refused {
  std::vector<uint64_t> ids;
  std::vector<float> floats;
  const char* message;
};

// Everything a refused batch must leave as it was.
std::pair<std::vector<uint64_t>, std::vector<std::vector<float>>> state(const FlatIndex& index) {
  std::vector<std::vector<float>> rows;
  for (uint64_t id : index.ids()) rows.push_back(index.get(id).value());
  return {index.ids(), rows};
}
GraphSnapshot state(const ApproxIndex& index) { return index.snapshot(); }
std::vector<uint64_t> state(const DiskIndexBuilder& builder) { return builder.ids(); }

TYPED_TEST(Batches, RefusedBatchesChangeNothing) {
  TypeParam index = empty<TypeParam>(2);
  ASSERT_TRUE(add_batch(index, {9}, {5, 5}).ok());
  const auto before = state(index);
  const Refused cases[] = {
      {{1, 2, 1}, {0, 0, 1, 1, 2, 2}, "duplicate id: 1"},
      {{3, 9}, {0, 0, 1, 1}, "duplicate id: 9"},
      {{1, 2}, {0, 0, NAN, 1}, "vector batch must contain only finite values"},
      // The float count is checked before any float is inspected.
      {{1, 2}, {0, NAN, 1}, "batch length mismatch: 2 ids need 4 floats at dimension 2, got 3"},
  };
  for (const Refused& c : cases) {
    EXPECT_EQ(add_batch(index, c.ids, c.floats).error().display(), c.message);
    EXPECT_EQ(index.ids(), std::vector<uint64_t>{9});
    EXPECT_TRUE(state(index) == before);
  }
  ASSERT_TRUE(add_batch(index, {}, {}).ok());
  EXPECT_TRUE(state(index) == before);
  // The ids a refused batch registered were withdrawn: each is free again.
  ASSERT_TRUE(add_batch(index, {1, 2, 3}, std::vector<float>(6, 1)).ok());
  ASSERT_TRUE(add_batch(index, {}, {}).ok());
  EXPECT_EQ(index.ids(), (std::vector<uint64_t>{9, 1, 2, 3}));
}

// n * dim overflowing is reported before the floats are looked at.
TYPED_TEST(Batches, SizeOverflowIsReported) {
  TypeParam index = empty<TypeParam>(uint64_t{1} << 40);
  const std::vector<uint64_t> ids(1 << 24);
  EXPECT_EQ(add_batch(index, ids, {}).error().display(),
            "invalid parameter: ids.len() * dim overflows usize");
}

// ---- Search argument checks ----

// A searchable index of each class holding rows; a DiskIndex maps the file
// a builder of the same rows wrote into dir.
template <class Index>
Index searchable(const Rows& rows, uint64_t dim, const TempDir& dir) {
  if constexpr (std::is_same_v<Index, DiskIndex>) {
    EXPECT_TRUE(filled<DiskIndexBuilder>(rows, dim).save(dir / "index").ok());
    return std::move(DiskIndex::open(dir / "index")).value();
  } else {
    return filled<Index>(rows, dim);
  }
}

template <class Index>
class SearchChecks : public ::testing::Test {};
using Searchable = ::testing::Types<FlatIndex, ApproxIndex, DiskIndex>;
TYPED_TEST_SUITE(SearchChecks, Searchable);

// The query's length, then its values, then k; an empty index answers a
// valid search with nothing, and a huge k costs only the results.
TYPED_TEST(SearchChecks, QueryThenK) {
  struct Case {
    std::vector<float> query;
    const char* message;
  };
  const Case cases[] = {
      {{NAN}, "dimension mismatch: expected 2, got 1"},
      {{1}, "dimension mismatch: expected 2, got 1"},
      {{NAN, 1, 2}, "dimension mismatch: expected 2, got 3"},
      {{1, NAN}, "query must contain only finite values"},
      {{INFINITY, 0}, "query must contain only finite values"},
      {{1, 2}, "k must be > 0"},
  };
  for (uint64_t n : {0, 1}) {
    SCOPED_TRACE(n);
    TempDir dir;
    const Rows rows{std::vector<uint64_t>(n, 7), std::vector<float>(2 * n, 1)};
    const TypeParam index = searchable<TypeParam>(rows, 2, dir);
    for (const Case& c : cases) {
      EXPECT_EQ(index.search(c.query, 0).error().display(), c.message);
      if constexpr (std::is_same_v<TypeParam, ApproxIndex>) {
        EXPECT_EQ(index.search_with(c.query, 0, 10).error().display(), c.message);
      }
    }
    EXPECT_EQ(index.search(std::vector<float>{1, 2}, ~uint64_t{0}).value().size(), n);
  }
}

// ---- Failed saves ----

// Runs as the unprivileged user "nobody" while it lives; for a test started
// as root.
class Unprivileged {
 public:
  Unprivileged() { EXPECT_EQ(::seteuid(65534), 0); }
  Unprivileged(const Unprivileged&) = delete;
  Unprivileged& operator=(const Unprivileged&) = delete;
  ~Unprivileged() { EXPECT_EQ(::seteuid(0), 0); }
};

// The size of the file index saves.
template <class Index>
uint64_t saved_size(const Index& index) {
  TempDir dir;
  EXPECT_TRUE(index.save(dir / "sized").ok());
  return std::filesystem::file_size(dir / "sized");
}

template <class Index>
class FailedSaves : public ::testing::Test {};
TYPED_TEST_SUITE(FailedSaves, Writable);

// Every way a save can fail, from creating the temporary file to the last
// flush, leaves the destination, the folder it names and the directory as
// they were, with no temporary file behind.
TYPED_TEST(FailedSaves, LeaveTheDestinationUnchanged) {
  const TypeParam small = filled<TypeParam>(random_rows(40, 8), 8);     // fits the write buffer
  const TypeParam large = filled<TypeParam>(random_rows(2000, 64), 64);  // several buffer loads
  ASSERT_GT(saved_size(small), 1024u);
  ASSERT_LT(saved_size(small), 8192u);
  ASSERT_GT(saved_size(large), 4u * 65536);
  struct Case {
    const char* name;
    const TypeParam* index;
    const char* destination;  // relative to the scratch directory
    rlim_t file_size_limit;   // 0: none
    bool unwritable_directory;
    LumraError::Kind kind;
    const char* message;
  };
  const Case cases[] = {
      {"missing directory", &small, "absent/index", 0, false, LumraError::Kind::FileNotFound,
       "create: No such file or directory (os error 2)"},
      {"destination is a directory", &small, "folder", 0, false, LumraError::Kind::Io,
       "rename: Is a directory (os error 21)"},
      {"unwritable directory", &small, "index", 0, true, LumraError::Kind::Io,
       "create: Permission denied (os error 13)"},
      {"file size limit while writing", &large, "index", 4096, false, LumraError::Kind::Io,
       "write: File too large (os error 27)"},
      {"file size limit while flushing", &small, "index", 1024, false, LumraError::Kind::Io,
       "flush: File too large (os error 27)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SaveScene scene("index");
    const std::filesystem::path& dir = scene.dir().path();

    Status status;
    {
      std::optional<FileSizeLimit> limit;
      if (c.file_size_limit > 0) limit.emplace(c.file_size_limit);
      std::optional<Unprivileged> user;
      if (c.unwritable_directory) {
        ::chmod(dir.c_str(), 0555);
        if (::geteuid() == 0) user.emplace();  // permission bits do not stop root
      }
      status = c.index->save(dir / c.destination);
      user.reset();
      ::chmod(dir.c_str(), 0700);
    }
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind(), c.kind);
    EXPECT_EQ(status.error().display(), c.message);
    EXPECT_TRUE(scene.unchanged());
  }
}

}  // namespace
}  // namespace zudarav
