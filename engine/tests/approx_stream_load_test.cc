// Loading from a file that is not a regular one: a FIFO whose writer may
// come late, pause, or never stop. A load reads no further than the head of
// the stream justifies, and a wait ends when the caller's StopCheck asks.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "approx/approx_index.h"
#include "approx_file_builders.h"
#include "temp_dir.h"

namespace zudarav {
namespace {

using namespace std::chrono_literals;
using testing::graph_bytes;
using testing::TempDir;

// A FIFO in a scratch directory, and a writer thread that feeds it: it opens
// the FIFO, writes `head`, then `tail` (once, or over and over for an endless
// stream) and closes it. It gives up when the reader has closed its end, or
// when no reader has come within a few seconds.
class FifoFeed {
 public:
  FifoFeed() {
    ::signal(SIGPIPE, SIG_IGN);  // a closed reader is seen as EPIPE
    EXPECT_EQ(::mkfifo(path().c_str(), 0600), 0);
  }
  ~FifoFeed() {
    if (writer_.joinable()) writer_.join();
  }

  std::filesystem::path path() const { return dir_ / "fifo"; }
  uint64_t written() const { return written_; }

  struct Plan {
    bool endless = false;               // repeat the tail without end
    std::chrono::milliseconds delay{};  // before opening
    std::chrono::milliseconds pause{};  // between the head and the tail
  };

  void start(std::vector<uint8_t> head, std::vector<uint8_t> tail, Plan plan) {
    writer_ = std::thread([this, head = std::move(head), tail = std::move(tail), plan] {
      std::this_thread::sleep_for(plan.delay);
      const int fd = open_writer();
      if (fd < 0) return;
      bool open = write_all(fd, head);
      std::this_thread::sleep_for(plan.pause);
      do {
        open = open && write_all(fd, tail);
      } while (open && plan.endless);
      ::close(fd);
    });
  }
  void join() { writer_.join(); }

 private:
  // Opening for writing fails with ENXIO until a reader has the FIFO open.
  int open_writer() const {
    for (int attempt = 0; attempt < 500; ++attempt) {
      const int fd = ::open(path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) return fd;
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  // False once the reader has gone.
  bool write_all(int fd, const std::vector<uint8_t>& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        written_ += static_cast<uint64_t>(n);
      } else if (errno == EAGAIN) {
        pollfd out{.fd = fd, .events = POLLOUT, .revents = 0};
        ::poll(&out, 1, 100);
      } else {
        return false;
      }
    }
    return true;
  }

  TempDir dir_;
  std::thread writer_;
  std::atomic<uint64_t> written_{0};
};

std::string outcome(const Result<ApproxIndex>& loaded) {
  return loaded ? "ok" : loaded.error().display();
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct EndlessCase {
  const char* name;
  std::vector<uint8_t> head;
  uint8_t filler;  // repeated after the head without end
  std::string expected;
};

std::vector<EndlessCase> endless_cases() {
  testing::GraphFileLayout bad_version = testing::valid_graph_file();
  bad_version.version = 3;
  testing::GraphFileLayout long_section = testing::valid_graph_file();
  long_section.rng_length = 65537;
  // 3 slots of dimension 2 have 6 values, not 10000.
  testing::RecordFields long_vectors = testing::valid_record();
  long_vectors.vectors.resize(10000);
  std::vector<uint8_t> bad_tag = testing::valid_record().bytes();
  bad_tag[92] = 2;
  bad_tag.resize(93);
  return {
      {"zeros", {}, 0, "corrupt file: invalid magic"},
      {"graph_version", bad_version.bytes(), 0, "corrupt file: unsupported LRDB graph version: 3"},
      {"graph_section", long_section.bytes(), 0, "corrupt file: invalid graph RNG section length"},
      // The valid file and what follows it: more than its header allows.
      {"graph_then_zeros", testing::valid_graph_file().bytes(), 0,
       "corrupt file: file longer than its header allows"},
      // An older record ends where its lists say; what follows is ignored.
      {"record_then_junk", testing::valid_record().bytes(), 0xFF, "ok"},
      {"record_of_zeros", {'H', 'N', 'S', 'W', 2, 0, 0, 0}, 0, "corrupt file: invalid dim: 0"},
      {"record_entry_tag", bad_tag, 0,
       "corrupt file: deserialize: UnexpectedVariant { type_name: \"Option<T>\", allowed: "
       "Range { min: 0, max: 1 }, found: 2 }"},
      // A list longer than any valid record has runs past what it allows.
      {"record_list_too_long", long_vectors.bytes(), 0,
       "corrupt file: file longer than its header allows"},
  };
}

class EndlessStream : public ::testing::TestWithParam<EndlessCase> {};

// Each load ends, with the outcome the head decides, having taken no more
// of the stream than a pipe's buffer beyond what the head justifies.
TEST_P(EndlessStream, ReadsOnlyWhatTheHeadJustifies) {
  const EndlessCase& c = GetParam();
  FifoFeed feed;
  feed.start(c.head, std::vector<uint8_t>(65536, c.filler), {.endless = true});
  const Result<ApproxIndex> loaded = ApproxIndex::load(feed.path());
  feed.join();
  EXPECT_EQ(outcome(loaded), c.expected);
  EXPECT_LT(feed.written(), uint64_t{1} << 20);
  if (c.expected == "ok") {
    const Result<ApproxIndex> whole = ApproxIndex::load_bytes(c.head);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(graph_bytes(loaded.value()), graph_bytes(whole.value()));
  }
}

INSTANTIATE_TEST_SUITE_P(Heads, EndlessStream, ::testing::ValuesIn(endless_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A stream that ends is read whole and judged as the same bytes in memory
// are, trailing bytes after a graph file included.
TEST(StreamLoad, AFiniteStreamIsJudgedWhole) {
  const std::vector<uint8_t> graph = testing::valid_graph_file().bytes();
  for (const std::vector<uint8_t>& bytes : {graph, concat(graph, {0}), std::vector<uint8_t>(5, 0)}) {
    FifoFeed feed;
    feed.start(bytes, {}, {});
    const Result<ApproxIndex> loaded = ApproxIndex::load(feed.path());
    feed.join();
    EXPECT_EQ(outcome(loaded), outcome(ApproxIndex::load_bytes(bytes)));
  }
}

// Counts how often it is asked, and says stop once `stop` is set.
class CountingStop final : public StopCheck {
 public:
  bool stop_requested() override {
    ++asked;
    return stop.load();
  }
  std::atomic<int> asked{0};
  std::atomic<bool> stop{false};
};

int open_descriptors() {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                        std::filesystem::directory_iterator()));
}

// With no writer at all, the load waits, asking the check again and again,
// and ends as soon as it says stop: nothing built, no descriptor left open.
TEST(StreamLoad, AWaitEndsWhenTheCheckSaysStop) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  CountingStop check;
  std::thread stopper([&] {
    std::this_thread::sleep_for(350ms);
    check.stop = true;
  });
  const int before = open_descriptors();
  const Result<ApproxIndex> loaded = ApproxIndex::load(dir / "fifo", {}, &check);
  stopper.join();
  EXPECT_EQ(open_descriptors(), before);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().kind(), LumraError::Kind::Io);
  EXPECT_EQ(loaded.error().display(), "read: Interrupted system call (os error 4)");
  EXPECT_GE(check.asked.load(), 3);
}

// A writer that comes late, or pauses halfway, is waited for (the FIFO is
// not read as empty before its writer opens it), the check asked meanwhile.
TEST(StreamLoad, WaitsForALateOrSlowWriter) {
  ApproxIndex index = std::move(ApproxIndexBuilder{.dim = 3, .capacity = 50, .m = 4,
                                                   .ef_construction = 8, .seed = 2,
                                                   .metric = Metric::L2}
                                    .build())
                          .value();
  for (uint64_t id = 0; id < 60; ++id) {
    ASSERT_TRUE(index.add(id, std::vector<float>{float(id), std::sin(float(id)), 1}).ok());
  }
  const std::vector<uint8_t> bytes = graph_bytes(index);
  const size_t half = bytes.size() / 2;
  for (bool pause : {false, true}) {
    FifoFeed feed;
    CountingStop check;
    const size_t cut = pause ? half : 0;
    feed.start({bytes.begin(), bytes.begin() + cut}, {bytes.begin() + cut, bytes.end()},
               pause ? FifoFeed::Plan{.pause = 250ms} : FifoFeed::Plan{.delay = 250ms});
    const Result<ApproxIndex> loaded = ApproxIndex::load(feed.path(), {}, &check);
    feed.join();
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    EXPECT_EQ(graph_bytes(loaded.value()), bytes);
    EXPECT_GE(check.asked.load(), 1);
  }
}

}  // namespace
}  // namespace zudarav
