// Saving under failure: refused saves leave the destination as it was, a
// saver killed at any moment leaves a complete file, and loading under a
// memory limit takes memory in proportion to the file and runs out of it
// cleanly instead of aborting.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "approx/approx_index.h"
#include "approx_file_builders.h"
#include "temp_dir.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZUDARAV_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZUDARAV_ADDRESS_SANITIZER 1
#endif
#endif

namespace zudarav {
namespace {

using testing::graph_bytes;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

ApproxIndex filled(uint64_t n, uint64_t dim, uint64_t m) {
  ApproxIndex index = std::move(ApproxIndexBuilder{.dim = dim, .capacity = n, .m = m,
                                                   .ef_construction = 2 * m, .seed = 1,
                                                   .metric = Metric::L2}
                                    .build())
                          .value();
  std::mt19937 rng(3);
  std::normal_distribution<float> normal;
  std::vector<float> batch(n * dim);
  for (float& x : batch) x = normal(rng);
  std::vector<uint64_t> ids(n);
  for (uint64_t i = 0; i < n; ++i) ids[i] = i;
  EXPECT_TRUE(index.add_batch(ids, BulkVector<float>(batch.begin(), batch.end())).ok());
  return index;
}

std::vector<char> as_chars(const std::vector<uint8_t>& bytes) {
  return std::vector<char>(bytes.begin(), bytes.end());
}

TEST(ApproxSave, ReplacesTheDestinationWithFreshPermissionBits) {
  const ApproxIndex index = filled(30, 4, 4);
  TempDir dir;
  write_bytes(dir / "graph", {'o', 'l', 'd'});
  ::chmod((dir / "graph").c_str(), 0600);
  const mode_t saved = ::umask(022);
  Status status = index.save(dir / "graph");
  ::umask(saved);
  ASSERT_TRUE(status.ok()) << status.error().display();
  struct stat info;
  ASSERT_EQ(::stat((dir / "graph").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_EQ(read_bytes(dir / "graph"), as_chars(graph_bytes(index)));
  EXPECT_EQ(dir.entries(), std::set<std::string>{"graph"});
}

// A child saves two versions of a large index in turn until it is killed at
// a random moment. Whenever that happens, the destination is one of the two
// complete files and loads.
TEST(ApproxSave, KilledSaverLeavesACompleteFile) {
  ApproxIndex index = filled(6000, 64, 8);
  index.set_ef_search(1);
  const std::vector<char> first = as_chars(graph_bytes(index));
  index.set_ef_search(2);
  const std::vector<char> second = as_chars(graph_bytes(index));
  ASSERT_GT(first.size(), 2'000'000u);

  TempDir dir;
  const std::filesystem::path destination = dir / "graph";
  write_bytes(destination, first);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(index.save(destination).ok());
  const auto save_time = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);

  std::mt19937 rng(11);
  std::uniform_int_distribution<int64_t> delay(0, 2 * save_time.count() + 1000);
  int killed_mid_save = 0;
  constexpr int kKills = 50;
  for (int kill = 0; kill < kKills; ++kill) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      const char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(2);
      for (uint64_t round = 0;; ++round) {
        index.set_ef_search(1 + round % 2);
        if (!index.save(destination).ok()) ::_exit(3);
      }
    }
    ::close(ready[1]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::usleep(static_cast<useconds_t>(delay(rng)));
    ::kill(child, SIGKILL);
    int status;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver stopped by itself";

    const std::vector<char> content = read_bytes(destination);
    ASSERT_TRUE(content == first || content == second) << "kill " << kill;
    Result<ApproxIndex> loaded = ApproxIndex::load(destination);
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    // The dead saver's temporary file stays behind, named after its process.
    const std::string prefix = ".graph." + std::to_string(child) + ".";
    for (const std::string& name : dir.entries()) {
      if (name == "graph") continue;
      ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
      std::filesystem::remove(dir / name);
      ++killed_mid_save;
    }
  }
  // Most kills land while a file is being written, not between saves.
  EXPECT_GT(killed_mid_save, kKills / 4);
}

// The outcome of loading bytes in a fresh process whose address space may
// grow by only `budget` bytes.
std::string load_text_within(const std::vector<uint8_t>& bytes, uint64_t budget) {
  TempDir dir;
  write_bytes(dir / "file", std::vector<char>(bytes.begin(), bytes.end()));
  int output[2];
  if (::pipe(output) != 0) return "pipe failed";
  const std::string file = (dir / "file").string(), limit = std::to_string(budget);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(output[1], STDOUT_FILENO);
    ::close(output[0]);
    ::close(output[1]);
    ::execl(LOAD_WITHIN_LIMIT, LOAD_WITHIN_LIMIT, file.c_str(), limit.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(output[1]);
  std::string text;
  char buffer[256];
  for (ssize_t got; (got = ::read(output[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  ::close(output[0]);
  int status;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "helper failed";
  return text;
}

// A valid file one node of which links to every other under an outsized M:
// slots dim-1 nodes, slot 0 on layer 0 linked to all the others.
testing::GraphFileLayout one_wide_list(uint64_t slots) {
  testing::GraphFileLayout wide;
  wide.dim = 1;
  wide.capacity = slots;
  wide.m = 1 << 20;
  wide.max_level = 0;
  wide.nodes.resize(slots);
  for (uint64_t s = 0; s < slots; ++s) wide.nodes[s] = {s, 0, 0, {float(s)}, {{}}};
  for (uint64_t s = 1; s < slots; ++s) wide.nodes[0].layers[0].push_back(s);
  return wide;
}

// What a load takes is bounded by the file: a file whose structures need
// more memory than the process may have runs out of memory (never "corrupt
// file"), and one long list does not widen every other slot's list to its
// length.
TEST(ApproxLoad, TakesMemoryInProportionToTheFile) {
#ifdef ZUDARAV_ADDRESS_SANITIZER
  GTEST_SKIP() << "an address-space cap cannot leave room for the sanitizer's shadow memory";
#endif
  // 2^20 live one-dimensional nodes without neighbours: 28 bytes each in the
  // file; the lists take 32 bytes a node, the id map 48 more.
  testing::GraphFileLayout many;
  many.dim = 1;
  many.capacity = 1 << 20;
  many.max_level = 0;
  many.nodes.resize(1 << 20);
  for (uint64_t s = 0; s < many.nodes.size(); ++s) many.nodes[s] = {s, 0, 0, {1.0f}, {{}}};
  const std::vector<uint8_t> many_bytes = many.bytes();

  // Were every list widened to the longest, the 110 KB file would take 36 MB
  // and the 1.1 MB one 3.6 GB. Each slot's layer-0 list takes at most 1 KB
  // under any M: 31 MB for the larger file, 50 MB while its lists grow. The
  // lists' array sits on huge-page boundaries, which may take up to 4 MiB of
  // address space more than it holds.
  const std::vector<uint8_t> wide_bytes = one_wide_list(3000).bytes();
  const std::vector<uint8_t> wider_bytes = one_wide_list(30000).bytes();

  constexpr uint64_t kMiB = 1 << 20;
  EXPECT_EQ(load_text_within(many_bytes, 10 * kMiB), "out of memory");
  EXPECT_EQ(load_text_within(many_bytes, 60 * kMiB), "out of memory");
  EXPECT_EQ(load_text_within(many_bytes, 400 * kMiB), "ok");
  EXPECT_EQ(load_text_within(wide_bytes, 16 * kMiB), "ok");
  EXPECT_EQ(load_text_within(wider_bytes, 64 * kMiB), "ok");
}

}  // namespace
}  // namespace zudarav
