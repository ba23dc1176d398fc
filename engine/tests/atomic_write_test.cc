/*
 * Checks AtomicFile's temporary naming and AtomicWriter's save protocol: create a temporary beside
 * the destination, buffer and write into it, then commit it over the destination. A writer dropped
 * without commit removes its temporary. Temporary names use a process-wide counter that each
 * AtomicFile advances, which the next_temp_paths and counter_of helpers parse to predict names.
 * Tests cover chunk ordering, umask permissions, failures leaving the destination untouched,
 * entries planted at temporary names, a bounded number of attempts, names at the length limit, and
 * concurrent saves. Deterministic pattern content lets each check tell exactly which bytes were
 * written.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/atomic_write.h"
#include "temp_dir.h"

namespace zudarav {
namespace {

using testing::FileSizeLimit;
using testing::read_bytes;
using testing::SaveScene;
using testing::TempDir;
using testing::write_bytes;

// Byte i is (i*31 + seed) mod 256, e.g. seed 4 gives 4, 35, 66; different seeds give different
// contents, so a test can tell which save landed.
std::vector<char> pattern_bytes(size_t n, int seed) {
  std::vector<char> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 31 + seed) & 0xff);
  return bytes;
}

std::span<const std::byte> as_bytes(const std::vector<char>& bytes) {
  return std::as_bytes(std::span(bytes));
}

// Writes content to destination through the save protocol.
Status save(const std::filesystem::path& destination, const std::vector<char>& content,
            size_t buffer_size = 65536) {
  // Returns the first error among create, write and commit; commit consumes the writer.
  Result<AtomicWriter> writer = AtomicWriter::create(destination, buffer_size);
  if (!writer) return writer.error();
  if (Status written = writer.value().write(as_bytes(content)); !written) return written;
  return std::move(writer.value()).commit();
}

// The counter value embedded in a temporary name ".{name}.{pid}.{n}.tmp".
uint64_t counter_of(const std::filesystem::path& temp) {
  // Finds the last ".tmp" and the dot before it, e.g. ".graph.bin.1234.7.tmp" gives 7.
  std::string name = temp.filename().string();
  size_t end = name.rfind(".tmp");
  size_t start = name.rfind('.', end - 1) + 1;
  return std::stoull(name.substr(start, end - start));
}

TEST(AtomicFile, TemporaryNameSitsBesideTheDestination) {
  struct Case {
    const char* destination;
    const char* prefix;  // expected temporary path up to the process id
  };
  // Trailing "/" or "/." uses the last real component, while "", "/", "." and "dir/.." have no
  // file name, so "zudarav" stands in.
  const Case cases[] = {
      {"/data/graph.bin", "/data/.graph.bin."},
      {"graph.bin", ".graph.bin."},
      {"dir/file/", "dir/.file."},
      {"dir/file/.", "dir/.file."},
      {"", ".zudarav."},
      {"/", "/.zudarav."},
      {".", "./.zudarav."},
      {"dir/..", "dir/../.zudarav."},
  };
  const std::string pid = std::to_string(::getpid());
  for (const Case& c : cases) {
    // Each AtomicFile takes the next counter value, so the probe's value plus one is what the file
    // under test gets.
    uint64_t next = counter_of(AtomicFile("probe").temp_path()) + 1;
    AtomicFile file(c.destination);
    EXPECT_EQ(file.temp_path().string(),
              c.prefix + pid + "." + std::to_string(next) + ".tmp")
        << "destination " << c.destination;
  }
}

TEST(AtomicFile, CounterAdvancesByOneAcrossDestinations) {
  uint64_t first = counter_of(AtomicFile("/a/x").temp_path());
  // One counter serves every destination and directory alike.
  EXPECT_EQ(counter_of(AtomicFile("/b/y").temp_path()), first + 1);
  EXPECT_EQ(counter_of(AtomicFile("z").temp_path()), first + 2);
}

TEST(AtomicWriter, BufferedChunksArriveInOrder) {
  // Chunk sizes around an 8-byte buffer: smaller, equal, larger, empty; the
  // last chunking drains the buffer often enough to fill several batches.
  std::vector<std::vector<size_t>> chunkings = {
      {3, 5, 1, 8, 20, 0, 7}, {8, 8, 8}, {100}, {1, 1, 1, 1, 1, 1, 1, 1, 1}, {7, 9, 2}, {}, {}};
  constexpr size_t kCycle[] = {5, 3, 8, 1, 20};
  // 400,000 chunks from a cycle summing to 37 per five give 2,960,000 bytes through the 8-byte
  // buffer.
  for (size_t i = 0; i < 400000; ++i) chunkings.back().push_back(kCycle[i % 5]);
  TempDir dir;
  for (const auto& chunks : chunkings) {
    size_t total = 0;
    for (size_t n : chunks) total += n;
    // Seeded by chunk count, so each chunking writes different content.
    std::vector<char> content = pattern_bytes(total, static_cast<int>(chunks.size()));
    Result<AtomicWriter> writer = AtomicWriter::create(dir / "out", 8);
    ASSERT_TRUE(writer.ok());
    size_t offset = 0;
    for (size_t n : chunks) {
      ASSERT_TRUE(writer.value().write(as_bytes(content).subspan(offset, n)).ok());
      offset += n;
    }
    ASSERT_TRUE(std::move(writer.value()).commit().ok());
    EXPECT_EQ(read_bytes(dir / "out"), content);
  }
  // Every chunking saved to the same "out", and no temporary may be left behind.
  EXPECT_EQ(dir.entries(), std::set<std::string>{"out"});
}

TEST(AtomicWriter, ReplacesWithFreshPermissionBits) {
  TempDir dir;
  // The old file's 0600 mode is not kept: the new one gets 0666 & ~mask, e.g. mask 027 gives 0640.
  for (mode_t mask : {mode_t{022}, mode_t{027}, mode_t{0}}) {
    write_bytes(dir / "data", {'o', 'l', 'd'});
    ::chmod((dir / "data").c_str(), 0600);
    // The process umask is restored before any assertion can return from the test.
    mode_t saved = ::umask(mask);
    Status saved_status = save(dir / "data", pattern_bytes(1000, 1));
    ::umask(saved);
    ASSERT_TRUE(saved_status.ok()) << saved_status.error().display();
    struct stat info;
    ASSERT_EQ(::stat((dir / "data").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
    EXPECT_EQ(read_bytes(dir / "data"), pattern_bytes(1000, 1));
  }
  EXPECT_EQ(dir.entries(), std::set<std::string>{"data"});
}

TEST(AtomicWriter, TemporaryFileExistsOnlyUntilCommitOrAbandon) {
  TempDir dir;
  write_bytes(dir / "data", {'o', 'l', 'd'});
  {
    Result<AtomicWriter> writer = AtomicWriter::create(dir / "data", 16);
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE(writer.value().write(as_bytes(pattern_bytes(100, 2))).ok());
    EXPECT_EQ(dir.entries().size(), 2u);
    EXPECT_EQ(read_bytes(dir / "data"), (std::vector<char>{'o', 'l', 'd'}));
  }
  // Leaving the scope without commit removed the temporary and left the destination as it was.
  EXPECT_EQ(dir.entries(), std::set<std::string>{"data"});
  EXPECT_EQ(read_bytes(dir / "data"), (std::vector<char>{'o', 'l', 'd'}));
}

TEST(AtomicWriter, BareFileNameSavesInTheCurrentDirectory) {
  TempDir dir;
  std::filesystem::path previous = std::filesystem::current_path();
  // The working directory is restored before asserting, so a failure cannot leave it changed for
  // later tests.
  std::filesystem::current_path(dir.path());
  Status status = save("bare.bin", pattern_bytes(10, 3));
  std::filesystem::current_path(previous);
  ASSERT_TRUE(status.ok()) << status.error().display();
  EXPECT_EQ(read_bytes(dir / "bare.bin"), pattern_bytes(10, 3));
  EXPECT_EQ(dir.entries(), std::set<std::string>{"bare.bin"});
}

// Every failing step reports its operation name, leaves an existing
// destination byte for byte as it was, and leaves no temporary file.
TEST(AtomicWriter, FailuresLeaveTheDestinationUnchanged) {
  struct Case {
    const char* name;
    const char* destination;   // relative to the scratch directory
    size_t content_size;
    rlim_t file_size_limit;    // 0: none
    LumraError::Kind kind;
    const char* message;
  };
  // The limit of 4096 and the default 65536-byte buffer pick the failing step: 200000 bytes
  // overflow the buffer and fail in write, while 10000 stay buffered until the flush at commit.
  const Case cases[] = {
      {"missing directory", "absent/data", 10, 0, LumraError::Kind::FileNotFound,
       "create: No such file or directory (os error 2)"},
      {"destination is a directory", "folder", 10, 0, LumraError::Kind::Io,
       "rename: Is a directory (os error 21)"},
      // Larger than the buffer: the failure comes from a write.
      {"file size limit while writing", "data", 200000, 4096, LumraError::Kind::Io,
       "write: File too large (os error 27)"},
      // Held entirely in the buffer: the failure comes from the final flush.
      {"file size limit while flushing", "data", 10000, 4096, LumraError::Kind::Io,
       "flush: File too large (os error 27)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SaveScene scene("data");
    const std::filesystem::path& dir = scene.dir().path();

    Status status;
    {
      // The limit lives only in this inner block, so it is lifted before the assertions and the
      // next case.
      std::optional<FileSizeLimit> limit;
      if (c.file_size_limit > 0) limit.emplace(c.file_size_limit);
      status = save(dir / c.destination, pattern_bytes(c.content_size, 4));
    }
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind(), c.kind);
    EXPECT_EQ(status.error().display(), c.message);
    EXPECT_TRUE(scene.unchanged());
  }
}

// The temporary names the next saves to `destination` will try first, in
// the order of the counter.
std::vector<std::filesystem::path> next_temp_paths(const std::filesystem::path& destination,
                                                   size_t count) {
  // The probe itself takes one counter value, so the save that follows will try counter+1 first.
  AtomicFile probe(destination);
  const std::string name = probe.temp_path().filename().string();
  const uint64_t counter = counter_of(probe.temp_path());
  const size_t digits = std::to_string(counter).size();
  std::vector<std::filesystem::path> paths;
  for (uint64_t next = counter + 1; paths.size() < count; ++next) {
    std::string taken = name;
    // The counter's digits sit just before the 4-character ".tmp", sized by the probe's counter,
    // so replacements may be longer, e.g. 9 becomes 10.
    taken.replace(name.size() - 4 - digits, digits, std::to_string(next));
    paths.push_back(probe.temp_path().parent_path() / taken);
  }
  return paths;
}

// What an entry planted at a temporary name is, compared before and after.
struct Planted {
  std::filesystem::path path;
  bool is_link;
  std::string link_target;
  std::vector<char> bytes;  // a regular file's content
};

Planted inspect(const std::filesystem::path& path) {
  // Symlinks are read as link targets, never followed, so a planted link is compared without
  // touching what it points to.
  Planted seen{path, std::filesystem::is_symlink(path), {}, {}};
  if (seen.is_link) {
    seen.link_target = std::filesystem::read_symlink(path).string();
  } else {
    seen.bytes = read_bytes(path);
  }
  return seen;
}

bool same(const Planted& a, const Planted& b) {
  // Path is left out, since both sides are taken at the same path.
  return a.is_link == b.is_link && a.link_target == b.link_target && a.bytes == b.bytes;
}

// Entries planted at the names a save will try (say by another user of a
// shared directory) are neither followed, truncated nor removed: the save
// moves on to the next counter value and completes.
TEST(AtomicWriter, EntriesPlantedAtTemporaryNamesAreLeftAlone) {
  enum class Kind { LinkToFile, DanglingLink, RegularFile };
  struct Case {
    const char* name;
    std::vector<Kind> planted;  // at consecutive counter values
  };
  const Case cases[] = {
      {"link to a file", {Kind::LinkToFile}},
      {"dangling link", {Kind::DanglingLink}},
      {"regular file", {Kind::RegularFile}},
      {"several in a row", {Kind::RegularFile, Kind::LinkToFile, Kind::DanglingLink}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The victim is the link target; its bytes staying the same shows the save neither followed
    // nor truncated the link.
    const std::vector<char> victim_bytes(500, 'v');
    write_bytes(dir / "victim", victim_bytes);
    write_bytes(dir / "data", {'o', 'l', 'd'});
    std::vector<Planted> planted;
    const auto names = next_temp_paths(dir / "data", c.planted.size());
    for (size_t i = 0; i < c.planted.size(); ++i) {
      const std::filesystem::path& at = names[i];
      switch (c.planted[i]) {
        case Kind::LinkToFile: std::filesystem::create_symlink(dir / "victim", at); break;
        case Kind::DanglingLink: std::filesystem::create_symlink(dir / "absent", at); break;
        case Kind::RegularFile: write_bytes(at, {'m', 'i', 'n', 'e'}); break;
      }
      planted.push_back(inspect(at));
    }

    Status status = save(dir / "data", pattern_bytes(100000, 5));

    ASSERT_TRUE(status.ok()) << status.error().display();
    EXPECT_EQ(read_bytes(dir / "data"), pattern_bytes(100000, 5));
    EXPECT_EQ(read_bytes(dir / "victim"), victim_bytes);
    // Writing through the dangling link would have created "absent".
    EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
    std::set<std::string> expected = {"data", "victim"};
    for (const Planted& before : planted) {
      EXPECT_TRUE(same(inspect(before.path), before)) << before.path;
      expected.insert(before.path.filename().string());
    }
    // Planted entries remain beside the new "data", and no temporary of the save's own is left.
    EXPECT_EQ(dir.entries(), expected);
  }
}

TEST(AtomicWriter, GivesUpAfterABoundedNumberOfTakenNames) {
  SaveScene scene("data");
  const std::filesystem::path destination = scene / "data";
  std::vector<Planted> planted;
  // Occupies exactly as many consecutive names as the writer will try.
  for (const auto& at : next_temp_paths(destination, AtomicFile::kCreateAttempts)) {
    write_bytes(at, {'m', 'i', 'n', 'e'});
    planted.push_back(inspect(at));
  }
  std::set<std::string> before = scene.dir().entries();

  Status status = save(destination, pattern_bytes(10, 6));

  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), LumraError::Kind::Io);
  EXPECT_EQ(status.error().display(), "create: File exists (os error 17)");
  EXPECT_EQ(scene.dir().entries(), before);
  for (const Planted& p : planted) EXPECT_TRUE(same(inspect(p.path), p)) << p.path;
  // The names taken are behind the counter now, so the next save succeeds.
  ASSERT_TRUE(save(destination, pattern_bytes(10, 6)).ok());
  EXPECT_EQ(read_bytes(destination), pattern_bytes(10, 6));
}

// What a temporary name ".{part}.{pid}.{counter}.tmp" holds in place of the
// destination's name.
std::string name_part(const std::filesystem::path& temp) {
  // Strips ".tmp", the counter, the process id and the leading dot, e.g. ".data.123.4.tmp" gives
  // "data".
  std::string name = temp.filename().string();
  name.resize(name.size() - 4);   // ".tmp"
  name.resize(name.rfind('.'));   // ".{counter}"
  name.resize(name.rfind('.'));   // ".{pid}"
  return name.substr(1);
}

// A destination name near the directory's limit leaves no room for the
// temporary name's additions; the name part is shortened instead, keeping a
// prefix that ends on a character boundary.
TEST(AtomicWriter, NamesAtTheLengthLimitCanBeSaved) {
  TempDir dir;
  // The real per-directory limit on name length, in bytes.
  const size_t name_max = static_cast<size_t>(::pathconf(dir.path().c_str(), _PC_NAME_MAX));
  ASSERT_GE(name_max, 20u);
  std::string two_byte_name;  // "é" repeated, with one ASCII byte to make it odd
  while (two_byte_name.size() + 2 <= name_max - 1) two_byte_name += "\xc3\xa9";
  two_byte_name += "x";
  // Two names differ only in their last byte to check distinctness; others are 10 short of the
  // limit, exactly at it, and multibyte.
  const std::vector<std::string> names = {
      std::string(name_max - 10, 'a'), std::string(name_max - 1, 'b') + "1",
      std::string(name_max - 1, 'b') + "2", std::string(name_max, 'c'), two_byte_name};
  std::set<std::string> name_parts;
  for (const std::string& name : names) {
    SCOPED_TRACE(name.size());
    const std::filesystem::path temp = AtomicFile(dir / name).temp_path();
    EXPECT_LE(temp.filename().string().size(), name_max);
    const std::string part = name_part(temp);
    // The shortened part depends only on the destination, so every save to it uses the same part.
    EXPECT_EQ(name_part(AtomicFile(dir / name).temp_path()), part) << "the same for every save";
    const size_t prefix = part.rfind('~');
    ASSERT_NE(prefix, std::string::npos);
    EXPECT_EQ(part.substr(0, prefix), name.substr(0, prefix));
    // The first byte cut off must not be a UTF-8 continuation byte (10xxxxxx), so the kept prefix
    // ends on a whole character.
    EXPECT_NE((static_cast<unsigned char>(name[prefix]) & 0xC0), 0x80) << "split character";
    name_parts.insert(part);

    Status status = save(dir / name, pattern_bytes(1000, 7));
    ASSERT_TRUE(status.ok()) << status.error().display();
    EXPECT_EQ(read_bytes(dir / name), pattern_bytes(1000, 7));
    EXPECT_EQ(dir.entries(), std::set<std::string>{name});
    // Removed so the next name's check of directory entries sees only its own file.
    std::filesystem::remove(dir / name);
  }
  EXPECT_EQ(name_parts.size(), names.size()) << "names sharing a prefix stay distinct";
}

TEST(AtomicWriter, ConcurrentSavesToOneDestinationLeaveOneCompleteFile) {
  TempDir dir;
  // Each thread saves its own pattern ten times, and the final file must be one whole pattern,
  // never a mix of both.
  constexpr size_t kSize = 150000;  // several buffer loads, so writes interleave
  auto saver = [&](int seed) {
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(save(dir / "data", pattern_bytes(kSize, seed)).ok());
  };
  std::thread a(saver, 1), b(saver, 2);
  a.join();
  b.join();
  std::vector<char> final_content = read_bytes(dir / "data");
  EXPECT_TRUE(final_content == pattern_bytes(kSize, 1) || final_content == pattern_bytes(kSize, 2));
  EXPECT_EQ(dir.entries(), std::set<std::string>{"data"});
}

}  // namespace
}  // namespace zudarav
