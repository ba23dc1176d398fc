// The keyword arguments of the searches beyond query and k, and the numpy
// arrays a batch search fills. Every function runs with the interpreter lock
// held and either succeeds or raises and returns false (nullptr).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace zudarav::py {

// The ef_search override: omitted or None is no override.
bool ef_search_arg(PyObject* obj, std::optional<uint64_t>* out);
// The thread count: omitted, None or -1 is every core this process may run
// on; any other integer must be at least 1.
bool threads_arg(PyObject* obj, size_t* out);
// The thread count of a graph build: omitted or None is the one-at-a-time
// insertion (no count); otherwise as threads_arg.
bool build_threads_arg(PyObject* obj, std::optional<size_t>* out);
// The allow-list of ids (ids_u64): omitted or None is no filter.
bool filter_arg(PyObject* obj, std::optional<std::vector<uint64_t>>* out);
// The ids never to return (ids_u64): omitted or None is none.
bool exclude_arg(PyObject* obj, std::vector<uint64_t>* out);
// One allow-list per query (a sequence of what filter_arg takes, each
// converted the same way): omitted or None is none. With `filter` given too
// it raises TypeError, and for a length other than `queries` ValueError.
bool filters_arg(PyObject* obj, PyObject* filter, size_t queries,
                 std::optional<std::vector<std::vector<uint64_t>>>* out);

// The two arrays of a batch search's answer, created by numpy (imported on
// first need) with shape (n, k): uint64 ids and float32 distances. Their
// memory is held writable until the object goes away.
class BatchArrays {
 public:
  BatchArrays() = default;
  BatchArrays(const BatchArrays&) = delete;
  BatchArrays& operator=(const BatchArrays&) = delete;
  ~BatchArrays();

  // Imports numpy; an ImportError names what needs it.
  static bool import_numpy();
  bool create(size_t n, uint64_t k);
  uint64_t* ids() const { return static_cast<uint64_t*>(ids_view_.buf); }
  float* distances() const { return static_cast<float*>(distances_view_.buf); }
  // The tuple (ids, distances); the arrays are handed over.
  PyObject* take_tuple();

 private:
  void release();

  PyObject* ids_ = nullptr;
  PyObject* distances_ = nullptr;
  Py_buffer ids_view_{};
  Py_buffer distances_view_{};
};

}  // namespace zudarav::py
