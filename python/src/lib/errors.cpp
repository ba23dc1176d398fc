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

PyObject* none_or_error(const Status& status) {
  if (!status.ok()) return to_pyerr(status.error());
  Py_RETURN_NONE;
}

PyObject* results_to_list(const std::vector<SearchResult>& results) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(results.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < results.size(); ++i) {
    PyObject* item = Py_BuildValue("(Kd)", static_cast<unsigned long long>(results[i].id),
                                   static_cast<double>(results[i].distance));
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
  PyObject* numpy = PyImport_ImportModule("numpy");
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
