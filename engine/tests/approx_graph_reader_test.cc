// The graph file reader on crafted files: every message it can give, in the
// order its checks run, and the generator section's rules.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "approx/approx_index.h"
#include "approx/file/graph_format.h"
#include "approx_file_builders.h"
#include "same_record.h"

namespace zudarav {
namespace {

using testing::GraphFileLayout;
using testing::same_record;
using testing::valid_graph_file;

// Bytes in an anonymous in-memory regular file, as the loader reads files.
class MemFile {
 public:
  // Fatal assertions cannot be used in a constructor, so a failed create or short write is only
  // recorded. After the write the descriptor's offset sits at the end of the bytes.
  explicit MemFile(const std::vector<uint8_t>& bytes) : fd_(::memfd_create("graph", MFD_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Copying is deleted because two copies would close the same descriptor twice.
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;
  ~MemFile() { ::close(fd_); }

  int fd() const { return fd_; }
  // Opening this path reopens the in-memory file, so the path-based loader reads the same bytes
  // the descriptor holds.
  std::filesystem::path path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

// The display text of loading bytes, or "ok"; loading them from a file must
// give the same.
std::string load_text(const std::vector<uint8_t>& bytes) {
  // Loading without options must fail only as Corrupt for any bad input. The path-based load must
  // then give the identical text, so the two loaders cannot drift apart.
  Result<ApproxIndex> loaded = ApproxIndex::load_bytes(bytes);
  const std::string text = loaded ? "ok" : loaded.error().display();
  if (!loaded) {
    EXPECT_EQ(loaded.error().kind(), LumraError::Kind::Corrupt);
  }
  MemFile file(bytes);
  Result<ApproxIndex> from_file = ApproxIndex::load(file.path());
  EXPECT_EQ(from_file ? "ok" : from_file.error().display(), text);
  return text;
}

// The display text of reading bytes as a graph file, or "ok". Reading them
// from a file through buffers of several sizes, so that fields straddle the
// refills, must give the same text and the same record.
std::string raw_read_text(const std::vector<uint8_t>& bytes) {
  // Buffers of 8 and 13 bytes split 8-byte fields across refills; 13 is not a multiple of 8, so
  // the split falls at shifting offsets. 100 and 65536 are larger buffers.
  Result<graph_format::GraphFile> read = graph_format::read(bytes);
  const std::string text = read ? "ok" : read.error().display();
  MemFile file(bytes);
  for (size_t buffer_size : {8, 13, 100, 65536}) {
    Result<graph_format::GraphFile> streamed =
        graph_format::read(file.fd(), bytes.size(), buffer_size);
    EXPECT_EQ(streamed ? "ok" : streamed.error().display(), text) << "buffer " << buffer_size;
    // The records and section bytes are compared only when both reads succeed; on failure only the
    // messages are compared.
    if (read && streamed) {
      EXPECT_TRUE(same_record(streamed.value().record, read.value().record));
      EXPECT_EQ(streamed.value().rng.bytes, read.value().rng.bytes);
    }
  }
  return text;
}

// Only ever called with a smaller size, so the vector is truncated and never padded.
std::vector<uint8_t> cut(std::vector<uint8_t> bytes, size_t size) {
  bytes.resize(size);
  return bytes;
}

// Writes in host byte order, as ByteWriter does. The caller must keep offset + 8 within the
// vector.
void put_u64(std::vector<uint8_t>& bytes, size_t offset, uint64_t value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// 624 decimal words (625 with a position), one space apart.
std::string mt_words(size_t n, const std::string& last = "") {
  // Each word is i times a fixed multiplier, taken mod 2^32, so every word fits a 32-bit value. A
  // non-empty `last` replaces the final word; for example, n = 3 with last "x" gives "0 2654435761
  // x".
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) text += ' ';
    text += i + 1 == n && !last.empty() ? last : std::to_string(i * 2654435761u % 4294967296u);
  }
  return text;
}

// Header size traced field by field: magic, version, kind and metric take 4 bytes each (16); dim
// and count take 8 each (32); capacity, m, ef_construction, ef_search, seed and entry_point add 48
// (80); max_level and rng_encoding add 4 each (88); rng_length adds 8 (96). Node 0 is 16 fixed
// bytes, an 8-byte vector, then lists {1,2} and {2} at 24 and 16 bytes, 64 in all; node 1 has only
// its 24-byte first list, 48 in all. So kNode2 = 208 is where the third node begins.
constexpr size_t kHeader = 96;
// Node records of valid_graph_file(): 64, 48 and 64 bytes.
constexpr size_t kNode2 = kHeader + 64 + 48;

// An empty section (encoding 1, length 0) adds nothing, so the file is exactly header plus nodes:
// 208 + 64 = 272.
TEST(GraphReader, ValidFileReadsIntoTheRecord) {
  const std::vector<uint8_t> bytes = valid_graph_file().bytes();
  ASSERT_EQ(bytes.size(), kNode2 + 64);
  Result<graph_format::GraphFile> read = graph_format::read(bytes);
  ASSERT_TRUE(read.ok()) << read.error().display();
  const GraphRecord& r = read.value().record;
  EXPECT_EQ(r.dim, 2u);
  EXPECT_EQ(r.capacity, 10u);
  // The file stores only M; the record's caps are M for upper layers and 2M for layer 0.
  EXPECT_EQ(r.m_max, 2u);
  EXPECT_EQ(r.m_max0, 4u);
  EXPECT_EQ(r.count, 3u);
  EXPECT_EQ(r.entry_point, 0u);
  EXPECT_EQ(r.max_level, 1);
  EXPECT_EQ(std::vector<float>(r.vectors.begin(), r.vectors.end()),
            (std::vector<float>{0, 0, 1, 0, 0, 1}));
  EXPECT_EQ(std::vector<uint64_t>(r.ext_ids.begin(), r.ext_ids.end()),
            (std::vector<uint64_t>{10, 11, 12}));
  EXPECT_EQ(std::vector<int32_t>(r.levels.begin(), r.levels.end()),
            (std::vector<int32_t>{1, 0, 1}));
  // The lists arrive laid out for search.
  ASSERT_TRUE(std::holds_alternative<Adjacency>(r.lists));
  // Neighbours come back as 32-bit slot numbers; list(0, 0) is slot 0's layer-0 list, written as
  // {1, 2}.
  const Adjacency& lists = std::get<Adjacency>(r.lists);
  ASSERT_EQ(lists.slots(), 3u);
  EXPECT_EQ(lists.layers(2), 2u);
  const auto list = lists.list(0, 0);
  EXPECT_EQ(std::vector<uint32_t>(list.begin(), list.end()), (std::vector<uint32_t>{1, 2}));
  // Only live slots are mapped.
  ASSERT_EQ(r.id_map.size(), 2u);
  EXPECT_EQ(r.id_map.entries()[1].key, 11u);
  EXPECT_EQ(r.id_map.entries()[1].slot, 1u);
  EXPECT_EQ(read.value().rng.encoding, 1u);
  // The slot count at load is recorded as the node count, 3.
  EXPECT_EQ(read.value().rng.slot_count_at_load, 3u);
}

// Every message the reader gives, each from a file that differs from a valid
// one in one respect.
TEST(GraphReader, RefusesEachMalformedFileWithItsMessage) {
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> file;
    const char* message;
  };
  // The returned lambda captures `change` by value, so each case builds a fresh valid layout and
  // edits it only when called.
  auto with = [](std::function<void(GraphFileLayout&)> change) {
    return [change] {
      GraphFileLayout file = valid_graph_file();
      change(file);
      return file.bytes();
    };
  };
  const std::vector<uint8_t> valid = valid_graph_file().bytes();
  // Cut offsets land inside fields: 3 in the magic, 7 in the version, 11 in the kind, and kHeader
  // - 1 in the last header field. The data after the header is the 176 node bytes with an empty
  // section, so a section length of 177 cannot fit.
  const Case cases[] = {
      {"empty", [] { return std::vector<uint8_t>{}; }, "truncated LRDB graph"},
      {"three bytes", [&] { return cut(valid, 3); }, "truncated LRDB graph"},
      {"bad magic", with([](auto& f) { f.magic = "LRDX"; }), "invalid LRDB graph magic"},
      {"no version", [&] { return cut(valid, 7); }, "truncated LRDB graph"},
      {"version 1", with([](auto& f) { f.version = 1; }), "unsupported LRDB graph version: 1"},
      {"version 3", with([](auto& f) { f.version = 3; }), "unsupported LRDB graph version: 3"},
      {"no kind", [&] { return cut(valid, 11); }, "truncated LRDB graph"},
      {"kind 0", with([](auto& f) { f.kind = 0; }), "unsupported LRDB graph kind: 0"},
      {"kind 2", with([](auto& f) { f.kind = 2; }), "unsupported LRDB graph kind: 2"},
      {"header cut", [&] { return cut(valid, kHeader - 1); }, "truncated LRDB graph"},
      {"section over 64 KiB",
       with([](auto& f) {
         // 65537 bytes is one past the 64 KiB cap, which the section-length check refuses.
         f.rng_encoding = 3;
         f.rng = std::string(65537, ' ');
       }),
       "invalid graph RNG section length"},
      {"section longer than the data", with([](auto& f) { f.rng_length = 177; }),
       "invalid graph RNG section length"},
      {"section not UTF-8",
       with([](auto& f) {
         f.rng_encoding = 3;
         f.rng = "\xff";
       }),
       "invalid graph RNG state"},
      {"section word", with([](auto& f) {
         // Encoding 2 with one bad word gives the word error, not a count error, so words are
         // parsed before they are counted.
         f.rng_encoding = 2;
         f.rng = "x";
       }),
       "invalid graph RNG word"},
      {"section word count",
       with([](auto& f) {
         // Encoding 3 needs exactly 624 words, so 623 fails the count check.
         f.rng_encoding = 3;
         f.rng = mt_words(623);
       }),
       "invalid graph RNG state length or position"},
      {"section encoding", with([](auto& f) { f.rng_encoding = 4; }),
       "unsupported graph RNG encoding"},
      // The section is checked before the parameters.
      {"section before parameters",
       with([](auto& f) {
         // Both the section and M are invalid here; the section message wins, which fixes the
         // order of the checks.
         f.rng_encoding = 0;
         f.m = 0;
       }),
       "unsupported graph RNG encoding"},
      {"M overflows", with([](auto& f) { f.m = uint64_t{1} << 63; }), "graph M overflows"},
      {"M overflows before dim",
       with([](auto& f) {
         // Both values overflow, but the M check runs first.
         f.m = ~uint64_t{0};
         f.dim = ~uint64_t{0};
       }),
       "graph M overflows"},
      {"dim overflows", with([](auto& f) { f.dim = 0x3FFFFFFFFFFFFFFA; }),
       "graph dimension overflows"},
      {"largest dim", with([](auto& f) { f.dim = 0x3FFFFFFFFFFFFFF9; }),
       "invalid graph dimensions or parameters"},
      {"count over capacity", with([](auto& f) { f.capacity = 2; }),
       "invalid graph dimensions or parameters"},
      {"dim 0", with([](auto& f) { f.dim = 0; }), "invalid graph dimensions or parameters"},
      {"count over the slot limit",
       with([](auto& f) {
         // Capacity is raised along with count, so the refusal comes from the slot limit and not
         // from count exceeding capacity.
         f.count = 100000001;
         f.capacity = 100000001;
       }),
       "invalid graph dimensions or parameters"},
      {"capacity 0",
       with([](auto& f) {
         // The nodes are cleared so that count 0 matches the data and only the zero capacity is
         // wrong.
         f.capacity = 0;
         f.count = 0;
         f.nodes.clear();
       }),
       "invalid graph dimensions or parameters"},
      {"capacity over the slot limit", with([](auto& f) { f.capacity = 100000001; }),
       "invalid graph dimensions or parameters"},
      {"M 1", with([](auto& f) { f.m = 1; }), "invalid graph dimensions or parameters"},
      {"ef_construction 0", with([](auto& f) { f.ef_construction = 0; }),
       "invalid graph dimensions or parameters"},
      // 176 bytes of nodes hold at most 176 / 32 = 5 records.
      {"count beyond the bytes", with([](auto& f) { f.count = 6; }),
       "invalid graph dimensions or parameters"},
      {"count the bytes could hold", with([](auto& f) { f.count = 5; }), "truncated LRDB graph"},
      {"node fields cut", [&] { return cut(valid, kNode2 + 10); }, "truncated LRDB graph"},
      {"level 33", with([](auto& f) { f.nodes[1].level = 33; }),
       "invalid graph node level or flags"},
      {"level 33 before the missing vector",
       [] {
         // Cutting at kNode2 + 16 keeps node 2's id, level and flags but drops its vector. The
         // level error still wins, so each node's fields are checked as soon as they are read.
         GraphFileLayout f = valid_graph_file();
         f.nodes[2].level = 33;
         return cut(f.bytes(), kNode2 + 16);
       },
       "invalid graph node level or flags"},
      {"flags 2", with([](auto& f) { f.nodes[0].flags = 2; }),
       "invalid graph node level or flags"},
      {"two live slots with one id", with([](auto& f) { f.nodes[1].ext_id = 10; }),
       "duplicate live graph ID"},
      {"vector cut", [&] { return cut(valid, kNode2 + 20); }, "truncated LRDB graph vectors"},
      {"degree cut", [&] { return cut(valid, kNode2 + 24); }, "truncated LRDB graph"},
      // Caps 2M = 4 on layer 0 and M = 2 above, whatever the bytes hold.
      {"layer-0 degree over 2M", with([](auto& f) { f.nodes[1].layers[0] = {0, 2, 0, 2, 0}; }),
       "invalid graph degree"},
      {"upper degree over M", with([](auto& f) { f.nodes[0].layers[1] = {2, 1, 2}; }),
       "invalid graph degree"},
      {"degree beyond the bytes",
       [&] {
         // The last 16 bytes are node 2's layer-1 list {0}: a length and one slot. A length of 2
         // is within M, but the file ends after one entry, and that is reported as a degree error.
         std::vector<uint8_t> bytes = valid;
         put_u64(bytes, bytes.size() - 16, 2);  // the last list holds one slot
         return bytes;
       },
       "invalid graph degree"},
      {"trailing byte", with([](auto& f) { f.trailing = "x"; }), "trailing bytes in LRDB graph"},
      {"trailing byte before a section",
       with([](auto& f) {
         // The section is a valid 624-word state, so the only fault is the stray byte between the
         // nodes and the section.
         f.trailing = "x";
         f.rng_encoding = 3;
         f.rng = mt_words(624);
       }),
       "trailing bytes in LRDB graph"},
  };
  // Every case goes through the byte reader and all four streamed buffer sizes; each message is
  // prefixed with "corrupt file: ".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = c.file();
    EXPECT_EQ(raw_read_text(bytes), std::string("corrupt file: ") + c.message);
    // Loading goes through the reader for anything of 8 bytes or more that
    // starts with the magic.
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), "LRDB", 4) == 0) {
      EXPECT_EQ(load_text(bytes), std::string("corrupt file: ") + c.message);
    }
  }
}

TEST(GraphReader, RecordChecksApplyToGraphFiles) {
  struct Case {
    const char* name;
    std::function<void(GraphFileLayout&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"metric 3", [](auto& f) { f.metric = 3; }, "invalid metric in file"},
      {"entry point beyond count", [](auto& f) { f.entry_point = 3; },
       "corrupted file: entry point 3 >= count 3"},
      {"no entry point", [](auto& f) { f.entry_point = ~uint64_t{0}; },
       "corrupted file: count > 0 with no entry point"},
      {"max_level 33", [](auto& f) { f.max_level = 33; },
       "corrupted file: max_level 33 exceeds bound 32"},
      {"entry point not on top", [](auto& f) { f.entry_point = 1; },
       "entry point/max_level disagrees with node levels"},
      {"self link", [](auto& f) { f.nodes[1].layers[0] = {1}; },
       "invalid or duplicate neighbor in layer"},
      {"neighbour slot past 32 bits", [](auto& f) { f.nodes[1].layers[0] = {uint64_t{1} << 32}; },
       "invalid or duplicate neighbor in layer"},
      {"NaN", [](auto& f) { f.nodes[2].vector[1] = NAN; },
       "corrupted file: vector values must be finite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each change leaves a file the graph reader accepts. Loading then applies the record checks:
    // metric 3 is out of range; slot 1 is level 0 while max_level is 1; a self link or a slot past
    // 32 bits cannot stand in a list.
    GraphFileLayout file = valid_graph_file();
    c.change(file);
    // The raw read must pass, so each of these messages comes from the load step and not from the
    // graph reader.
    EXPECT_EQ(raw_read_text(file.bytes()), "ok");
    EXPECT_EQ(load_text(file.bytes()), std::string("corrupt file: ") + c.message);
  }
}

TEST(GraphReader, GeneratorSectionRules) {
  struct Case {
    uint32_t encoding;
    std::string bytes;
    const char* message;  // nullptr: accepted
  };
  const std::string word_624 = mt_words(624);
  // Encoding 1 allows only empty bytes. Encoding 3 needs 624 words of at most 4294967295, where
  // leading zeros are allowed but signs and exponents are not, and outer tab, newline, space, CR
  // and FF are allowed. Encoding 2 needs 625 words whose last word is at most 624. Bytes that are
  // not well-formed UTF-8 give the state error; a well-formed multi-byte sequence passes that
  // check and then fails as a word.
  const Case cases[] = {
      {1, "", nullptr},
      {1, " ", "unsupported graph RNG encoding"},
      {0, "", "unsupported graph RNG encoding"},
      {4, "", "unsupported graph RNG encoding"},
      {3, word_624, nullptr},
      {3, "\t\n " + mt_words(624) + " \r\f", nullptr},
      {3, mt_words(623), "invalid graph RNG state length or position"},
      {3, mt_words(625), "invalid graph RNG state length or position"},
      {3, "", "invalid graph RNG state length or position"},
      {3, mt_words(624, "4294967295"), nullptr},
      {3, mt_words(624, "0004294967295"), nullptr},
      {3, mt_words(624, "4294967296"), "invalid graph RNG word"},
      {3, mt_words(624, "-1"), "invalid graph RNG word"},
      {3, mt_words(624, "+5"), "invalid graph RNG word"},
      {3, mt_words(624, "1e3"), "invalid graph RNG word"},
      // Vertical tab and no-break space separate nothing.
      {3, mt_words(623) + "\v1", "invalid graph RNG word"},
      {3, mt_words(623) + "\xc2\xa0" "1", "invalid graph RNG word"},
      // A bad word is reported whatever the word count.
      {3, "x", "invalid graph RNG word"},
      {2, mt_words(625, "624"), nullptr},
      {2, mt_words(625, "625"), "invalid graph RNG state length or position"},
      {2, mt_words(624), "invalid graph RNG state length or position"},
      {2, mt_words(624) + " \xff", "invalid graph RNG state"},
      // Overlong, surrogate and out-of-range UTF-8 forms.
      {2, "\xc0\xb1", "invalid graph RNG state"},
      {2, "\xed\xa0\x80", "invalid graph RNG state"},
      {2, "\xf4\x90\x80\x80", "invalid graph RNG state"},
      {2, "\xe2\x82", "invalid graph RNG state"},
      {2, "\xf0\x9f\x98\x80", "invalid graph RNG word"},
  };
  for (const Case& c : cases) {
    // Only the first 40 characters go into the trace, since word strings run to thousands.
    SCOPED_TRACE(std::to_string(c.encoding) + ": " + c.bytes.substr(0, 40));
    // The span covers the string's bytes without its terminator, so an empty string checks as zero
    // bytes.
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
    Status checked = graph_format::check_rng(c.encoding, bytes);
    if (c.message == nullptr) {
      EXPECT_TRUE(checked.ok()) << checked.error().display();
    } else {
      // This is a fatal assertion so that error() is never read on a success.
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().display(), std::string("corrupt file: ") + c.message);
    }
  }
}

TEST(GraphReader, SectionLengthLimitIsInclusive) {
  // 65536 must pass and 65537 must fail, so the cap includes its bound.
  for (size_t length : {size_t{65536}, size_t{65537}}) {
    GraphFileLayout file = valid_graph_file();
    file.rng_encoding = 3;
    file.rng = mt_words(624);
    // The padding is newlines, which are separators, so the section stays a valid 624-word state
    // at any length. This needs the words themselves to be shorter than 65536 bytes.
    file.rng += std::string(length - file.rng.size(), '\n');
    EXPECT_EQ(raw_read_text(file.bytes()),
              length == 65536 ? "ok" : "corrupt file: invalid graph RNG section length");
  }
}

// A section belongs to the end of the file: the node records are read from
// what lies before it.
TEST(GraphReader, SectionIsTakenFromTheEnd) {
  GraphFileLayout file = valid_graph_file();
  file.rng_encoding = 2;
  // The section is the last rng_length bytes. Its final word, position 3, is kept as written, and
  // the nodes are parsed from the bytes before it.
  file.rng = mt_words(625, "3");
  Result<graph_format::GraphFile> read = graph_format::read(file.bytes());
  ASSERT_TRUE(read.ok()) << read.error().display();
  EXPECT_EQ(read.value().rng.encoding, 2u);
  EXPECT_EQ(std::string(read.value().rng.bytes.begin(), read.value().rng.bytes.end()), file.rng);
  EXPECT_EQ(read.value().record.count, 3u);
}

TEST(GraphReader, EveryCutOfAValidFileIsRefused) {
  GraphFileLayout file = valid_graph_file();
  file.rng_encoding = 3;
  file.rng = mt_words(624);
  const std::vector<uint8_t> bytes = file.bytes();
  // Every prefix, from empty up to one byte short, must fail on the byte reader and on each
  // streamed buffer size. With a non-empty section, a cut leaves the header's section length
  // claiming more bytes than remain.
  for (size_t size = 0; size < bytes.size(); ++size) {
    const std::string text = raw_read_text(cut(bytes, size));
    EXPECT_NE(text, "ok") << "cut at " << size;
  }
}

// A file that turns out shorter than its size said, or cannot be read,
// fails cleanly.
TEST(GraphReader, FileReadFailuresAreReported) {
  const std::vector<uint8_t> bytes = valid_graph_file().bytes();
  // The file holds 20 bytes fewer than the size passed in, and 16-byte buffers force many refills;
  // running out early must give the truncation message.
  MemFile file(cut(bytes, bytes.size() - 20));  // the last node's end is missing
  Result<graph_format::GraphFile> shrunk = graph_format::read(file.fd(), bytes.size(), 16);
  ASSERT_FALSE(shrunk.ok());
  EXPECT_EQ(shrunk.error().display(), "corrupt file: truncated LRDB graph");

  // Reading from a directory descriptor fails in the OS with EISDIR, so the error kind is Io
  // rather than Corrupt, and the OS message is carried into the text. The size 4096 only needs to
  // be non-zero so that a read is attempted.
  const int directory = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  Result<graph_format::GraphFile> unreadable = graph_format::read(directory, 4096, 16);
  ::close(directory);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().kind(), LumraError::Kind::Io);
  EXPECT_EQ(unreadable.error().display(), "read: Is a directory (os error 21)");
}

}  // namespace
}  // namespace zudarav
