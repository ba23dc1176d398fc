// How a long write tells its caller how far it has got, and learns whether
// to go on (the Python module answers from a progress callable, a bar, and
// Ctrl-C).
//
// An operation that accepts a ProgressSink calls report(done, total) from
// the thread that runs it, at most about once per kInterval, at points
// where stopping can leave every object as it was, and once more with done =
// total just before its result becomes visible. A false answer asks it to
// stop: it then undoes what it did and ends with stopped(operation). A
// report may be made while the operation holds its index's write lock.
#pragma once

#include <chrono>
#include <cstdint>

#include "stop_check.h"

namespace zudarav {

class ProgressSink {
 public:
  static constexpr std::chrono::milliseconds kInterval{100};

  // done of total units of work are finished; false asks the operation to stop.
  virtual bool report(uint64_t done, uint64_t total) = 0;
  // The least time between two reports; a sink that wants a report after
  // every unit (a test's, say) returns zero.
  virtual std::chrono::nanoseconds interval() const { return kInterval; }
  // Asked, without a report, by a step that can outlast the interval (a
  // round of a threaded graph build while it is planned), at most once per
  // StopCheck::kPollInterval; false asks the operation to stop.
  virtual bool keep_going() { return true; }

 protected:
  ~ProgressSink() = default;
};

// Paces the reports of one operation of `total` units: tick() reads the
// clock once every `stride` units (cheap units call it with a larger stride)
// and reports when the sink's interval has passed since the last report. A
// null sink never reports and never stops.
class ProgressTicker {
 public:
  ProgressTicker(ProgressSink* sink, uint64_t total, uint64_t stride = 1)
      : sink_(sink), total_(total), stride_(stride == 0 ? 1 : stride), last_(now()) {}

  // done units are finished; false when the sink asked to stop.
  bool tick(uint64_t done) {
    if (sink_ == nullptr || done % stride_ != 0) return true;
    const Clock::time_point t = now();
    if (t - last_ < sink_->interval()) return true;
    last_ = t;
    return sink_->report(done, total_);
  }
  // The final report, all units done; false when the sink asked to stop.
  bool finish() { return sink_ == nullptr || sink_->report(total_, total_); }
  // The sink's keep_going(); a null sink always goes on.
  bool keep_going() { return sink_ == nullptr || sink_->keep_going(); }

 private:
  using Clock = std::chrono::steady_clock;
  static Clock::time_point now() { return Clock::now(); }

  ProgressSink* sink_;
  uint64_t total_;
  uint64_t stride_;
  Clock::time_point last_;
};

// The two requests to stop as each other, for a step written against one
// that runs under the other.

// A ticker's sink asked, without a report, whether to go on (keep_going): for
// a step that can outlast a report's interval, such as planning a round of a
// threaded graph build.
class TickerStop final : public StopCheck {
 public:
  explicit TickerStop(ProgressTicker& ticker) : ticker_(ticker) {}
  bool stop_requested() override { return !ticker_.keep_going(); }

 private:
  ProgressTicker& ticker_;
};

// A stop check answering reports, paced by StopPoll: for a reader that counts
// its progress (a graph file's bytes in memory) under a call that has only a
// stop check.
class StopSink final : public ProgressSink {
 public:
  explicit StopSink(StopCheck* stop) : poll_(stop) {}
  bool report(uint64_t, uint64_t) override { return !poll_.requested(); }
  std::chrono::nanoseconds interval() const override { return std::chrono::nanoseconds(0); }

 private:
  StopPoll poll_;
};

}  // namespace zudarav
