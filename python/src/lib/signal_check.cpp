#include "signal_check.h"

namespace zudarav::py {

SignalCheck::~SignalCheck() {
  Py_XDECREF(type_);
  Py_XDECREF(value_);
  Py_XDECREF(traceback_);
}

bool SignalCheck::stop_requested() {
  if (type_ != nullptr) return true;
  const PyGILState_STATE state = PyGILState_Ensure();
  if (PyErr_CheckSignals() != 0) PyErr_Fetch(&type_, &value_, &traceback_);
  PyGILState_Release(state);
  return type_ != nullptr;
}

bool SignalCheck::raise_kept() {
  if (type_ == nullptr) return false;
  PyErr_Restore(type_, value_, traceback_);
  type_ = value_ = traceback_ = nullptr;
  return true;
}

}  // namespace zudarav::py
