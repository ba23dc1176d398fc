// How the caller of a long engine operation asks it to end early (the Python
// module answers from Ctrl-C).
//
// An operation that accepts a StopCheck asks stop_requested() at points where
// ending leaves every object as it was, and at least every kPollInterval
// while it waits on something outside the process. The interval leaves room
// for undoing: a call asked to stop ends within 100 ms of the request. Once the answer is true
// it ends with stopped(operation) and builds nothing. Asking may take a
// moment (the module takes the interpreter lock to run signal handlers), so
// an operation asks only while it holds no lock of its own.
#pragma once

#include <cerrno>
#include <chrono>

#include "error.h"

namespace zudarav {

class StopCheck {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{25};

  virtual bool stop_requested() = 0;

 protected:
  ~StopCheck() = default;
};

// Asks a StopCheck (none: never stops) on the first request, then at most
// once per kPollInterval, for a loop whose steps are too short to ask at each.
class StopPoll {
 public:
  explicit StopPoll(StopCheck* stop)
      : stop_(stop), asked_(Clock::now() - StopCheck::kPollInterval) {}

  bool requested() {
    if (stop_ == nullptr) return false;
    const Clock::time_point now = Clock::now();
    if (now - asked_ < StopCheck::kPollInterval) return false;
    asked_ = now;
    return stop_->stop_requested();
  }

 private:
  using Clock = std::chrono::steady_clock;

  StopCheck* stop_;
  Clock::time_point asked_;
};

// The error of an operation that ended on request: "{operation}: Interrupted
// system call (os error 4)".
inline LumraError stopped(const char* operation) {
  return LumraError::from_io(operation, IoError::from_errno(EINTR));
}

}  // namespace zudarav
