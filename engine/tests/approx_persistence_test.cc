// Saving and loading an approximate index: the bytes written, and an index
// that comes back identical, answers identically and goes on identically.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "approx/approx_index.h"
#include "approx_file_builders.h"
#include "search_hits.h"
#include "temp_dir.h"
#include "gaussian.h"

namespace zudarav {
namespace {

using testing::graph_bytes;
using testing::hits;
using testing::GraphFileLayout;
using testing::GraphNode;
using testing::record_of;
using testing::TempDir;
using testing::valid_graph_file;

struct Params {
  uint64_t dim = 2, capacity = 1000, m = 4, ef_construction = 20, seed = 42;
  Metric metric = Metric::L2;
  Prune prune = Prune::Nearest;
};

ApproxIndex build(const Params& p) {
  return std::move(ApproxIndexBuilder{.dim = p.dim, .capacity = p.capacity, .m = p.m,
                                      .ef_construction = p.ef_construction, .seed = p.seed,
                                      .metric = p.metric, .prune = p.prune}
                       .build())
      .value();
}

using testing::gaussian;

ApproxIndex loaded(const std::vector<uint8_t>& bytes) {
  Result<ApproxIndex> index = ApproxIndex::load_bytes(bytes);
  EXPECT_TRUE(index.ok()) << index.error().display();
  return std::move(index).value();
}

// The graph file of an index, encoded independently of the writer.
GraphFileLayout file_of(const ApproxIndex& index) {
  const GraphSnapshot g = index.snapshot();
  GraphFileLayout file;
  file.metric = metric_code(index.metric());
  file.dim = index.dim();
  file.capacity = std::max<uint64_t>(index.capacity(), g.ext_ids.size());
  file.m = index.m();
  file.ef_construction = index.ef_construction();
  file.ef_search = index.get_ef_search();
  file.seed = index.seed();
  file.entry_point = g.entry_point.value_or(~uint64_t{0});
  file.max_level = g.max_level;
  for (size_t s = 0; s < g.ext_ids.size(); ++s) {
    GraphNode node{g.ext_ids[s], static_cast<uint32_t>(g.levels[s]), g.tombstones[s] ? 1u : 0u,
                   {}, g.neighbors[s]};
    node.vector.assign(g.vectors.begin() + s * index.dim(),
                       g.vectors.begin() + (s + 1) * index.dim());
    file.nodes.push_back(node);
  }
  return file;
}

void expect_same_state(const ApproxIndex& got, const ApproxIndex& want) {
  EXPECT_EQ(got.dim(), want.dim());
  EXPECT_EQ(got.metric(), want.metric());
  EXPECT_EQ(got.m(), want.m());
  EXPECT_EQ(got.ef_construction(), want.ef_construction());
  EXPECT_EQ(got.seed(), want.seed());
  EXPECT_EQ(got.get_ef_search(), want.get_ef_search());
  EXPECT_EQ(got.prune(), want.prune());
  EXPECT_EQ(got.len(), want.len());
  EXPECT_EQ(got.tombstones(), want.tombstones());
  const GraphSnapshot a = got.snapshot(), b = want.snapshot();
  EXPECT_EQ(a.ext_ids, b.ext_ids);
  EXPECT_EQ(a.levels, b.levels);
  EXPECT_EQ(a.tombstones, b.tombstones);
  EXPECT_EQ(a.neighbors, b.neighbors);
  EXPECT_EQ(a.entry_point, b.entry_point);
  EXPECT_EQ(a.max_level, b.max_level);
  EXPECT_EQ(a.vectors, b.vectors);
  EXPECT_TRUE(a.rng == b.rng) << "generators differ";
}

TEST(GraphFileWrite, EmptyIndexIsTheBareHeader) {
  ApproxIndex index = build({.dim = 3, .capacity = 100, .m = 5, .ef_construction = 20,
                             .seed = 9, .metric = Metric::Cosine});
  index.set_ef_search(77);
  const std::vector<uint8_t> bytes = graph_bytes(index);
  ASSERT_EQ(bytes.size(), 96u);
  GraphFileLayout expected;
  expected.metric = 1;
  expected.dim = 3;
  expected.capacity = 100;
  expected.m = 5;
  expected.ef_construction = 20;
  expected.ef_search = 77;
  expected.seed = 9;
  expected.entry_point = ~uint64_t{0};
  expected.max_level = -1;
  EXPECT_EQ(bytes, expected.bytes());
  ApproxIndex back = loaded(bytes);
  expect_same_state(back, index);
  EXPECT_EQ(back.capacity(), 100u);
}

TEST(GraphFileWrite, OneVectorIsHeaderAndOneNode) {
  for (uint64_t seed = 0; seed < 8; ++seed) {
    ApproxIndex index = build({.seed = seed});
    ASSERT_TRUE(index.add(5, std::vector<float>{1.5f, -2.0f}).ok());
    const int32_t level = index.snapshot().max_level;
    GraphFileLayout expected;
    expected.capacity = 1000;
    expected.m = 4;
    expected.ef_construction = 20;
    expected.seed = seed;
    expected.max_level = level;
    expected.nodes = {{5, static_cast<uint32_t>(level), 0, {1.5f, -2.0f}, {}}};
    expected.nodes[0].layers.resize(level + 1);
    const std::vector<uint8_t> bytes = graph_bytes(index);
    EXPECT_EQ(bytes.size(), 128u + 8 * level);
    EXPECT_EQ(bytes, expected.bytes());
  }
}

// Every field of every node in the writer's order, for graphs with removed
// slots and upper layers, under each metric.
TEST(GraphFileWrite, LaysOutEveryNode) {
  for (Metric metric : {Metric::L2, Metric::Cosine, Metric::Dot}) {
    ApproxIndex index = build({.dim = 5, .capacity = 50, .m = 3, .seed = 3, .metric = metric});
    std::mt19937 rng(1);
    for (uint64_t id = 0; id < 300; ++id) ASSERT_TRUE(index.add(id * 7, gaussian(rng, 5)).ok());
    for (uint64_t id = 0; id < 300; id += 4) ASSERT_TRUE(index.remove(id * 7).ok());
    index.set_ef_search(123);
    ASSERT_GT(index.snapshot().max_level, 0);
    // 300 slots on a capacity of 50: the header says 300.
    EXPECT_EQ(graph_bytes(index), file_of(index).bytes());
  }
}

// write_into places the bytes save writes at the start of any buffer they
// fit.
TEST(GraphFileWrite, WriteIntoFillsAnyBufferTheyFit) {
  ApproxIndex index = build({.dim = 3, .m = 3, .seed = 5});
  std::mt19937 rng(2);
  for (uint64_t id = 0; id < 120; ++id) ASSERT_TRUE(index.add(id, gaussian(rng, 3)).ok());
  const std::vector<uint8_t> file = graph_bytes(index);
  for (size_t size : {size_t{0}, size_t{95}, file.size() - 1, file.size(), file.size() + 7}) {
    std::vector<std::byte> out(size);
    EXPECT_EQ(index.write_into(out), file.size());
    if (size >= file.size()) {
      EXPECT_EQ(std::memcmp(out.data(), file.data(), file.size()), 0);
    }
  }
}

TEST(GraphIds, AreTheLiveIdsInSlotOrder) {
  ApproxIndex index = build({.dim = 2});
  EXPECT_TRUE(index.ids().empty());
  std::mt19937 rng(3);
  for (uint64_t id : {50, 10, 40, 20, 30}) ASSERT_TRUE(index.add(id, gaussian(rng, 2)).ok());
  ASSERT_TRUE(index.remove(10).ok());
  ASSERT_TRUE(index.upsert(40, gaussian(rng, 2)).ok());  // a new slot, at the end
  EXPECT_EQ(index.ids(), (std::vector<uint64_t>{50, 20, 30, 40}));
}

struct RoundTripCase {
  const char* name;
  Params params;
  size_t n;
};

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Save, load, save: the same bytes; the loaded index holds the same graph and
// generator, answers every query the same, and goes on growing the same.
TEST_P(RoundTrip, LoadedIndexIsTheSavedOne) {
  const RoundTripCase& c = GetParam();
  const uint64_t dim = c.params.dim;
  ApproxIndex index = build(c.params);
  std::mt19937 rng(7);
  for (uint64_t id = 0; id < c.n; ++id) ASSERT_TRUE(index.add(id + 1000, gaussian(rng, dim)).ok());
  for (uint64_t id = 0; id < c.n; id += 5) ASSERT_TRUE(index.remove(id + 1000).ok());
  for (uint64_t id = 1; id < c.n; id += 9) ASSERT_TRUE(index.upsert(id + 1000, gaussian(rng, dim)).ok());
  index.set_ef_search(31);

  TempDir dir;
  ASSERT_TRUE(index.save(dir / "graph").ok());
  const std::vector<char> saved = testing::read_bytes(dir / "graph");
  const std::vector<uint8_t> bytes(saved.begin(), saved.end());
  ASSERT_EQ(bytes, graph_bytes(index));
  ASSERT_EQ(bytes, file_of(index).bytes());
  Result<ApproxIndex> from_file = ApproxIndex::load(dir / "graph", {.prune = c.params.prune});
  ASSERT_TRUE(from_file.ok()) << from_file.error().display();
  ApproxIndex& back = from_file.value();
  expect_same_state(back, index);
  EXPECT_EQ(back.capacity(), std::max<uint64_t>(c.params.capacity, index.snapshot().ext_ids.size()));
  EXPECT_EQ(graph_bytes(back), bytes);

  for (int q = 0; q < 40; ++q) {
    const std::vector<float> query = gaussian(rng, dim);
    for (uint64_t k : {1u, 10u}) EXPECT_EQ(hits(back.search(query, k)), hits(index.search(query, k)));
    EXPECT_EQ(hits(back.search_with(query, 5, 200)), hits(index.search_with(query, 5, 200)));
  }

  for (uint64_t id = 0; id < 50; ++id) {
    const std::vector<float> v = gaussian(rng, dim);
    ASSERT_TRUE(index.add(id + 900000, v).ok());
    ASSERT_TRUE(back.add(id + 900000, v).ok());
  }
  expect_same_state(back, index);
}

INSTANTIATE_TEST_SUITE_P(
    Indexes, RoundTrip,
    ::testing::Values(
        RoundTripCase{"l2", {.dim = 6, .capacity = 1000, .m = 4, .ef_construction = 20}, 400},
        // The file does not say how lists were pruned; the loader is told.
        RoundTripCase{"l2_diverse", {.dim = 6, .capacity = 1000, .m = 4, .ef_construction = 20,
                                     .prune = Prune::Diverse}, 400},
        RoundTripCase{"cosine_m2", {.dim = 3, .capacity = 1000, .m = 2, .ef_construction = 8,
                                    .seed = 5, .metric = Metric::Cosine}, 300},
        RoundTripCase{"dot_over_capacity", {.dim = 9, .capacity = 10, .m = 6,
                                            .ef_construction = 30, .seed = 11,
                                            .metric = Metric::Dot}, 250},
        RoundTripCase{"large_m", {.dim = 2, .capacity = 1000, .m = 300, .ef_construction = 400,
                                  .seed = 8}, 700},
        // Four vectors fill a storage chunk: the loaded index keeps whole
        // chunks of the read buffer in place.
        RoundTripCase{"wide", {.dim = 65536, .capacity = 16, .m = 3, .ef_construction = 8,
                               .seed = 3}, 14}),
    [](const auto& info) { return std::string(info.param.name); });

// The older record, written from an index's state, loads as that index; it
// has no generator section, so the loaded index saves what the original does.
TEST(RecordRoundTrip, OlderRecordLoadsAsTheSameIndex) {
  ApproxIndex index = build({.dim = 4, .capacity = 300, .m = 3, .ef_construction = 10});
  std::mt19937 rng(2);
  for (uint64_t id = 0; id < 200; ++id) ASSERT_TRUE(index.add(id, gaussian(rng, 4)).ok());
  for (uint64_t id = 0; id < 200; id += 3) ASSERT_TRUE(index.remove(id).ok());
  for (uint32_t version : {1u, 2u}) {
    SCOPED_TRACE(version);
    ApproxIndex back = loaded(record_of(index, version).bytes());
    expect_same_state(back, index);
    EXPECT_EQ(back.capacity(), 300u);
    EXPECT_EQ(graph_bytes(back), graph_bytes(index));
  }
}

// The generator section of another writer survives removals and a plain
// save; the first added slot (add, upsert, or compaction's rebuild) drops it.
TEST(GeneratorSection, KeptUntilASlotIsAdded) {
  GraphFileLayout file = valid_graph_file();
  file.nodes[2].flags = 0;  // nothing removed: compaction keeps the slot count
  file.rng_encoding = 2;
  for (int i = 0; i < 624; ++i) file.rng += std::to_string(i * 7919) + (i % 8 == 7 ? "\n" : " ");
  file.rng += "17\n";
  const std::vector<uint8_t> bytes = file.bytes();

  EXPECT_EQ(graph_bytes(loaded(bytes)), bytes);

  ApproxIndex removed = loaded(bytes);
  ASSERT_TRUE(removed.remove(11).ok());
  GraphFileLayout after_remove = file;
  after_remove.nodes[1].flags = 1;
  EXPECT_EQ(graph_bytes(removed), after_remove.bytes());

  struct Change {
    const char* name;
    std::function<void(ApproxIndex&)> apply;
  };
  const Change changes[] = {
      {"add", [](ApproxIndex& i) { ASSERT_TRUE(i.add(99, std::vector<float>{3, 3}).ok()); }},
      {"upsert", [](ApproxIndex& i) { ASSERT_TRUE(i.upsert(10, std::vector<float>{3, 3}).ok()); }},
      {"compact", [](ApproxIndex& i) { i.compact(); }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    ApproxIndex index = loaded(bytes);
    change.apply(index);
    const std::vector<uint8_t> saved = graph_bytes(index);
    ASSERT_GE(saved.size(), 96u);
    uint32_t encoding;
    uint64_t length;
    std::memcpy(&encoding, saved.data() + 84, 4);
    std::memcpy(&length, saved.data() + 88, 8);
    EXPECT_EQ(encoding, 1u);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(loaded(saved).len(), index.len());
  }
}

// Live slots are the ones the id map names; every other slot is a tombstone
// that keeps its vector and links.
TEST(LoadRebuild, TombstonesComeFromTheIdMap) {
  testing::RecordFields record = testing::valid_record();
  record.id_map = {{12, 2}};
  record.ext_ids[1] = 12;  // a removed slot may share the id of a live one
  ApproxIndex index = loaded(record.bytes());
  EXPECT_EQ(index.len(), 1u);
  EXPECT_EQ(index.tombstones(), 2u);
  EXPECT_TRUE(index.contains(12));
  EXPECT_FALSE(index.contains(10));
  EXPECT_EQ(index.get_vector(12).value(), (std::vector<float>{0, 1}));
  const GraphSnapshot g = index.snapshot();
  EXPECT_EQ(g.tombstones, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(g.neighbors[0], (std::vector<std::vector<uint64_t>>{{1, 2}, {2}}));
  // Searches walk through the removed entry point and return only id 12.
  Result<std::vector<SearchResult>> found = index.search(std::vector<float>{0, 0}, 3);
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found.value().size(), 1u);
  EXPECT_EQ(found.value()[0].id, 12u);
}

// Parameters come from the file as stored: ef_construction below M stays,
// and the multiplier is derived from M whatever the record says.
TEST(LoadRebuild, ParametersAreTakenAsStored) {
  testing::RecordFields record = testing::valid_record();
  record.ef_construction = 1;
  record.mult = NAN;
  record.ef_search = 0;
  ApproxIndex index = loaded(record.bytes());
  EXPECT_EQ(index.ef_construction(), 1u);
  EXPECT_EQ(index.get_ef_search(), 0u);
  EXPECT_DOUBLE_EQ(index.params().mult(), 1.0 / std::log(2.0));
  EXPECT_EQ(index.capacity(), 10u);
}

// The generator is the seeded one advanced by one draw per slot, removed
// slots included: the next insertion draws what an index built by the same
// insertions would.
TEST(LoadRebuild, GeneratorStandsWhereTheSavedOneStood) {
  ApproxIndex index = build({.dim = 2, .m = 2, .ef_construction = 4, .seed = 7});
  std::mt19937 rng(4);
  for (uint64_t id = 0; id < 70; ++id) ASSERT_TRUE(index.add(id, gaussian(rng, 2)).ok());
  for (uint64_t id = 0; id < 70; id += 2) ASSERT_TRUE(index.remove(id).ok());
  const std::vector<uint8_t> bytes = graph_bytes(index);
  ApproxIndex first = loaded(bytes), second = loaded(bytes);
  EXPECT_TRUE(first.snapshot().rng == index.snapshot().rng);
  EXPECT_TRUE(second.snapshot().rng == first.snapshot().rng);
}

// One list far longer than the others under a large M: the blocks stay as
// narrow as the file justifies and that list is kept apart, yet the graph
// reads back exactly through either format, from memory or a file, and goes
// on growing identically.
TEST(LoadRebuild, ALongListLoadsAsWritten) {
  GraphFileLayout file;
  file.capacity = 600;
  file.m = 512;
  file.ef_construction = 600;
  file.max_level = 0;
  std::mt19937 rng(6);
  for (uint64_t s = 0; s < 600; ++s) {
    const std::vector<float> v = gaussian(rng, 2);
    file.nodes.push_back({s + 100, 0, s % 9 == 4 ? 1u : 0u, v, {{s == 0 ? 1u : 0u}}});
  }
  for (uint64_t s = 2; s < 600; ++s) file.nodes[0].layers[0].push_back(s);
  const std::vector<uint8_t> bytes = file.bytes();
  TempDir dir;
  testing::write_bytes(dir / "graph", std::vector<char>(bytes.begin(), bytes.end()));

  ApproxIndex from_memory = loaded(bytes);
  EXPECT_EQ(graph_bytes(from_memory), bytes);
  EXPECT_EQ(from_memory.snapshot().neighbors[0][0].size(), 599u);
  Result<ApproxIndex> from_file = ApproxIndex::load(dir / "graph");
  ASSERT_TRUE(from_file.ok()) << from_file.error().display();
  ApproxIndex from_record = loaded(record_of(from_memory).bytes());
  for (ApproxIndex* other : {&from_file.value(), &from_record}) expect_same_state(*other, from_memory);

  for (uint64_t id = 0; id < 40; ++id) {
    const std::vector<float> v = gaussian(rng, 2);
    for (ApproxIndex* index : {&from_memory, &from_file.value(), &from_record}) {
      ASSERT_TRUE(index->add(id, v).ok());
    }
  }
  for (ApproxIndex* other : {&from_file.value(), &from_record}) expect_same_state(*other, from_memory);
  const std::vector<float> query = gaussian(rng, 2);
  EXPECT_EQ(hits(from_record.search(query, 10)), hits(from_memory.search(query, 10)));
}

// A file holds no pruning rule: the loaded index prunes as its loader says,
// by plain distance unless told otherwise, whatever rule built the graph.
TEST(LoadRebuild, PruningRuleIsTheLoaders) {
  for (Prune built_with : {Prune::Nearest, Prune::Diverse}) {
    Params params{.dim = 3, .m = 3, .ef_construction = 10};
    params.prune = built_with;
    ApproxIndex index = build(params);
    std::mt19937 rng(2);
    for (uint64_t id = 0; id < 200; ++id) ASSERT_TRUE(index.add(id, gaussian(rng, 3)).ok());
    const std::vector<uint8_t> bytes = graph_bytes(index);
    EXPECT_EQ(loaded(bytes).prune(), Prune::Nearest);
    for (Prune rule : {Prune::Nearest, Prune::Diverse}) {
      Result<ApproxIndex> back = ApproxIndex::load_bytes(bytes, {.prune = rule});
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(back.value().prune(), rule);
      EXPECT_EQ(graph_bytes(back.value()), bytes);
    }
  }
}

TEST(Load, ReportsFileErrorsAsRead) {
  TempDir dir;
  Result<ApproxIndex> missing = ApproxIndex::load(dir / "absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), LumraError::Kind::FileNotFound);
  EXPECT_EQ(missing.error().display(), "read: No such file or directory (os error 2)");

  Result<ApproxIndex> directory = ApproxIndex::load(dir.path());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().kind(), LumraError::Kind::Io);
  EXPECT_EQ(directory.error().display(), "read: Is a directory (os error 21)");

  testing::write_bytes(dir / "short", {'H', 'N', 'S', 'W'});
  Result<ApproxIndex> short_file = ApproxIndex::load(dir / "short");
  ASSERT_FALSE(short_file.ok());
  EXPECT_EQ(short_file.error().display(), "corrupt file: file too small for header");
}

// A file that is not a regular file, such as a pipe, is read whole and
// loads as the same index.
TEST(Load, ReadsAPipeWhole) {
  ApproxIndex index = build({.dim = 5, .capacity = 100, .m = 4, .ef_construction = 10});
  std::mt19937 rng(3);
  for (uint64_t id = 0; id < 300; ++id) ASSERT_TRUE(index.add(id, gaussian(rng, 5)).ok());
  const std::vector<uint8_t> bytes = graph_bytes(index);
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  std::thread writer([&] {
    const int fd = ::open((dir / "pipe").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  Result<ApproxIndex> back = ApproxIndex::load(dir / "pipe");
  writer.join();
  ASSERT_TRUE(back.ok()) << back.error().display();
  expect_same_state(back.value(), index);
  EXPECT_EQ(graph_bytes(back.value()), bytes);
}

}  // namespace
}  // namespace zudarav
