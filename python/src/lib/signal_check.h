// Ctrl-C for engine operations that run with the interpreter lock released.
//
// The engine asks stop_requested() while it waits (StopCheck). Each time,
// the check takes the interpreter lock briefly and runs the pending signal
// handlers; an exception one raises (KeyboardInterrupt for Ctrl-C) is kept,
// the answer is yes from then on, and the exception is raised once the
// operation has returned. Handlers run only on the main thread, so an
// operation on another thread is never stopped.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "binding.h"
#include "base/stop_check.h"

namespace zudarav::py {

// An exception taken out of the interpreter while an engine operation runs,
// to be raised once it has returned. With the interpreter lock held
// throughout.
class KeptError {
 public:
  KeptError() = default;
  KeptError(const KeptError&) = delete;
  KeptError& operator=(const KeptError&) = delete;
  ~KeptError();

  bool held() const { return type_ != nullptr; }
  // Takes the current exception, unless one is kept already.
  void take();
  // Runs the pending signal handlers; keeps what one raises. True when an
  // exception is kept.
  bool check_signals();
  // check_signals() with the interpreter lock released: takes it briefly
  // unless an exception is kept already.
  bool check_signals_released();
  // Raises the kept exception, if any, and says whether there was one.
  bool raise();

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

class SignalCheck final : public StopCheck {
 public:
  // With the interpreter lock released.
  bool stop_requested() override { return kept_.check_signals_released(); }
  // With the interpreter lock held: raises the kept exception, if any, and
  // says whether there was one.
  bool raise_kept() { return kept_.raise(); }

 private:
  KeptError kept_;
};

// As run_released, with fn given a StopCheck that Ctrl-C answers. False,
// with the exception set, when memory ran out or a signal handler raised.
template <class Fn>
bool run_released_stoppable(Fn&& fn) {
  SignalCheck check;
  const bool ran = run_released([&] { fn(check); });
  return !check.raise_kept() && ran;
}

}  // namespace zudarav::py
