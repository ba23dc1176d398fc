/*
 * Binds bytes-like data for from_bytes, clamps the pickle protocol, and builds the (callable,
 * args) pair that the reduce methods return. When keywords are given, the callable is wrapped in
 * functools.partial so that settings not recorded in the bytes travel with the pickle.
 */
#include "index_bytes.h"

#include <algorithm>

namespace zudarav::py {

bool bound_buffer(PyObject* obj, Py_buffer* view) {
  // PyBUF_SIMPLE asks for contiguous bytes with no shape or format; add_processing_note attaches
  // "data" to the pending error.
  if (PyObject_GetBuffer(obj, view, PyBUF_SIMPLE) == 0) return true;
  add_processing_note("data");
  return false;
}

int reduce_protocol(PyObject* arg) {
  const long protocol = PyLong_AsLong(arg);
  if (protocol == -1 && PyErr_Occurred()) return -1;
  // For example, -3 becomes 0 and 7 becomes 5; only protocol 5 and above changes behavior, in
  // reduce_to_from_bytes.
  return static_cast<int>(std::clamp(protocol, 0L, 5L));
}

PyObject* reduce_to_from_bytes(PyObject* self, PyObject* data, int protocol,
                               PyObject* keywords) {
  if (data == nullptr) return nullptr;
  PyObject* payload = data;
  if (protocol >= 5) {
    payload = PyPickleBuffer_FromObject(data);
    // The PickleBuffer keeps its own hold on data through its buffer view, so the stolen reference
    // is dropped here.
    Py_DECREF(data);
    if (payload == nullptr) return nullptr;
  }
  PyObject* load = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "from_bytes");
  if (load == nullptr) {
    Py_DECREF(payload);
    return nullptr;
  }
  load = with_keywords(load, keywords);
  if (load == nullptr) {
    Py_DECREF(payload);
    return nullptr;
  }
  // "N" hands ownership of both load and payload to the built tuple.
  return Py_BuildValue("(N(N))", load, payload);
}

PyObject* with_keywords(PyObject* callable, PyObject* keywords) {
  if (callable == nullptr || keywords == nullptr) return callable;
  PyObject* partial = nullptr;
  if (PyObject* functools = PyImport_ImportModule("functools")) {
    if (PyObject* make = PyObject_GetAttrString(functools, "partial")) {
      PyObject* positional = PyTuple_Pack(1, callable);
      if (positional != nullptr) partial = PyObject_Call(make, positional, keywords);
      Py_XDECREF(positional);
      Py_DECREF(make);
    }
    Py_DECREF(functools);
  }
  // callable is released whether or not the partial was built, so a failure returns nullptr with
  // the import, attribute or call error set.
  Py_DECREF(callable);
  return partial;
}

}  // namespace zudarav::py
