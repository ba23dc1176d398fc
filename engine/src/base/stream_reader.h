// Reads from a descriptor that may keep the reader waiting or never end: a
// pipe, a FIFO, a terminal, a device.
//
// The descriptor must be non-blocking. Every wait is a poll() of at most
// StopCheck::kPollInterval, after which the caller's StopCheck is asked, so
// a wait never outlasts a stop request by much; a long run of reads that
// never wait asks it as often. A FIFO that no writer has opened yet is
// waited for, not read as empty. The reader never closes the descriptor.
#pragma once

#include <chrono>
#include <cstdint>

#include "bulk_vector.h"
#include "error.h"
#include "stop_check.h"

namespace zudarav {

class StreamReader {
 public:
  // stop may be null: then nothing ends a wait but the stream itself.
  StreamReader(int fd, StopCheck* stop);

  // Appends what the stream delivers to bytes until bytes holds `size`
  // bytes or the stream has ended. A failed read or wait is the I/O error
  // "read", a granted stop request stopped("read"); either way bytes keeps
  // what arrived before.
  Status fill(SmallPageVector<uint8_t>& bytes, uint64_t size);
  // Whether the stream has ended: every byte it held is in bytes.
  bool ended() const { return ended_; }

 private:
  // Waits until a read will not block.
  Status wait();

  int fd_;
  StopCheck* stop_;
  std::chrono::steady_clock::time_point asked_;
  bool ended_ = false;
};

}  // namespace zudarav
