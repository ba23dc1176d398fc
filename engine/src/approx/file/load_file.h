// What a load reads: the file at a path, or bytes already in memory, turned
// into a decoded record of either format.
//
// A regular file is read once, a graph file straight into the record. Any
// other file (a pipe, a FIFO, a device) is read whole first, but only as far
// as its first bytes can justify: a stream that goes on past the longest
// valid file that begins the same way is refused as corrupt, "file longer
// than its header allows", once it has gone past that length. Opening never
// waits for a FIFO's writer, and every wait on such a file lets the caller's
// StopCheck end the load.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "../../base/error.h"
#include "../../base/progress.h"
#include "../../base/stop_check.h"
#include "record.h"

namespace zudarav::persistence {

// Recognises the format by the first four bytes ("LRDB": the graph file,
// "HNSW": the older record) and decodes the whole file. stop (may be null)
// is asked as a graph file is read: a yes is stopped("read").
Result<DecodedFile> decode_file(std::span<const uint8_t> file, StopCheck* stop = nullptr);

// Reads and decodes the file at path as decode_file does. Every failure to
// open or read it is the I/O error "read"; a granted stop request (stop may
// be null) is stopped("read"). progress (may be null) is told the bytes of a
// regular graph file read so far, then the whole size once it is decoded; a
// stop it asks for is stopped("read") too.
Result<DecodedFile> read_file(const std::filesystem::path& path, StopCheck* stop,
                              ProgressSink* progress = nullptr);

// As read_file, with a graph file's vectors left in the file, mapped
// read-only (GraphRecord::mapping): the mapping's errors are DiskIndex's
// ("open", "mmap"; a file that is not a regular one is refused unread). An
// older record is read into memory whole, as read_file reads it.
Result<DecodedFile> map_file(const std::filesystem::path& path, StopCheck* stop,
                             ProgressSink* progress = nullptr);

}  // namespace zudarav::persistence
