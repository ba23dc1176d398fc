/*
 * Turns the engine's progress reports into Python-side output: a user callable, a tqdm bar, or a
 * plain text bar on stderr. parse picks the mode from the argument; report is called from the
 * worker thread, takes the interpreter lock, throttles output and runs signal handlers; end closes
 * any bar and raises a kept exception. Once an exception is kept, every later report answers stop.
 */
#include "progress_report.h"

#include <string>

namespace zudarav::py {

namespace {

constexpr int kPlainBarWidth = 30;

// Whether sys.stderr is a terminal; any failure to tell counts as no.
bool stderr_is_terminal() {
  PyObject* err = PySys_GetObject("stderr");  // borrowed
  if (err == nullptr || err == Py_None) return false;
  PyObject* answer = PyObject_CallMethod(err, "isatty", nullptr);
  if (answer == nullptr) {
    PyErr_Clear();
    return false;
  }
  const bool yes = PyObject_IsTrue(answer) == 1;
  Py_DECREF(answer);
  // Clears the error left when isatty's answer cannot be turned into a bool.
  PyErr_Clear();
  return yes;
}

}  // namespace

ProgressReport::~ProgressReport() {
  Py_XDECREF(callable_);
  Py_XDECREF(tqdm_);
}

bool ProgressReport::parse(PyObject* arg) {
  if (arg == nullptr || arg == Py_None || arg == Py_False) return true;
  if (arg == Py_True) {
    // Asking for a bar while stderr is not a terminal shows nothing.
    bar_ = stderr_is_terminal();
    return true;
  }
  if (PyCallable_Check(arg)) {
    callable_ = Py_NewRef(arg);
    return true;
  }
  PyErr_Format(PyExc_TypeError, "progress must be a bool or a callable, not %.200s",
               Py_TYPE(arg)->tp_name);
  add_processing_note("progress");
  return false;
}

bool ProgressReport::report(uint64_t done, uint64_t total) {
  // Answers stop without taking the interpreter lock once an error is kept.
  if (kept_.held()) return false;
  const auto now = std::chrono::steady_clock::now();
  // Example: with reports every poll interval, output happens only when kInterval has passed since
  // told_, but the final report always shows.
  const bool tell = done == total || now - told_ >= ProgressSink::kInterval;
  if (tell) told_ = now;
  const PyGILState_STATE state = PyGILState_Ensure();
  if (tell && callable_ != nullptr) {
    PyObject* result = PyObject_CallFunction(callable_, "KK", static_cast<unsigned long long>(done),
                                             static_cast<unsigned long long>(total));
    // The callable's exception is kept and makes this report answer stop.
    if (result == nullptr) kept_.take();
    Py_XDECREF(result);
  } else if (tell && bar_) {
    draw(done, total);
  }
  const bool stop = kept_.check_signals();
  PyGILState_Release(state);
  return !stop;
}

void ProgressReport::draw(uint64_t done, uint64_t total) {
  // tqdm is created on the first drawn report with that report's total.
  if (tqdm_ == nullptr && !plain_) {
    PyObject* module = PyImport_ImportModule("tqdm");
    if (module == nullptr) {
      PyErr_Clear();
      plain_ = true;
    } else {
      PyObject* make = PyObject_GetAttrString(module, "tqdm");
      Py_DECREF(module);
      PyObject* kwargs = Py_BuildValue("{s:K}", "total", static_cast<unsigned long long>(total));
      PyObject* empty = PyTuple_New(0);
      if (make != nullptr && kwargs != nullptr && empty != nullptr) {
        tqdm_ = PyObject_Call(make, empty, kwargs);
      }
      Py_XDECREF(make);
      Py_XDECREF(kwargs);
      Py_XDECREF(empty);
      if (tqdm_ == nullptr) return kept_.take();
    }
  }
  if (plain_) return draw_plain(done, total);
  PyObject* result = PyObject_CallMethod(tqdm_, "update", "K",
                                         static_cast<unsigned long long>(done - shown_));
  if (result == nullptr) return kept_.take();
  Py_DECREF(result);
  shown_ = done;
}

void ProgressReport::draw_plain(uint64_t done, uint64_t total) {
  // Example: done 10 of 40 fills 10*30/40 = 7 cells with '#' and 23 with '.'; a total of 0 shows a
  // full bar.
  const uint64_t filled = total == 0 ? kPlainBarWidth : done * kPlainBarWidth / total;
  std::string bar(filled, '#');
  bar.resize(kPlainBarWidth, '.');
  PySys_WriteStderr("\r[%s] %llu/%llu", bar.c_str(), static_cast<unsigned long long>(done),
                    static_cast<unsigned long long>(total));
  line_open_ = done != total;
  if (!line_open_) PySys_WriteStderr("\n");
}

void ProgressReport::close_bar() {
  if (line_open_) PySys_WriteStderr("\n");
  line_open_ = false;
  if (tqdm_ == nullptr) return;
  PyObject* result = PyObject_CallMethod(tqdm_, "close", nullptr);
  if (result == nullptr) kept_.take();
  Py_XDECREF(result);
  Py_CLEAR(tqdm_);
}

bool ProgressReport::end() {
  // A failure while closing must not replace an exception already set.
  PyObject *type, *value, *traceback;
  // Saves the pending exception so one raised by tqdm.close during close_bar is kept instead of
  // overwriting it.
  PyErr_Fetch(&type, &value, &traceback);
  close_bar();
  PyErr_Restore(type, value, traceback);
  return kept_.raise();
}

}  // namespace zudarav::py
