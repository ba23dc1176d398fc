// Engine answers as Python objects: None or the error, lists of results and
// floats, numpy arrays of ids, and the return value of each kind of answer.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "errors.h"
#include "search/search_result.h"

namespace zudarav::py {

// The numpy module (a new reference) for a method that returns numpy
// arrays, or nullptr with an ImportError saying that `what` ("search_batch
// returns numpy arrays") needs numpy, caused by numpy's own.
PyObject* import_numpy(const char* what);

// numpy.empty(shape, dtype) for a method that needs numpy (`what`, as for
// import_numpy), its memory exported writable and C-contiguous into view;
// nullptr with an exception set.
PyObject* empty_array(PyObject* shape, const char* dtype, const char* what, Py_buffer* view);

// None for success, else the raised error.
PyObject* none_or_error(const Status& status);

// A list of (id, distance) tuples, in the engine's order.
PyObject* results_to_list(const std::vector<SearchResult>& results);
// A list of floats, each widened exactly.
PyObject* floats_to_list(const std::vector<float>& values);
// A new numpy uint64 array holding the ids (the answer of `ids`); numpy is
// imported here, on call.
PyObject* ids_to_array(const std::vector<uint64_t>& ids);

// A method's return value from the engine's answer: None or the error, a
// bool or the error, the (id, distance) list or the error, the floats or the
// error, the ids array or the error.
inline PyObject* returned(const Status& status) { return none_or_error(status); }
inline PyObject* returned(bool answer) { return PyBool_FromLong(answer); }
inline PyObject* returned(const Result<bool>& answer) {
  return answer.ok() ? PyBool_FromLong(answer.value()) : to_pyerr(answer.error());
}
inline PyObject* returned(const Result<std::vector<SearchResult>>& found) {
  return found.ok() ? results_to_list(found.value()) : to_pyerr(found.error());
}
inline PyObject* returned(const Result<std::vector<float>>& vector) {
  return vector.ok() ? floats_to_list(vector.value()) : to_pyerr(vector.error());
}
inline PyObject* returned(const std::vector<uint64_t>& ids) { return ids_to_array(ids); }
inline PyObject* returned(const Result<std::vector<uint64_t>>& ids) {
  return ids.ok() ? ids_to_array(ids.value()) : to_pyerr(ids.error());
}

}  // namespace zudarav::py
