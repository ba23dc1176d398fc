// ApproxIndex's files: saving, turning into bytes, loading.
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "../base/atomic_write.h"
#include "approx_index.h"
#include "file/graph_format.h"
#include "file/load_file.h"
#include "file/record_checks.h"

namespace zudarav {

// Holds a shared lock on mutex_ for the whole save, so other readers may run while no writer
// changes the graph. The bytes go through an AtomicWriter and take effect only at commit, so an
// error from create or write returns before anything is committed.
Status ApproxIndex::save(const std::filesystem::path& path) const {
  std::shared_lock lock(mutex_);
  Result<AtomicWriter> created = AtomicWriter::create(path, graph_format::kWriteBufferSize);
  if (!created) return created.error();
  AtomicWriter& writer = created.value();
  // ef_search is written next to the graph because it lives outside graph_, and from_decoded
  // restores it from the record.
  Status written = graph_format::write(graph_, get_ef_search(), [&](std::span<const std::byte> b) {
    return writer.write(b);
  });
  if (!written) return written;
  // commit consumes the writer, and it runs only after every write has succeeded.
  return std::move(writer).commit();
}

Status ApproxIndex::write_graph(const ByteSink& sink) const {
  std::shared_lock lock(mutex_);
  return graph_format::write(graph_, get_ef_search(), sink);
}

uint64_t ApproxIndex::write_into(std::span<std::byte> out) const {
  FittingSink sink(out);
  // The sink never fails, so neither does the write.
  (void)write_graph([&](std::span<const std::byte> b) { return sink(b); });
  return sink.size();
}

Result<ApproxIndex> ApproxIndex::load(const std::filesystem::path& path, MemorySettings settings,
                                      StopCheck* stop, ProgressSink* progress) {
  // settings.mmap chooses between mapping the file and reading it. Both give a DecodedFile, so the
  // rest of loading takes one path.
  Result<persistence::DecodedFile> decoded = settings.mmap
                                                 ? persistence::map_file(path, stop, progress)
                                                 : persistence::read_file(path, stop, progress);
  if (!decoded) return decoded.error();
  return from_decoded(std::move(decoded.value()), settings, stop);
}

// Works like load, but decodes bytes already in memory and reports no progress.
Result<ApproxIndex> ApproxIndex::load_bytes(std::span<const uint8_t> file, MemorySettings settings,
                                            StopCheck* stop) {
  Result<persistence::DecodedFile> decoded = persistence::decode_file(file, stop);
  if (!decoded) return decoded.error();
  return from_decoded(std::move(decoded.value()), settings, stop);
}

Result<ApproxIndex> ApproxIndex::from_decoded(persistence::DecodedFile&& decoded,
                                              MemorySettings settings, StopCheck* stop) {
  GraphRecord& record = decoded.record;
  // The record is checked before any field builds params. A failed check returns its error and
  // builds nothing.
  if (Status checked = persistence::check_record(record, decoded.stored, stop); !checked) {
    return checked.error();
  }
  // Shape and build values come from the file, but prune and quantize come from the caller's
  // settings. A loaded index can therefore prune or quantize differently from the saved one.
  const GraphParams params{
      .dim = record.dim,
      .capacity = record.capacity,
      .m = record.m,
      .ef_construction = record.ef_construction,
      .seed = record.seed,
      .metric = u32_to_metric(record.metric).value(),
      .prune = settings.prune,
      .quantize = settings.quantize,
  };
  const uint64_t ef_search = record.ef_search;
  // The record and the rng section are moved into the graph, so decoded holds neither after this
  // line.
  return ApproxIndex(params, ef_search,
                     Graph::from_record(params, std::move(record), std::move(decoded.rng_section)));
}

}  // namespace zudarav
