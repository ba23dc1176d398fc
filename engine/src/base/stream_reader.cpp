#include "stream_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zudarav {

namespace {

// The most read at once: a pipe hands over less, a device as much as asked.
constexpr uint64_t kReadChunk = uint64_t{1} << 20;

}  // namespace

StreamReader::StreamReader(int fd, StopCheck* stop)
    : fd_(fd), stop_(stop), asked_(std::chrono::steady_clock::now()) {}

Status StreamReader::wait() {
  constexpr int kPollMillis = static_cast<int>(StopCheck::kPollInterval.count());
  for (;;) {
    // Until a FIFO has had a writer, poll() reports nothing while read()
    // would report its end: reads wait for poll().
    pollfd watched{.fd = fd_, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&watched, 1, kPollMillis);
    if (ready < 0 && errno != EINTR) return LumraError::os_error("read", errno);
    const auto now = std::chrono::steady_clock::now();
    if (stop_ != nullptr && (ready <= 0 || now - asked_ >= StopCheck::kPollInterval)) {
      if (stop_->stop_requested()) return stopped("read");
      asked_ = now;
    }
    if (ready > 0) return {};
  }
}

Status StreamReader::fill(SmallPageVector<uint8_t>& bytes, uint64_t size) {
  while (bytes.size() < size && !ended_) {
    if (Status s = wait(); !s) return s;
    const size_t had = bytes.size();
    const auto room = static_cast<size_t>(std::min(size - had, kReadChunk));
    bytes.resize(had + room);
    const ssize_t got = ::read(fd_, bytes.data() + had, room);
    const int errnum = errno;
    bytes.resize(had + static_cast<size_t>(std::max<ssize_t>(got, 0)));
    if (got == 0) ended_ = true;
    if (got < 0 && errnum != EAGAIN && errnum != EWOULDBLOCK && errnum != EINTR) {
      return LumraError::os_error("read", errnum);
    }
  }
  return {};
}

}  // namespace zudarav
