/*
 * Holds at most one Python exception across an engine operation, keeping the first and discarding
 * later ones. It is restored into the interpreter afterwards.
 */
#include "signal_check.h"

namespace zudarav::py {

KeptError::~KeptError() {
  Py_XDECREF(type_);
  Py_XDECREF(value_);
  Py_XDECREF(traceback_);
}

void KeptError::take() {
  if (held()) {
    // A later exception is discarded so the first one, usually the interrupt, is the one raised.
    PyErr_Clear();
    return;
  }
  PyErr_Fetch(&type_, &value_, &traceback_);
}

bool KeptError::check_signals() {
  if (!held() && PyErr_CheckSignals() != 0) take();
  return held();
}

bool KeptError::raise() {
  if (!held()) return false;
  PyErr_Restore(type_, value_, traceback_);
  // Ownership passes to the interpreter, so the destructor must not release these again.
  type_ = value_ = traceback_ = nullptr;
  return true;
}

bool KeptError::check_signals_released() {
  // Once an exception is kept, later checks answer yes without taking the lock.
  if (held()) return true;
  const PyGILState_STATE state = PyGILState_Ensure();
  const bool kept = check_signals();
  PyGILState_Release(state);
  return kept;
}

}  // namespace zudarav::py
