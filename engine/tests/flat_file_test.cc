// A flat index as a disk index file: the bytes written, and an index read
// back from them that answers bit for bit as the one written.
#include <algorithm>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "disk/disk_index.h"
#include "disk/disk_index_builder.h"
#include "flat/flat_index.h"
#include "search_hits.h"
#include "temp_dir.h"

namespace zudarav {
namespace {

using testing::hits;
using testing::read_bytes;
using testing::TempDir;

// An index whose removals have moved slots around, so slot order is neither
// insertion order nor id order.
FlatIndex shuffled(Metric metric, uint64_t dim = 5) {
  FlatIndex index = std::move(FlatIndex::create(dim, metric)).value();
  std::mt19937 rng(6);
  std::normal_distribution<float> normal;
  std::vector<uint64_t> ids;
  std::vector<float> floats;
  for (uint64_t i = 0; i < 400; ++i) {
    ids.push_back((i * 7919) % 1000 + (i << 33));
    for (uint64_t d = 0; d < dim; ++d) floats.push_back(normal(rng));
  }
  EXPECT_TRUE(index.add_batch(ids, BulkVector<float>(floats.begin(), floats.end())).ok());
  for (size_t i = 0; i < ids.size(); i += 5) EXPECT_TRUE(index.remove(ids[i]).ok());
  EXPECT_TRUE(index.add(1, std::vector<float>(dim, 0.5f)).ok());
  return index;
}

std::vector<std::byte> bytes_of(const FlatIndex& index) {
  std::vector<std::byte> out(index.write_into({}));
  EXPECT_EQ(index.write_into(out), out.size());
  return out;
}

std::vector<char> as_chars(const std::vector<std::byte>& bytes) {
  std::vector<char> out(bytes.size());
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

class FlatFile : public ::testing::TestWithParam<Metric> {};

// The file is what a builder fed the rows in slot order writes, whether it
// is saved or placed in memory.
TEST_P(FlatFile, IsTheBuilderFileOfTheRowsInSlotOrder) {
  TempDir dir;
  const FlatIndex index = shuffled(GetParam());
  DiskIndexBuilder builder = std::move(DiskIndexBuilder::create(5, GetParam())).value();
  for (uint64_t id : index.ids()) ASSERT_TRUE(builder.add(id, index.get(id).value()).ok());
  ASSERT_TRUE(builder.save(dir / "built").ok());
  ASSERT_TRUE(index.save(dir / "flat").ok());
  EXPECT_EQ(read_bytes(dir / "flat"), read_bytes(dir / "built"));
  EXPECT_EQ(as_chars(bytes_of(index)), read_bytes(dir / "built"));
}

// Read back from memory or from the file, the index holds the same ids in the
// same slots and answers with the same bits, cosine norms included.
TEST_P(FlatFile, ReadsBackAnIndexThatAnswersAlike) {
  TempDir dir;
  const FlatIndex index = shuffled(GetParam());
  ASSERT_TRUE(index.save(dir / "flat").ok());
  Result<FlatIndex> from_bytes = FlatIndex::from_bytes(bytes_of(index));
  Result<FlatIndex> loaded = FlatIndex::load(dir / "flat");
  ASSERT_TRUE(from_bytes.ok()) << from_bytes.error().display();
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  const DiskIndex disk = std::move(DiskIndex::open(dir / "flat")).value();
  std::mt19937 rng(8);
  std::normal_distribution<float> normal;
  for (const FlatIndex* back : {&from_bytes.value(), &loaded.value()}) {
    EXPECT_EQ(back->metric(), GetParam());
    EXPECT_EQ(back->ids(), index.ids());
    EXPECT_EQ(bytes_of(*back), bytes_of(index));
    for (int q = 0; q < 5; ++q) {
      std::vector<float> query(5);
      for (float& x : query) x = normal(rng);
      EXPECT_EQ(hits(back->search(query, 30)), hits(index.search(query, 30)));
      EXPECT_EQ(hits(disk.search(query, 30)), hits(index.search(query, 30)));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Metrics, FlatFile,
                         ::testing::Values(Metric::L2, Metric::Cosine, Metric::Dot));

// The bytes go to the start of any buffer they fit, and leave the rest of it
// as it was; a smaller buffer only learns the size.
TEST(FlatFileBytes, GoIntoAnyBufferTheyFit) {
  const FlatIndex index = shuffled(Metric::L2);
  const std::vector<std::byte> file = bytes_of(index);
  ASSERT_EQ(file.size(), 32 + index.len() * (8 + 4 * 5));
  for (size_t size : {size_t{0}, size_t{31}, file.size() - 1, file.size(), file.size() + 9}) {
    std::vector<std::byte> out(size, std::byte{0x5a});
    EXPECT_EQ(index.write_into(out), file.size());
    if (size >= file.size()) {
      EXPECT_TRUE(std::equal(file.begin(), file.end(), out.begin()));
      EXPECT_EQ(std::count(out.begin() + file.size(), out.end(), std::byte{0x5a}),
                static_cast<long>(size - file.size()));
    }
  }
  const FlatIndex empty = std::move(FlatIndex::create(3, Metric::Dot)).value();
  EXPECT_EQ(bytes_of(empty).size(), 32u);
  Result<FlatIndex> back = FlatIndex::from_bytes(bytes_of(empty));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value().len(), 0u);
  EXPECT_EQ(back.value().metric(), Metric::Dot);
}

// A file of dimension 0 (which holds no rows) opens as a disk index but is
// no flat index: its header is one the flat readers cannot hold.
TEST(FlatFileBytes, DimensionZeroIsCorrupt) {
  std::vector<std::byte> header(32);
  std::memcpy(header.data(), "LRDB\x01", 5);
  Result<FlatIndex> read = FlatIndex::from_bytes(header);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind(), LumraError::Kind::Corrupt);
  EXPECT_EQ(read.error().display(), "corrupt file: zero dimension");
}

}  // namespace
}  // namespace zudarav
