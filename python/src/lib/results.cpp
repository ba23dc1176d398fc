/*
 * Converts engine results into Python objects: lists of (id, distance) tuples, lists of floats,
 * and a numpy uint64 id array. Each builder returns a new reference or null with an exception set,
 * releasing whatever it built before the failure. Numpy is imported only when an array is asked
 * for, and a missing numpy is reported with a message naming what needed it.
 */
#include "results.h"

#include <cstring>
#include <string>

namespace zudarav::py {

PyObject* import_numpy(const char* what) {
  PyObject* numpy = PyImport_ImportModule("numpy");
  // Only an ImportError is reworded; any other import failure propagates unchanged.
  if (numpy != nullptr || !PyErr_ExceptionMatches(PyExc_ImportError)) return numpy;
  const std::string message =
      std::string(what) + ", but numpy cannot be imported; install numpy to use it";
  return raise_from_current(PyExc_ImportError, message.c_str());
}

PyObject* none_or_error(const Status& status) {
  if (!status.ok()) return to_pyerr(status.error());
  Py_RETURN_NONE;
}

namespace {

// One (id, distance) pair, built directly: Py_BuildValue would parse its
// format string again for every hit of every search.
PyObject* result_pair(const SearchResult& result) {
  PyObject* id = PyLong_FromUnsignedLongLong(result.id);
  if (id == nullptr) return nullptr;
  PyObject* distance = PyFloat_FromDouble(result.distance);
  if (distance == nullptr) {
    Py_DECREF(id);
    return nullptr;
  }
  PyObject* pair = PyTuple_New(2);
  if (pair == nullptr) {
    Py_DECREF(id);
    Py_DECREF(distance);
    return nullptr;
  }
  // SET_ITEM takes over both references, so nothing is released here on success.
  PyTuple_SET_ITEM(pair, 0, id);
  PyTuple_SET_ITEM(pair, 1, distance);
  return pair;
}

}  // namespace

PyObject* results_to_list(const std::vector<SearchResult>& results) {
  // The list starts with null slots; releasing it partly filled is allowed, which makes the early
  // return on failure correct.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(results.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < results.size(); ++i) {
    PyObject* item = result_pair(results[i]);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

PyObject* floats_to_list(const std::vector<float>& values) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyFloat_FromDouble(values[i]);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

PyObject* empty_array(PyObject* shape, const char* dtype, const char* what, Py_buffer* view) {
  PyObject* numpy = import_numpy(what);
  if (numpy == nullptr) return nullptr;
  PyObject* array = PyObject_CallMethod(numpy, "empty", "Os", shape, dtype);
  Py_DECREF(numpy);
  if (array == nullptr) return nullptr;
  // On success the caller owns the buffer view and must release it after writing.
  if (PyObject_GetBuffer(array, view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) {
    Py_DECREF(array);
    return nullptr;
  }
  return array;
}

PyObject* ids_to_array(const std::vector<uint64_t>& ids) {
  PyObject* shape = Py_BuildValue("(n)", static_cast<Py_ssize_t>(ids.size()));
  if (shape == nullptr) return nullptr;
  Py_buffer view;
  PyObject* array = empty_array(shape, "uint64", "ids returns a numpy array", &view);
  Py_DECREF(shape);
  if (array == nullptr) return nullptr;
  // Skipped when empty, since data() may then be null even though no bytes would be copied.
  if (!ids.empty()) std::memcpy(view.buf, ids.data(), ids.size() * sizeof(uint64_t));
  PyBuffer_Release(&view);
  return array;
}

}  // namespace zudarav::py
