/*
 * Turns engine errors into raised Python exceptions and chains a new exception onto the one
 * already pending. Both functions return nullptr, so a binding can return their result directly as
 * its failure value.
 */
#include "errors.h"

#include <string>

namespace zudarav::py {

PyObject* to_pyerr(const LumraError& error) {
  // Kinds not listed in the switch keep ValueError; the message is the error's display() text
  // either way.
  PyObject* type = PyExc_ValueError;
  switch (error.kind()) {
    case LumraError::Kind::VectorNotFound: type = PyExc_KeyError; break;
    case LumraError::Kind::FileNotFound: type = PyExc_FileNotFoundError; break;
    case LumraError::Kind::Io: type = PyExc_OSError; break;
    default: break;
  }
  std::string text = error.display();
  PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                           "replace");
  // The "replace" handler swaps invalid UTF-8 bytes for U+FFFD, so only a failure such as memory
  // exhaustion reaches here; that failure's exception stays set in place of the engine's.
  if (message == nullptr) return nullptr;
  // A single argument: OSError's errno, strerror and filename stay None.
  PyErr_SetObject(type, message);
  Py_DECREF(message);
  return nullptr;
}

PyObject* raise_from_current(PyObject* type, const char* message) {
  PyObject *old_type, *old_value, *old_traceback;
  PyErr_Fetch(&old_type, &old_value, &old_traceback);
  // Normalizing makes the old value an exception instance, so a traceback, context and cause can
  // be attached to it. With nothing pending, all three stay null and no chaining happens.
  PyErr_NormalizeException(&old_type, &old_value, &old_traceback);
  if (old_traceback != nullptr) PyException_SetTraceback(old_value, old_traceback);
  PyErr_SetString(type, message);
  PyObject *new_type, *new_value, *new_traceback;
  PyErr_Fetch(&new_type, &new_value, &new_traceback);
  PyErr_NormalizeException(&new_type, &new_value, &new_traceback);
  if (old_value != nullptr) {
    PyException_SetContext(new_value, Py_NewRef(old_value));
    // The context takes a new reference and the cause takes the fetched one, so old_value needs no
    // decref of its own.
    PyException_SetCause(new_value, old_value);  // steals the reference
  }
  Py_XDECREF(old_type);
  Py_XDECREF(old_traceback);
  PyErr_Restore(new_type, new_value, new_traceback);
  return nullptr;
}

}  // namespace zudarav::py
