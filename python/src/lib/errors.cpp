#include "errors.h"

#include <cstring>
#include <string>

namespace zudarav::py {

PyObject* to_pyerr(const LumraError& error) {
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
  if (message == nullptr) return nullptr;
  // A single argument: OSError's errno, strerror and filename stay None.
  PyErr_SetObject(type, message);
  Py_DECREF(message);
  return nullptr;
}

PyObject* raise_from_current(PyObject* type, const char* message) {
  PyObject *old_type, *old_value, *old_traceback;
  PyErr_Fetch(&old_type, &old_value, &old_traceback);
  PyErr_NormalizeException(&old_type, &old_value, &old_traceback);
  if (old_traceback != nullptr) PyException_SetTraceback(old_value, old_traceback);
  PyErr_SetString(type, message);
  PyObject *new_type, *new_value, *new_traceback;
  PyErr_Fetch(&new_type, &new_value, &new_traceback);
  PyErr_NormalizeException(&new_type, &new_value, &new_traceback);
  if (old_value != nullptr) {
    PyException_SetContext(new_value, Py_NewRef(old_value));
    PyException_SetCause(new_value, old_value);  // steals the reference
  }
  Py_XDECREF(old_type);
  Py_XDECREF(old_traceback);
  PyErr_Restore(new_type, new_value, new_traceback);
  return nullptr;
}

PyObject* import_numpy(const char* what) {
  PyObject* numpy = PyImport_ImportModule("numpy");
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
  PyTuple_SET_ITEM(pair, 0, id);
  PyTuple_SET_ITEM(pair, 1, distance);
  return pair;
}

}  // namespace

PyObject* results_to_list(const std::vector<SearchResult>& results) {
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

PyObject* ids_to_array(const std::vector<uint64_t>& ids) {
  PyObject* numpy = import_numpy("ids returns a numpy array");
  if (numpy == nullptr) return nullptr;
  PyObject* array =
      PyObject_CallMethod(numpy, "empty", "(ns)", static_cast<Py_ssize_t>(ids.size()), "uint64");
  Py_DECREF(numpy);
  if (array == nullptr) return nullptr;
  Py_buffer view;
  if (PyObject_GetBuffer(array, &view, PyBUF_WRITABLE) < 0) {
    Py_DECREF(array);
    return nullptr;
  }
  if (!ids.empty()) std::memcpy(view.buf, ids.data(), ids.size() * sizeof(uint64_t));
  PyBuffer_Release(&view);
  return array;
}

}  // namespace zudarav::py
