// Feeds arbitrary bytes to the older record's decoder and the record checks.
// A file is either refused as corrupt, or it loads into an index that agrees
// with the record, and whose own graph file loads back to the same index.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "approx/approx_index.h"
#include "approx/file/record.h"
#include "approx/file/record_checks.h"
#include "approx/file/record_format.h"

namespace {

using zudarav::ApproxIndex;
using zudarav::LumraError;
using zudarav::Result;
using zudarav::Status;

// Differential fuzz target for the older record format. Each input of at least eight bytes that
// starts with the four-byte tag is decoded and checked by the persistence layer, and is separately
// loaded by ApproxIndex::load_bytes. If decoding or the checks fail, the loader must fail with the
// same message. Otherwise the loaded index must match the record, and its own graph file must
// reload and save back unchanged. FUZZ_CHECK traps, so the fuzzer records any broken expectation
// as a crash.
#define FUZZ_CHECK(condition)             \
  do {                                    \
    if (!(condition)) __builtin_trap();   \
  } while (0)

// Gathers every chunk write_graph emits into one buffer. A failed write traps.
std::vector<uint8_t> graph_file(const ApproxIndex& index) {
  std::vector<uint8_t> out;
  Status written = index.write_graph([&](std::span<const std::byte> bytes) {
    const auto* begin = reinterpret_cast<const uint8_t*>(bytes.data());
    out.insert(out.end(), begin, begin + bytes.size());
    return Status{};
  });
  FUZZ_CHECK(written.ok());
  return out;
}

void check_loaded(const ApproxIndex& index, const zudarav::GraphRecord& record) {
  FUZZ_CHECK(index.dim() == record.dim && index.m() == record.m);
  FUZZ_CHECK(index.len() == record.id_map.size());
  // The record's slots minus its live ids are the tombstones: count 10 with 7 ids in the map gives
  // 3.
  FUZZ_CHECK(index.tombstones() == record.count - record.id_map.size());
  for (const auto& entry : record.id_map.entries()) {
    FUZZ_CHECK(index.contains(entry.key));
    Result<std::vector<float>> stored = index.get_vector(entry.key);
    FUZZ_CHECK(stored.ok());
    // Each id's stored vector must equal the record's row at that id's slot, which is dim floats
    // starting at slot * dim.
    FUZZ_CHECK(std::memcmp(stored.value().data(), record.vectors.data() + entry.slot * record.dim,
                           record.dim * sizeof(float)) == 0);
  }

  // Round trip: the index's own file must reload to an equal snapshot, and saving the reloaded
  // index must give identical bytes.
  const std::vector<uint8_t> saved = graph_file(index);
  Result<ApproxIndex> again = ApproxIndex::load_bytes(saved);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again.value().snapshot() == index.snapshot());
  FUZZ_CHECK(graph_file(again.value()) == saved);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> file(data, size);
  // Inputs too short or without the tag are skipped, so the fuzzer's effort goes to record-shaped
  // data.
  if (size < 8 || std::memcmp(data, "HNSW", 4) != 0) return 0;
  Result<zudarav::persistence::DecodedFile> decoded = zudarav::persistence::decode_record(file);
  Result<ApproxIndex> loaded = ApproxIndex::load_bytes(file);
  if (!decoded) {
    // A decode failure must come back from the loader as a failure with the identical displayed
    // message.
    FUZZ_CHECK(!loaded && loaded.error().display() == decoded.error().display());
    return 0;
  }
  Status checked =
      zudarav::persistence::check_record(decoded.value().record, decoded.value().stored);
  if (!checked) {
    // Every check failure must be of kind Corrupt, and the loader must refuse the file with the
    // same message.
    FUZZ_CHECK(checked.error().kind() == LumraError::Kind::Corrupt);
    FUZZ_CHECK(!loaded && loaded.error().display() == checked.error().display());
    return 0;
  }
  FUZZ_CHECK(loaded.ok());
  check_loaded(loaded.value(), decoded.value().record);
  return 0;
}
