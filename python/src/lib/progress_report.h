// `progress=` of the long writes (add_batch, compact, load): the engine's
// ProgressSink answered from Python, with Ctrl-C; also the StopCheck of a
// load's waits.
//
// Reports are asked for every StopCheck::kPollInterval, so that Ctrl-C
// stops a call soon enough. Each takes the interpreter lock and runs the
// pending signal handlers; at most once per ProgressSink::kInterval, and for
// the final report, it first calls the callable with (done, total) or draws
// the bar. An exception from either is kept, the answer is "stop" from then
// on (the engine undoes the call), and end() raises it once the call has
// returned.
//
// Reports come from the thread running the write, which may hold the
// index's write lock meanwhile. Another Python thread waiting for that lock
// released the interpreter lock first (run_released), so the callable can
// always run; a callable that uses the same index gets RuntimeError
// (LockReentered) instead of waiting for ever.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <cstdint>

#include "binding.h"
#include "base/progress.h"  // the engine's ProgressSink
#include "signal_check.h"

namespace zudarav::py {

class ProgressReport final : public ProgressSink, public StopCheck {
 public:
  ProgressReport() = default;
  ProgressReport(const ProgressReport&) = delete;
  ProgressReport& operator=(const ProgressReport&) = delete;
  // With the interpreter lock held.
  ~ProgressReport();

  // With the interpreter lock held: reads `progress=` (nullptr when
  // omitted). None or False: nothing shown; True: a bar on stderr (tqdm when
  // it can be imported) unless stderr is not a terminal; a callable: called
  // with (done, total). Anything else raises TypeError.
  bool parse(PyObject* arg);

  // With the interpreter lock released.
  bool report(uint64_t done, uint64_t total) override;
  std::chrono::nanoseconds interval() const override { return StopCheck::kPollInterval; }
  // With the interpreter lock released: Ctrl-C alone, between reports.
  bool keep_going() override { return !stop_requested(); }
  // With the interpreter lock released: Ctrl-C alone, for the waits of a load.
  bool stop_requested() override { return kept_.check_signals_released(); }

  // With the interpreter lock held, once the call has returned: closes the
  // bar, raises the kept exception, if any, and says whether there was one.
  bool end();

 private:
  // The bar at done of total, finished when done == total.
  void draw(uint64_t done, uint64_t total);
  void draw_plain(uint64_t done, uint64_t total);
  void close_bar();

  PyObject* callable_ = nullptr;
  bool bar_ = false;
  PyObject* tqdm_ = nullptr;  // the tqdm bar, once made
  bool plain_ = false;         // tqdm could not be imported: a line of our own
  bool line_open_ = false;     // the plain bar's line awaits its end
  uint64_t shown_ = 0;         // done as the bar shows it
  // When the callable was last called or the bar drawn.
  std::chrono::steady_clock::time_point told_ = std::chrono::steady_clock::now();
  KeptError kept_;
};

// As run_released, with fn given the report to pass to the engine. False,
// with the exception set, when memory ran out, the callable or a signal
// handler raised.
template <class Fn>
bool run_released_reporting(ProgressReport& progress, Fn&& fn) {
  const bool ran = run_released([&] { fn(static_cast<ProgressSink&>(progress)); });
  return !progress.end() && ran;
}

}  // namespace zudarav::py
