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
#include "stop_check.h"

namespace zudarav::py {

class SignalCheck final : public StopCheck {
 public:
  SignalCheck() = default;
  SignalCheck(const SignalCheck&) = delete;
  SignalCheck& operator=(const SignalCheck&) = delete;
  // With the interpreter lock held.
  ~SignalCheck();

  // With the interpreter lock released.
  bool stop_requested() override;
  // With the interpreter lock held: raises the kept exception, if any, and
  // says whether there was one.
  bool raise_kept();

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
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
