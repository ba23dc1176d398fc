/*
 * Tests the disk index and its builder against each other and against the flat index. Craft spells
 * out a file header and its rows byte by byte. The OpenRejects cases feed those bytes to
 * DiskIndex::open, FlatIndex::load and FlatIndex::from_bytes, and each must report the first check
 * that fails; cases that break two rules at once fix the order of the checks. The builder tests
 * compare saved files with Craft bytes. The DiskIndex tests round-trip rows, match flat-index
 * search bit for bit, run searches from several threads, replace the file under an open mapping,
 * and close the index, both idle and with searches running.
 */
#include <sys/stat.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "disk/disk_index.h"
#include "disk/disk_index_builder.h"
#include "flat/flat_index.h"
#include "temp_dir.h"

namespace zudarav {
namespace {

using testing::FileSizeLimit;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Unwraps create for a dimension the calling test knows is accepted; moving the Result hands over
// its builder by value.
DiskIndexBuilder make_builder(size_t dim, Metric metric = Metric::L2) {
  return std::move(DiskIndexBuilder::create(dim, metric)).value();
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
// void, and the failure message still records the error's text.
DiskIndex open_ok(const std::filesystem::path& path, Quantize quantize = Quantize::None) {
  Result<DiskIndex> opened = DiskIndex::open(path, nullptr, quantize);
  EXPECT_TRUE(opened.ok()) << opened.error().display();
  return std::move(opened).value();
}

template <class T>
void append(std::vector<char>& bytes, T value) {
  // Appends the object's bytes in host byte order, with no conversion or padding; every header
  // field and row value of Craft goes through here.
  const char* raw = reinterpret_cast<const char*>(&value);
  bytes.insert(bytes.end(), raw, raw + sizeof value);
}

// A disk index file spelled out field by field; the defaults describe a
// valid two-row file of dimension 2.
struct Craft {
  // Becomes the gtest parameter name, so within the suite it holds only letters, digits and
  // underscores and is unique.
  const char* name;
  const char* magic = "LRDB";
  uint32_t version = 1;
  uint64_t dim = 2;
  uint64_t count = 2;
  uint32_t metric = 0;
  uint32_t reserved = 0;
  std::vector<uint64_t> ids = {10, 20};
  std::vector<float> floats = {0.5f, 1, 2, -3};
  long resize_by = 0;  // bytes appended (> 0) or cut from the end (< 0)
  size_t keep_only = std::numeric_limits<size_t>::max();  // bytes kept from the start

  std::vector<char> bytes() const {
    // The header is 32 bytes: 4 magic, 4 version, 8 dim, 8 count, 4 metric and 4 reserved. Then
    // come the 8-byte ids and the 4-byte floats, so the defaults make 32 + 16 + 16 = 64 bytes.
    std::vector<char> out(magic, magic + 4);
    append(out, version);
    append(out, dim);
    append(out, count);
    append(out, metric);
    append(out, reserved);
    // The ids and floats are written as given, not sized from dim and count, so a case can declare
    // more or fewer rows than it carries.
    for (uint64_t id : ids) append(out, id);
    for (float x : floats) append(out, x);
    // resize_by = -1 leaves 63 of the default 64 bytes, and a positive value pads with zero bytes.
    // keep_only then caps the length, so keep_only = 0 gives an empty file whatever the other
    // fields say.
    out.resize(std::min(keep_only, static_cast<size_t>(static_cast<long>(out.size()) + resize_by)));
    return out;
  }
};

// Builds a float from an exact bit pattern, for values that a literal cannot spell.
float bits_to_float(uint32_t bits) { return std::bit_cast<float>(bits); }

struct RejectedCase {
  Craft file;
  const char* message;  // after "corrupt file: "
};

class OpenRejects : public ::testing::TestWithParam<RejectedCase> {};

// A flat index reads the same file, from disk or from memory at an odd
// address, with the same checks; so does either index when it codes the
// rows as it checks them.
TEST_P(OpenRejects, WithTheFirstFailingCheck) {
  TempDir dir;
  const std::vector<char> bytes = GetParam().file.bytes();
  write_bytes(dir / "index", bytes);
  // One spare byte in front lets subspan(1) start the file one byte past the vector's start, an
  // odd address, so from_bytes reads 8-byte ids and floats that are not aligned. The guard skips
  // memcpy for the empty file, where data() may be null.
  std::vector<std::byte> shifted(bytes.size() + 1);
  if (!bytes.empty()) std::memcpy(shifted.data() + 1, bytes.data(), bytes.size());
  const std::string expected = std::string("corrupt file: ") + GetParam().message;

  // Both quantize settings must fail with the same text, so coding the rows during the value pass
  // must not change which error wins.
  for (Quantize quantize : {Quantize::None, Quantize::Int8}) {
    SCOPED_TRACE(quantize == Quantize::None ? "without codes" : "with codes");
    Result<DiskIndex> opened = DiskIndex::open(dir / "index", nullptr, quantize);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().kind(), LumraError::Kind::Corrupt);
    EXPECT_EQ(opened.error().display(), expected);
    Result<FlatIndex> loaded = FlatIndex::load(dir / "index", nullptr, quantize);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().display(), expected);
    Result<FlatIndex> from_bytes =
        FlatIndex::from_bytes(std::span(shifted).subspan(1), nullptr, quantize);
    ASSERT_FALSE(from_bytes.ok());
    EXPECT_EQ(from_bytes.error().kind(), LumraError::Kind::Corrupt);
    EXPECT_EQ(from_bytes.error().display(), expected);
  }
}

// Returns 2 to the given power. ids_past_64_bits uses 2^61 - 1 rows of dimension 1, whose ids
// alone take 2^64 - 8 bytes and still fit; only adding the header and floats overflows.
constexpr uint64_t k2p(int power) { return uint64_t{1} << power; }

// Rows enough for several steps of open's pass over the floats, the very
// last float not finite.
constexpr uint64_t kLongCount = 3000;
std::vector<uint64_t> long_ids() {
  std::vector<uint64_t> ids(kLongCount);
  for (uint64_t i = 0; i < kLongCount; ++i) ids[i] = i;
  return ids;
}
// 3000 rows of dimension 2 give 6000 floats, all 0.5 except the last.
std::vector<float> long_floats_nan_last() {
  std::vector<float> floats(2 * kLongCount, 0.5f);
  floats.back() = NAN;
  return floats;
}
// Floats whose squares overflow, and one infinity, at floats[at].
std::vector<float> long_floats_big_with_inf(size_t at) {
  // -3e38 squared is far beyond the float maximum of about 3.4e38, so every row's sum of squares
  // is infinite even though each value is finite. The infinity must still be told apart from those
  // overflows.
  std::vector<float> floats(2 * kLongCount, -3e38f);
  floats[at] = INFINITY;
  return floats;
}

// Cases that break two rules show the order of checks: size before magic, magic before version,
// version before metric, metric before reserved, reserved before the zero-dimension rule, length
// before values, and values before duplicate ids. dim_2_62 needs dim * 4 = 2^64. In
// sum_past_64_bits the ids take 2^63 bytes and the floats 3 * 2^62, each fitting but not together.
// widest_row has one row of 2^64 - 4 bytes, which overflows once the header and id are added.
// one_row_more declares 48 bytes against 64 present.
INSTANTIATE_TEST_SUITE_P(
    CraftedFiles, OpenRejects,
    ::testing::Values(
        RejectedCase{{.name = "empty", .keep_only = 0}, "file too small"},
        RejectedCase{{.name = "header_minus_one", .keep_only = 31}, "file too small"},
        RejectedCase{{.name = "short_with_bad_magic", .magic = "XXXX", .keep_only = 8},
                     "file too small"},
        RejectedCase{{.name = "bad_magic", .magic = "LRDX"}, "invalid magic"},
        RejectedCase{{.name = "lower_case_magic", .magic = "lrdb", .version = 7},
                     "invalid magic"},
        RejectedCase{{.name = "version_2", .version = 2}, "unsupported version: 2"},
        RejectedCase{{.name = "version_0", .version = 0}, "unsupported version: 0"},
        RejectedCase{{.name = "version_max", .version = 0xffffffff, .metric = 9},
                     "unsupported version: 4294967295"},
        RejectedCase{{.name = "metric_3", .metric = 3}, "invalid metric in file"},
        RejectedCase{{.name = "metric_max", .metric = 0xffffffff, .reserved = 1},
                     "invalid metric in file"},
        RejectedCase{{.name = "reserved", .reserved = 1}, "reserved header bytes are not zero"},
        RejectedCase{{.name = "reserved_high_bit", .dim = 0, .count = 1, .reserved = 0x80000000},
                     "reserved header bytes are not zero"},
        RejectedCase{{.name = "zero_dim_with_rows", .dim = 0, .count = 1, .ids = {1}, .floats = {}},
                     "zero dimension with vectors"},
        RejectedCase{{.name = "dim_2_62", .dim = k2p(62), .count = k2p(61)},
                     "dimension overflows a byte count"},
        RejectedCase{{.name = "count_2_61", .dim = 1, .count = k2p(61), .ids = {}, .floats = {}},
                     "size overflow"},
        RejectedCase{{.name = "floats_2_62", .dim = 4, .count = k2p(60)}, "size overflow"},
        RejectedCase{{.name = "floats_past_64_bits", .dim = k2p(40), .count = k2p(40)},
                     "size overflow"},
        RejectedCase{{.name = "ids_past_64_bits", .dim = 1, .count = k2p(61) - 1}, "size overflow"},
        RejectedCase{{.name = "sum_past_64_bits", .dim = 3, .count = k2p(60)}, "size overflow"},
        RejectedCase{{.name = "widest_row", .dim = k2p(62) - 1, .count = 1}, "size overflow"},
        RejectedCase{{.name = "one_byte_more", .resize_by = 1}, "file longer than its header declares"},
        RejectedCase{{.name = "one_row_more", .count = 1}, "file longer than its header declares"},
        RejectedCase{{.name = "header_only_with_trailer", .count = 0, .ids = {}, .floats = {},
                      .resize_by = 4},
                     "file longer than its header declares"},
        RejectedCase{{.name = "one_byte_less", .resize_by = -1}, "file truncated"},
        RejectedCase{{.name = "huge_count_tiny_file", .dim = 1, .count = k2p(40)}, "file truncated"},
        // The length is checked before any value, so a trailing NaN row
        // beyond the declared rows is "longer", not "not finite".
        RejectedCase{{.name = "nan_beyond_declared", .count = 1, .ids = {1, 2},
                      .floats = {0, 0, NAN, NAN}},
                     "file longer than its header declares"},
        RejectedCase{{.name = "nan_last", .floats = {1, 2, 3, NAN}},
                     "corrupted file: vector values must be finite"},
        // A cosine file takes row norms on the same pass, chunk by chunk.
        RejectedCase{{.name = "cosine_nan_in_last_chunk", .count = kLongCount, .metric = 1,
                      .ids = long_ids(), .floats = long_floats_nan_last()},
                     "corrupted file: vector values must be finite"},
        RejectedCase{{.name = "l2_nan_in_last_chunk", .count = kLongCount, .metric = 0,
                      .ids = long_ids(), .floats = long_floats_nan_last()},
                     "corrupted file: vector values must be finite"},
        RejectedCase{{.name = "dot_nan_in_last_chunk", .count = kLongCount, .metric = 2,
                      .ids = long_ids(), .floats = long_floats_nan_last()},
                     "corrupted file: vector values must be finite"},
        // Rows whose squares overflow on their own, one infinity among them.
        RejectedCase{{.name = "inf_among_overflowing_squares", .count = kLongCount, .metric = 0,
                      .ids = long_ids(), .floats = long_floats_big_with_inf(2 * 1717 + 1)},
                     "corrupted file: vector values must be finite"},
        RejectedCase{{.name = "inf_first", .floats = {INFINITY, 2, 3, 4}},
                     "corrupted file: vector values must be finite"},
        RejectedCase{{.name = "minus_inf", .floats = {1, -INFINITY, 3, 4}},
                     "corrupted file: vector values must be finite"},
        RejectedCase{{.name = "signalling_nan", .floats = {1, 2, bits_to_float(0xff800001u), 4}},
                     "corrupted file: vector values must be finite"},
        RejectedCase{{.name = "duplicate_ids", .ids = {7, 7}}, "duplicate vector id"},
        RejectedCase{{.name = "nan_and_duplicate_ids", .ids = {7, 7}, .floats = {1, 2, 3, NAN}},
                     "corrupted file: vector values must be finite"}),
    [](const ::testing::TestParamInfo<RejectedCase>& info) { return info.param.file.name; });

TEST(DiskIndexOpen, AcceptsTheLargestFiniteValuesAndAnEmptyHeader) {
  TempDir dir;
  // big is finite, but its square overflows to infinity. denorm_min and -0.0 check that subnormals
  // and negative zero are accepted, and the ids 0 and 2^64 - 1 cover both ends of the id range.
  const float big = std::numeric_limits<float>::max();
  const float tiny = std::numeric_limits<float>::denorm_min();
  write_bytes(dir / "edge", Craft{.name = "edge", .ids = {0, ~uint64_t{0}},
                                  .floats = {big, -big, tiny, -0.0f}}
                                .bytes());
  // With codes, the first row's sum of squares overflows: the row's values
  // are then checked one by one.
  for (Quantize quantize : {Quantize::None, Quantize::Int8}) {
    DiskIndex edge = open_ok(dir / "edge", quantize);
    // The second row's first value comes back as exactly denorm_min under both quantize settings,
    // so it is not flushed to zero.
    EXPECT_EQ(edge.get(~uint64_t{0}).value()[0], tiny);
  }

  // Dimension 0 with count 0 is accepted, unlike zero_dim_with_rows; metric code 2 is read as Dot.
  write_bytes(dir / "empty",
              Craft{.name = "empty", .dim = 0, .count = 0, .metric = 2, .ids = {}, .floats = {}}
                  .bytes());
  DiskIndex empty = open_ok(dir / "empty");
  EXPECT_EQ(empty.dim(), 0u);
  EXPECT_EQ(empty.len(), 0u);
  EXPECT_EQ(empty.metric(), Metric::Dot);
  // An empty query matches dimension 0, and a search over no rows gives an empty list rather than
  // an error.
  EXPECT_TRUE(empty.search({}, 5).value().empty());
  EXPECT_FALSE(empty.contains(0).value());
}

TEST(DiskIndexOpen, ReportsFileSystemFailures) {
  TempDir dir;
  // Both the kind and the text come from the OS error, here ENOENT.
  Result<DiskIndex> missing = DiskIndex::open(dir / "absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), LumraError::Kind::FileNotFound);
  EXPECT_EQ(missing.error().display(), "open: No such file or directory (os error 2)");

  // A directory opens for reading but cannot be mapped.
  Result<DiskIndex> directory = DiskIndex::open(dir.path());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().kind(), LumraError::Kind::Io);
  EXPECT_EQ(directory.error().display(), "mmap: No such device (os error 19)");
  // FlatIndex::load reports the same two failures with the same text.
  EXPECT_EQ(FlatIndex::load(dir / "absent").error().display(), missing.error().display());
  EXPECT_EQ(FlatIndex::load(dir.path()).error().display(), directory.error().display());
}

// Only a regular file is mapped: a FIFO without a writer, a device and a
// directory are refused at once, before anything is read.
TEST(DiskIndexOpen, RefusesWhatItCannotMapUnread) {
  TempDir dir;
  // A blocking open for reading on a FIFO waits for a writer, so this test would hang unless the
  // FIFO is refused without that wait.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // /dev/zero is a character device, and all three paths give the same ENODEV text.
  for (const std::filesystem::path& path :
       {dir / "fifo", std::filesystem::path("/dev/zero"), dir.path()}) {
    const Result<DiskIndex> opened = DiskIndex::open(path);
    ASSERT_FALSE(opened.ok()) << path;
    EXPECT_EQ(opened.error().kind(), LumraError::Kind::Io);
    EXPECT_EQ(opened.error().display(), "mmap: No such device (os error 19)");
  }
}

TEST(DiskIndexBuilder, CreateChecksDimension) {
  // 2^62 floats take 2^64 bytes, one past what 64 bits hold. 2^62 - 1 floats take 2^64 - 4 bytes
  // and are accepted.
  EXPECT_EQ(DiskIndexBuilder::create(0, Metric::L2).error().display(), "dimension must be > 0");
  EXPECT_EQ(DiskIndexBuilder::create(k2p(62), Metric::L2).error().display(),
            "invalid parameter: dim * size_of::<f32>() overflows usize");
  EXPECT_TRUE(DiskIndexBuilder::create(k2p(62) - 1, Metric::Cosine).ok());
}

TEST(DiskIndexBuilder, RejectedRowsChangeNothing) {
  DiskIndexBuilder builder = make_builder(3);
  ASSERT_TRUE(builder.add(1, std::vector<float>{1, 2, 3}).ok());
  struct Case {
    uint64_t id;
    std::vector<float> vector;
    const char* message;
  };
  // Each case breaks two rules or reuses id 1. The messages therefore fix the order: length is
  // checked before finiteness, and finiteness before the duplicate id.
  const Case cases[] = {
      {2, {1, 2}, "dimension mismatch: expected 3, got 2"},
      {2, {1, NAN, 2, 3}, "dimension mismatch: expected 3, got 4"},
      {2, {1, NAN, 2}, "vector must contain only finite values"},
      {1, {1, -INFINITY, 2}, "vector must contain only finite values"},
      {1, {4, 5, 6}, "duplicate id: 1"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    EXPECT_EQ(builder.add(c.id, c.vector).error().display(), c.message);
    // A refused add leaves the row count at one.
    EXPECT_EQ(builder.len(), 1u);
  }
  ASSERT_TRUE(builder.save(dir / "one").ok());
  // A 32-byte header, one 8-byte id and three 4-byte floats: only the first row was kept.
  EXPECT_EQ(read_bytes(dir / "one").size(), 32u + 8 + 12);
}

TEST(DiskIndexBuilder, WritesTheExactLayout) {
  TempDir dir;
  const std::pair<Metric, uint32_t> metrics[] = {
      {Metric::L2, 0}, {Metric::Cosine, 1}, {Metric::Dot, 2}};
  // These are the header's metric codes: L2 is 0, Cosine 1 and Dot 2.
  for (auto [metric, code] : metrics) {
    DiskIndexBuilder builder = make_builder(3, metric);
    // A builder with no rows saves just the 32-byte header with count 0.
    ASSERT_TRUE(builder.save(dir / "empty").ok());
    EXPECT_EQ(read_bytes(dir / "empty"),
              (Craft{.name = "", .dim = 3, .count = 0, .metric = code, .ids = {}, .floats = {}}
                   .bytes()));

    // An id with eight distinct bytes pins down their order in the file. -0.0, the subnormal 1e-40
    // and 3e38 must be stored unchanged under every metric, Cosine included.
    ASSERT_TRUE(builder.add(0x0102030405060708, std::vector<float>{1.5f, -2, 0}).ok());
    ASSERT_TRUE(builder.add(3, std::vector<float>{-0.0f, 1e-40f, 3e38f}).ok());
    // Saving the empty builder earlier did not stop it from taking rows afterwards.
    ASSERT_TRUE(builder.save(dir / "two").ok());
    std::vector<char> expected =
        Craft{.name = "", .dim = 3, .count = 2, .metric = code, .ids = {0x0102030405060708, 3},
              .floats = {1.5f, -2, 0, -0.0f, 1e-40f, 3e38f}}
            .bytes();
    // 32 + 2 * 8 + 6 * 4 = 72 bytes.
    ASSERT_EQ(expected.size(), 72u);
    EXPECT_EQ(read_bytes(dir / "two"), expected);
  }
}

TEST(DiskIndex, RoundTripsRowsInOrder) {
  TempDir dir;
  DiskIndexBuilder builder = make_builder(4, Metric::Cosine);
  // A fixed seed makes the rows the same on every run.
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  std::vector<std::pair<uint64_t, std::vector<float>>> rows;
  for (uint64_t i = 0; i < 300; ++i) {
    std::vector<float> v(4);
    for (float& x : v) x = normal(rng);
    // Each id adds a multiple of 7919 to i shifted into bits 40 and up, so the ids use high bits.
    // i = 0 gives 0 and every later id is at least 7919, so id 1 is never stored.
    rows.push_back({i * 7919 + (i << 40), v});
    ASSERT_TRUE(builder.add(rows.back().first, v).ok());
  }
  ASSERT_TRUE(builder.save(dir / "index").ok());
  DiskIndex index = open_ok(dir / "index");
  EXPECT_EQ(index.dim(), 4u);
  EXPECT_EQ(index.len(), 300u);
  EXPECT_EQ(index.metric(), Metric::Cosine);
  for (const auto& [id, v] : rows) {
    ASSERT_TRUE(index.contains(id).value());
    const std::vector<float> stored = index.get(id).value();
    // Rows saved under Cosine come back exactly as added, not normalized.
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), v.begin(), v.end()));
  }
  EXPECT_FALSE(index.contains(1).value());
  EXPECT_EQ(index.get(1).error().display(), "vector not found: 1");
  EXPECT_EQ(index.get(1).error().kind(), LumraError::Kind::VectorNotFound);
}

// The same rows in the same order give the same list, bit for bit, as the
// flat index: same kernels, same candidate order, same selection.
TEST(DiskIndex, SearchEqualsFlatIndex) {
  TempDir dir;
  constexpr size_t kDim = 7, kRows = 700;  // not a multiple of the scan block
  std::mt19937 rng(11);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> vectors;
  for (size_t i = 0; i < kRows; ++i) {
    std::vector<float> v(kDim);
    // Every tenth row repeats an earlier one, so ties are broken by id.
    if (i % 10 == 9) {
      // i / 2 is always below i, so the copied row already exists: row 9 copies row 4, and row 19
      // copies row 9.
      v = vectors[i / 2];
    } else {
      for (float& x : v) x = normal(rng);
    }
    vectors.push_back(v);
  }
  // vectors[4] has an exact twin at row 9. The zero query gives every row a Dot score of 0, so
  // that order rests on tie-breaking alone.
  std::vector<std::vector<float>> queries = {vectors[4], std::vector<float>(kDim, 0.0f)};
  for (int q = 0; q < 5; ++q) {
    std::vector<float> v(kDim);
    for (float& x : v) x = normal(rng);
    queries.push_back(v);
  }
  for (Metric metric : {Metric::L2, Metric::Cosine, Metric::Dot}) {
    DiskIndexBuilder builder = make_builder(kDim, metric);
    FlatIndex flat = std::move(FlatIndex::create(kDim, metric)).value();
    for (size_t i = 0; i < kRows; ++i) {
      // Row 0 gets id 2100 and row 699 gets id 3.
      uint64_t id = (kRows - i) * 3;  // ids descend, so id order differs from row order
      ASSERT_TRUE(builder.add(id, vectors[i]).ok());
      ASSERT_TRUE(flat.add(id, vectors[i]).ok());
    }
    ASSERT_TRUE(builder.save(dir / "index").ok());
    DiskIndex disk = open_ok(dir / "index");
    for (const auto& query : queries) {
      // kRows + 5 asks for more rows than exist, so both indexes must return all 700; kRows - 1
      // leaves out exactly one row.
      for (size_t k : {size_t{1}, size_t{10}, kRows - 1, kRows + 5}) {
        std::vector<SearchResult> expected = flat.search(query, k).value();
        std::vector<SearchResult> got = disk.search(query, k).value();
        ASSERT_EQ(got.size(), std::min(k, kRows));
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
          EXPECT_EQ(got[i].id, expected[i].id);
          // Bit patterns are compared, so any difference in rounding, or between 0 and -0, fails
          // the test.
          EXPECT_EQ(std::bit_cast<uint32_t>(got[i].distance),
                    std::bit_cast<uint32_t>(expected[i].distance));
        }
      }
    }
  }
}

TEST(DiskIndex, ConcurrentSearchesAgree) {
  TempDir dir;
  DiskIndexBuilder builder = make_builder(16, Metric::Dot);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> uniform(-1, 1);
  for (uint64_t id = 0; id < 2000; ++id) {
    std::vector<float> v(16);
    for (float& x : v) x = uniform(rng);
    ASSERT_TRUE(builder.add(id, v).ok());
  }
  ASSERT_TRUE(builder.save(dir / "index").ok());
  // The index is const: search runs on one shared const object from several threads at once.
  const DiskIndex index = open_ok(dir / "index");
  std::vector<float> query(16, 0.25f);
  const std::vector<SearchResult> serial = index.search(query, 20).value();
  auto worker = [&] {
    for (int i = 0; i < 50; ++i) {
      // An ASSERT inside the lambda returns only from that worker, but it still marks the test
      // failed.
      std::vector<SearchResult> got = index.search(query, 20).value();
      ASSERT_EQ(got.size(), serial.size());
      for (size_t j = 0; j < got.size(); ++j) ASSERT_EQ(got[j].id, serial[j].id);
    }
  };
  std::thread a(worker), b(worker), c(worker);
  a.join();
  b.join();
  c.join();
}

// Saving again over a mapped file swaps in a new inode; the open index keeps
// reading the file it mapped.
TEST(DiskIndex, ReplacingTheFileKeepsTheMappedContents) {
  TempDir dir;
  DiskIndexBuilder builder = make_builder(2);
  ASSERT_TRUE(builder.add(1, std::vector<float>{1, 1}).ok());
  ASSERT_TRUE(builder.save(dir / "index").ok());
  // old_index maps the file that holds only id 1.
  DiskIndex old_index = open_ok(dir / "index");

  // The builder still holds id 1, so this save writes both rows.
  ASSERT_TRUE(builder.add(2, std::vector<float>{2, 2}).ok());
  ASSERT_TRUE(builder.save(dir / "index").ok());
  DiskIndex new_index = open_ok(dir / "index");

  EXPECT_EQ(old_index.len(), 1u);
  EXPECT_FALSE(old_index.contains(2).value());
  EXPECT_EQ(old_index.get(1).value()[0], 1.0f);
  EXPECT_EQ(old_index.search(std::vector<float>{2, 2}, 5).value().size(), 1u);
  EXPECT_EQ(new_index.len(), 2u);
  EXPECT_EQ(new_index.search(std::vector<float>{2, 2}, 5).value()[0].id, 2u);
  // Only the final file is left in the directory; the save leaves no side file behind.
  EXPECT_EQ(dir.entries(), std::set<std::string>{"index"});
}

TEST(DiskIndex, CallsAfterCloseAreRefused) {
  TempDir dir;
  DiskIndexBuilder builder = make_builder(2);
  ASSERT_TRUE(builder.add(4, std::vector<float>{1, 2}).ok());
  ASSERT_TRUE(builder.save(dir / "index").ok());
  DiskIndex index = open_ok(dir / "index");
  EXPECT_EQ(index.ids().value(), std::vector<uint64_t>{4});
  EXPECT_FALSE(index.closed());
  index.close();
  index.close();  // a second close does nothing
  EXPECT_TRUE(index.closed());
  const std::vector<float> query{1, 2};
  // A NaN query with k 0 is still refused as Closed, so the closed check runs before the query is
  // checked.
  const std::vector<float> bad_query{NAN};
  const std::vector<uint64_t> allowed{4};
  // Sentinel values of 7 reveal any write into the output buffers.
  uint64_t out_ids[1] = {7};
  float out_distances[1] = {7};
  const BatchOutput out{out_ids, out_distances, 1};
  BatchOptions filtered;
  filtered.allowed = allowed;
  const LumraError errors[] = {index.get(4).error(), index.contains(4).error(),
                               index.search(query, 1).error(),
                               index.search(bad_query, 0).error(),
                               index.search_filtered(query, 1, allowed).error(),
                               index.search_filtered(bad_query, 0, allowed).error(),
                               index.search_batch(query, 1, {}, out).error(),
                               index.search_batch(bad_query, 1, filtered, out).error(),
                               index.ids().error()};
  for (const LumraError& error : errors) {
    EXPECT_EQ(error.kind(), LumraError::Kind::Closed);
    EXPECT_EQ(error.display(), "index is closed");
  }
  EXPECT_EQ(out_ids[0], 7u);  // a refused batch writes no answer
  EXPECT_EQ(out_distances[0], 7.0f);
  // dim, len and path still answer after close.
  EXPECT_EQ(index.dim(), 2u);
  EXPECT_EQ(index.len(), 1u);
  EXPECT_EQ(index.path(), dir / "index");
}

// Searches running when close() starts finish on the mapped rows; close
// unmaps only after them, and every later search is refused. A search that
// read unmapped rows would crash the test.
TEST(DiskIndex, CloseWaitsForRunningSearches) {
  TempDir dir;
  // A full scan reads 64 * 20000 * 4 = 5,120,000 bytes of rows.
  constexpr size_t kDim = 64, kRows = 20000;
  DiskIndexBuilder builder = make_builder(kDim);
  std::vector<float> rows(kDim * kRows);
  std::mt19937 rng(9);
  std::normal_distribution<float> normal;
  for (float& x : rows) x = normal(rng);
  std::vector<uint64_t> ids(kRows);
  for (uint64_t i = 0; i < kRows; ++i) ids[i] = i;
  ASSERT_TRUE(builder.add_batch(ids, rows).ok());
  ASSERT_TRUE(builder.save(dir / "index").ok());
  DiskIndex index = open_ok(dir / "index");
  const std::span<const float> query(rows.data(), kDim);
  // The reference answer is taken before any thread starts.
  const std::vector<SearchResult> expected = index.search(query, 5).value();

  std::atomic<int> started{0};
  std::atomic<int> wrong{0};
  auto search = [&] {
    // The counter shows only that each thread has entered the lambda. Each thread then keeps
    // searching until Closed comes back.
    started.fetch_add(1);
    for (;;) {
      Result<std::vector<SearchResult>> found = index.search(query, 5);
      if (!found) {
        // Any error other than Closed, or an answer that differs from the reference, counts as
        // wrong.
        if (found.error().kind() != LumraError::Kind::Closed) wrong.fetch_add(1);
        return;
      }
      if (found.value().size() != expected.size() || found.value()[0].id != expected[0].id) {
        wrong.fetch_add(1);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) threads.emplace_back(search);
  while (started.load() < 3) std::this_thread::yield();
  // Called once all three threads have started, while their search loops are still running.
  index.close();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(DiskIndexBuilder, BatchSizeOverflowIsReported) {
  // 5 * (2^62 - 1) overflows 64 bits. The message shows this check runs before the float count is
  // compared with the ids, since no floats are given.
  DiskIndexBuilder wide = make_builder(k2p(62) - 1);
  EXPECT_EQ(wide.add_batch(std::vector<uint64_t>{1, 2, 3, 4, 5}, {}).error().display(),
            "invalid parameter: ids.len() * dim overflows usize");
}

TEST(DiskIndexBuilder, BatchesWriteWhatSingleAddsWrite) {
  TempDir dir;
  DiskIndexBuilder batched = make_builder(3, Metric::Cosine);
  DiskIndexBuilder single = make_builder(3, Metric::Cosine);
  std::vector<float> floats(3 * 250);
  // The values cycle from -8 to 8, as i % 17 - 8.
  for (size_t i = 0; i < floats.size(); ++i) floats[i] = static_cast<float>(i % 17) - 8;
  std::vector<uint64_t> ids(250);
  // The ids descend by 3, from 1000 down to 253.
  for (uint64_t i = 0; i < 250; ++i) ids[i] = 1000 - 3 * i;
  for (size_t start = 0; start < 250; start += 50) {
    ASSERT_TRUE(batched
                    .add_batch(std::span(ids).subspan(start, 50),
                               std::span(floats).subspan(3 * start, 150))
                    .ok());
  }
  // An empty batch is accepted and adds nothing.
  ASSERT_TRUE(batched.add_batch({}, {}).ok());
  for (size_t i = 0; i < 250; ++i) {
    ASSERT_TRUE(single.add(ids[i], std::span(floats).subspan(3 * i, 3)).ok());
  }
  ASSERT_TRUE(batched.save(dir / "batched").ok());
  ASSERT_TRUE(single.save(dir / "single").ok());
  EXPECT_EQ(read_bytes(dir / "batched"), read_bytes(dir / "single"));
  // ids() lists the ids in insertion order, not sorted.
  EXPECT_EQ(batched.ids(), ids);
}

}  // namespace
}  // namespace zudarav
