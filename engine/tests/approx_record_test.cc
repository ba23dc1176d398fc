// Loading the older "HNSW" record: the decoder's texts, and every record
// check in its order, each on a crafted record that breaks it.
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "approx/approx_index.h"
#include "approx/file/record.h"
#include "approx_file_builders.h"

namespace zudarav {
namespace {

using testing::RecordFields;
using testing::valid_record;

// Turns a load into one string: "ok" on success, otherwise the error's display text. Any error
// whose kind is not Corrupt also fails the test here, so each expected message below checks the
// kind as well.
std::string load_text(const std::vector<uint8_t>& bytes) {
  Result<ApproxIndex> loaded = ApproxIndex::load_bytes(bytes);
  if (loaded) return "ok";
  EXPECT_EQ(loaded.error().kind(), LumraError::Kind::Corrupt);
  return loaded.error().display();
}

// Copies each character as one byte, so the zero bytes kept by the std::string(pointer, length)
// literals reach the loader.
std::vector<uint8_t> text_bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

TEST(RecordLoad, ValidRecordLoads) {
  // The record's count is 3. Setting a version 1 record's capacity to 3 lets the same lists serve
  // both versions. The later cases show that version 1 sizes its lists by capacity rather than
  // count. The record has three slots and one removed, giving 2 live and 1 tombstone.
  for (uint32_t version : {1u, 2u}) {
    RecordFields record = valid_record();
    record.version = version;
    if (version == 1) record.capacity = 3;
    Result<ApproxIndex> loaded = ApproxIndex::load_bytes(record.bytes());
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    EXPECT_EQ(loaded.value().len(), 2u);
    EXPECT_EQ(loaded.value().tombstones(), 1u);
  }
}

// Below 8 bytes the text is always "too small", whatever the first four bytes are. Then the magic
// is checked, then the version, read as a little-endian 32-bit value (\xff×4 prints 4294967295). A
// bare version 1 header lacks all 8 bytes of its first field. A version 2 header with one byte
// more lacks 7.
TEST(RecordLoad, RecognisesTheFormatByItsFirstBytes) {
  struct Case {
    std::string bytes;
    const char* message;
  };
  const Case cases[] = {
      {"", "file too small for header"},
      {std::string("HNSW\x02\0\0", 7), "file too small for header"},
      {std::string("LRDB\x02\0\0", 7), "file too small for header"},
      {std::string("HNSX\x02\0\0\0", 8), "invalid magic"},
      {std::string("HNSW\0\0\0\0", 8), "unsupported version: 0"},
      {std::string("HNSW\x03\0\0\0", 8), "unsupported version: 3"},
      {std::string("HNSW\xff\xff\xff\xff", 8), "unsupported version: 4294967295"},
      {std::string("HNSW\x01\0\0\0", 8), "deserialize: UnexpectedEnd { additional: 8 }"},
      {std::string("HNSW\x02\0\0\0\x07", 9), "deserialize: UnexpectedEnd { additional: 7 }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(load_text(text_bytes(c.bytes)), std::string("corrupt file: ") + c.message);
  }
}

// Cut anywhere after the version, decoding stops at the value the cut falls
// in and reports how many of its bytes are missing.
TEST(RecordLoad, EveryCutReportsTheMissingBytesOfItsValue) {
  RecordFields record = valid_record();
  record.id_map.emplace_back(12, 2);  // a map entry of each width in play
  // encode keeps, beside the bytes, one [start, end) span for each value written, in writing
  // order.
  const testing::ByteWriter full = record.encode();
  const std::vector<uint8_t>& bytes = full.bytes();
  for (const auto& [start, end] : full.spans()) {
    // Cuts inside the magic or version give header errors instead, so cuts begin at byte 8. A cut
    // 3 bytes into an 8-byte value expects "additional: 5". A cut at a value's start expects its
    // full width.
    for (size_t size = std::max<size_t>(start, 8); size < end; ++size) {
      const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + size);
      EXPECT_EQ(load_text(cut), "corrupt file: deserialize: UnexpectedEnd { additional: " +
                                    std::to_string(end - size) + " }")
          << "cut at " << size;
    }
  }
}

TEST(RecordLoad, EntryPointTagIsZeroOrOne) {
  // The tag decodes as an option: 0 means none and 1 means present. Any other byte is rejected
  // with the decoder's variant text.
  for (uint8_t tag : {2, 255}) {
    RecordFields record = valid_record();
    record.entry_tag = tag;
    EXPECT_EQ(load_text(record.bytes()),
              "corrupt file: deserialize: UnexpectedVariant { type_name: \"Option<T>\", allowed: "
              "Range { min: 0, max: 1 }, found: " +
                  std::to_string(tag) + " }");
  }
}

// A declared length far beyond the data ends the decoding at the first
// missing value instead of reserving room for the declared number.
TEST(RecordLoad, HugeDeclaredLengthsEndAtTheFirstMissingValue) {
  const RecordFields record = valid_record();
  const testing::ByteWriter encoded = record.encode();
  // Positions among the values put: 15 fields up to max_level, then each
  // list's length followed by its items.
  const size_t vectors = 15;
  // Each list is written as its length followed by one value per item. So the next list's length
  // sits one past the current list's last item.
  const size_t ext_ids = vectors + 1 + record.vectors.size();
  const size_t levels = ext_ids + 1 + record.ext_ids.size();
  const size_t neighbors = levels + 1 + record.levels.size();
  // id_map is the last list and writes two values (key, slot) per entry. Its length is therefore 1
  // + 2·entries spans from the end.
  const size_t id_map = encoded.spans().size() - 1 - 2 * record.id_map.size();
  struct Case {
    const char* name;
    size_t length_value;
    int missing;  // the width of the first item
  };
  const Case cases[] = {
      {"vectors", vectors, 4},     {"ext_ids", ext_ids, 8}, {"levels", levels, 4},
      {"neighbors", neighbors, 8}, {"id_map", id_map, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t offset = encoded.spans()[c.length_value].first;
    // Keeps only the bytes up to and including the 8-byte length, so no item follows it. Then it
    // writes 2^60 over the length in host byte order.
    std::vector<uint8_t> bytes(encoded.bytes().begin(), encoded.bytes().begin() + offset + 8);
    const uint64_t huge = uint64_t{1} << 60;
    std::memcpy(bytes.data() + offset, &huge, sizeof huge);
    // The error names only the first item's width: 4 for a float or level, and 8 for an id, a map
    // key or a neighbors item. Nothing sized by the declared length is reported.
    EXPECT_EQ(load_text(bytes), "corrupt file: deserialize: UnexpectedEnd { additional: " +
                                    std::to_string(c.missing) + " }");
  }
}

TEST(RecordLoad, BytesAfterTheRecordAreIgnored) {
  std::vector<uint8_t> bytes = valid_record().bytes();
  bytes.insert(bytes.end(), {1, 2, 3});
  EXPECT_EQ(load_text(bytes), "ok");
}

TEST(RecordLoad, RepeatedMapKeyKeepsItsLaterSlot) {
  RecordFields record = valid_record();
  // A repeated key takes the slot of its last entry. In the first map, 10 ends at slot 0 and
  // loads. In the second, it ends at slot 5, which is past count 3.
  record.id_map = {{10, 5}, {11, 1}, {10, 0}};
  EXPECT_EQ(load_text(record.bytes()), "ok");
  record.id_map = {{10, 0}, {11, 1}, {10, 5}};
  EXPECT_EQ(load_text(record.bytes()), "corrupt file: corrupted file: id_map[10] is 5, beyond count 3");
}

// Every record check, in order: each case breaks one invariant of a valid
// record (and sometimes a later one too, which must not be the one reported).
TEST(RecordChecks, ReportTheFirstBrokenInvariant) {
  struct Case {
    const char* name;
    std::function<void(RecordFields&)> change;
    const char* message;
  };
  const uint64_t max = ~uint64_t{0};
  // The valid record has dim 2, count 3, max_elements 10 and m 2. So m_max must be 2 and m_max0
  // must be 4. A dim of 2^62 overflows once multiplied by the 4 bytes of a float. The overfull
  // layer lists below also repeat ids, yet the degree error is the one reported.
  const Case cases[] = {
      {"metric 3", [](auto& r) { r.metric = 3; }, "invalid metric in file"},
      {"metric max",
       [](auto& r) {
         // Dim 0 is also broken here. Metric is still the error reported, so metric is checked
         // before dim.
         r.metric = 4294967295u;
         r.dim = 0;
       },
       "invalid metric in file"},
      {"dim 0",
       [](auto& r) {
         // Capacity 0 is broken too, but dim is reported, so dim is checked before max_elements.
         r.dim = 0;
         r.capacity = 0;
       },
       "invalid dim: 0"},
      {"dim 2^62", [](auto& r) { r.dim = uint64_t{1} << 62; },
       "corrupted file: dim 4611686018427387904 overflows when sized in bytes"},
      {"max_elements 0", [](auto& r) { r.capacity = 0; }, "invalid max_elements: 0"},
      {"max_elements over the limit", [](auto& r) { r.capacity = 100000001; },
       "corrupted file: max_elements 100000001 exceeds the 100000000 limit"},
      {"m 1", [](auto& r) { r.m = 1; }, "corrupted file: m 1 is below 2"},
      {"ef_construction 0", [](auto& r) { r.ef_construction = 0; },
       "corrupted file: ef_construction is 0"},
      {"m doubles past 64 bits", [](auto& r) { r.m = uint64_t{1} << 63; },
       "corrupted file: m 9223372036854775808 overflows when doubled"},
      {"m_max0", [](auto& r) { r.m_max0 = 3; },
       "corrupted file: m_max 2 / m_max0 3 disagree with m 2"},
      {"m_max", [](auto& r) { r.m_max = 4; },
       "corrupted file: m_max 4 / m_max0 4 disagree with m 2"},
      {"m 16 m_max0 31",
       [](auto& r) {
         // m_max must equal m, and m_max0 must be twice m. With m 16, m_max0 must be 32, so 31
         // fails.
         r.m = 16;
         r.m_max = 16;
         r.m_max0 = 31;
       },
       "corrupted file: m_max 16 / m_max0 31 disagree with m 16"},
      {"version 1 count over max_elements",
       [](auto& r) {
         // Only version 1 requires count ≤ max_elements. The matching version 2 change is accepted
         // below.
         r.version = 1;
         r.capacity = 2;
       },
       "corrupted file: count 3 exceeds max_elements 2"},
      {"count over the cap", [](auto& r) { r.count = 100000001; },
       "corrupted file: count 100000001 exceeds the 100000000 element cap"},
      {"max_level 33", [](auto& r) { r.max_level = 33; },
       "corrupted file: max_level 33 exceeds bound 32"},
      {"entry point at count", [](auto& r) { r.entry_point = 3; },
       "corrupted file: entry point 3 >= count 3"},
      {"entry point with max_level -1", [](auto& r) { r.max_level = -1; },
       "corrupted file: entry point set but max_level < 0"},
      {"no entry point", [](auto& r) { r.entry_tag = 0; },
       "corrupted file: count > 0 with no entry point"},
      {"id_map larger than count",
       [](auto& r) { r.id_map = {{10, 0}, {11, 1}, {12, 2}, {13, 2}}; },
       "corrupted file: id_map size 4 exceeds count 3"},
      {"ext_ids short", [](auto& r) { r.ext_ids.pop_back(); },
       "corrupted file: ext_ids/levels length != expected"},
      {"levels long", [](auto& r) { r.levels.push_back(0); },
       "corrupted file: ext_ids/levels length != expected"},
      {"slot at count", [](auto& r) { r.id_map = {{10, 3}}; },
       "corrupted file: id_map[10] is 3, beyond count 3"},
      {"largest slot", [max](auto& r) { r.id_map = {{10, max}}; },
       "corrupted file: id_map[10] is 18446744073709551615, beyond count 3"},
      {"slot of another id", [](auto& r) { r.id_map = {{11, 0}}; },
       "corrupted file: id_map[11] is 0, whose ext_id is 10"},
      {"neighbors short", [](auto& r) { r.neighbors.pop_back(); },
       "corrupted file: neighbors length 2 != expected 3"},
      {"max_level below the top level", [](auto& r) { r.max_level = 0; },
       "entry point/max_level disagrees with node levels"},
      {"entry point below max_level", [](auto& r) { r.entry_point = 1; },
       "entry point/max_level disagrees with node levels"},
      {"empty record with max_level 0",
       [](auto& r) {
         // A record with no nodes must have max_level -1. The accepted "empty record" case below
         // differs from this one only there.
         r = RecordFields{};
         r.count = 0;
         r.entry_tag = 0;
         r.max_level = 0;
       },
       "entry point/max_level disagrees with node levels"},
      {"negative level",
       [](auto& r) {
         // Slot 1 with level -1 should have no layers, but it keeps one. Slots 0 and 2 are
         // relinked to each other so that no link names slot 1. This leaves the layer count as the
         // only fault.
         r.levels[1] = -1;
         r.neighbors[0][0] = {2};
         r.neighbors[2][0] = {0};
       },
       "neighbor layers disagree with node level"},
      {"extra layer", [](auto& r) { r.neighbors[1].push_back({}); },
       "neighbor layers disagree with node level"},
      {"missing layer", [](auto& r) { r.neighbors[2].pop_back(); },
       "neighbor layers disagree with node level"},
      {"layer 0 over m_max0", [](auto& r) { r.neighbors[1][0] = {0, 2, 0, 2, 0}; },
       "neighbor degree exceeds layer limit"},
      {"layer 1 over m_max", [](auto& r) { r.neighbors[0][1] = {2, 1, 2}; },
       "neighbor degree exceeds layer limit"},
      {"self link", [](auto& r) { r.neighbors[1][0] = {1}; },
       "invalid or duplicate neighbor in layer"},
      {"beyond count", [](auto& r) { r.neighbors[1][0] = {3}; },
       "invalid or duplicate neighbor in layer"},
      {"beyond 32 bits", [](auto& r) { r.neighbors[1][0] = {uint64_t{1} << 32}; },
       "invalid or duplicate neighbor in layer"},
      {"repeated", [](auto& r) { r.neighbors[1][0] = {0, 0}; },
       "invalid or duplicate neighbor in layer"},
      {"neighbour without the layer", [](auto& r) { r.neighbors[0][1] = {1}; },
       "invalid or duplicate neighbor in layer"},
      // Slot order decides: slot 0's bad neighbour comes before slot 1's
      // bad layer count; within slot 0, layer 0 before layer 1.
      {"a bad neighbour before a later slot's extra layer",
       [](auto& r) {
         // Slot 0 links to itself on layer 0, while slot 1 gains a layer it should not have. The
         // self link is reported.
         r.neighbors[0][0] = {0};
         r.neighbors[1].push_back({});
       },
       "invalid or duplicate neighbor in layer"},
      {"a bad neighbour on layer 0 before an overfull layer 1",
       [](auto& r) {
         // Slot 0's layer 1 list exceeds m_max 2, yet layer 0's self link is reported first.
         r.neighbors[0][0] = {0};
         r.neighbors[0][1] = {2, 1, 2};
       },
       "invalid or duplicate neighbor in layer"},
      {"max_elements * dim", [](auto& r) { r.dim = uint64_t{1} << 61; },
       "corrupted file: max_elements 10 * dim 2305843009213693952 overflows"},
      {"stored * dim",
       [](auto& r) {
         // Five slots, since 4 * dim fits for every dim below 2^62.
         r.count = 5;
         // Capacity 1 keeps the max_elements × dim check quiet, since 1 × (2^62 − 1) fits. The
         // added slots get level 0 and one empty layer each, so every earlier check still passes.
         r.capacity = 1;
         r.dim = (uint64_t{1} << 62) - 1;
         r.ext_ids.insert(r.ext_ids.end(), {13, 14});
         r.levels.insert(r.levels.end(), {0, 0});
         r.neighbors.insert(r.neighbors.end(), {{{}}, {{}}});
       },
       "corrupted file: stored 5 * dim 4611686018427387903 overflows"},
      {"vectors short", [](auto& r) { r.vectors.pop_back(); },
       "corrupted file: vectors length != expected * dim"},
      {"version 1 vectors of count slots",
       [](auto& r) {
         // Version 1 expects capacity slots in each list. The ids, levels and neighbors grow to 4
         // slots, but the vectors keep 3 slots × dim 2 = 6 values against 8 expected.
         r.version = 1;
         r.capacity = 4;
         r.ext_ids.push_back(0);
         r.levels.push_back(0);
         r.neighbors.push_back({{}});
       },
       "corrupted file: vectors length != expected * dim"},
      {"NaN", [](auto& r) { r.vectors[0] = NAN; },
       "corrupted file: vector values must be finite"},
      {"infinity in a removed slot", [](auto& r) { r.vectors[5] = -INFINITY; },
       "corrupted file: vector values must be finite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh valid record, so one case's change never carries into the
    // next.
    RecordFields record = valid_record();
    c.change(record);
    EXPECT_EQ(load_text(record.bytes()), std::string("corrupt file: ") + c.message);
  }
}

// What the checks leave alone.
TEST(RecordChecks, AcceptWhatTheyDoNotGovern) {
  struct Case {
    const char* name;
    std::function<void(RecordFields&)> change;
  };
  const Case cases[] = {
      {"mult 0", [](auto& r) { r.mult = 0.0; }},
      {"mult NaN", [](auto& r) { r.mult = NAN; }},
      {"ef_search 0", [](auto& r) { r.ef_search = 0; }},
      {"version 2 count over max_elements", [](auto& r) { r.capacity = 2; }},
      {"version 1 lists to capacity",
       [](auto& r) {
         // Slot 3 lies at or past count, so version 1 checks none of its values, id, level or
         // links.
         r.version = 1;
         r.capacity = 4;
         r.vectors.insert(r.vectors.end(), {NAN, INFINITY});
         r.ext_ids.push_back(10);
         r.levels.push_back(77);
         r.neighbors.push_back({{9, 9}});
       }},
      {"empty record",
       [](auto& r) {
         // With no nodes and max_level -1, the record loads.
         r = RecordFields{};
         r.count = 0;
         r.entry_tag = 0;
         r.max_level = -1;
       }},
      {"a removed slot shares a live id", [](auto& r) { r.ext_ids[2] = 10; }},
      {"two removed slots share an id",
       [](auto& r) {
         // Dropping id 11 from the map removes slot 1. Its id then matches removed slot 2's id 12,
         // which is accepted.
         r.ext_ids[1] = 12;
         r.id_map = {{10, 0}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordFields record = valid_record();
    c.change(record);
    EXPECT_EQ(load_text(record.bytes()), "ok");
  }
}

}  // namespace
}  // namespace zudarav
