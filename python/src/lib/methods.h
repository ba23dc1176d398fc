// Method bodies the index classes share. Each class passes its own
// signature, which names the method in binding errors, and a callable that
// does the engine's part; the callable runs with the interpreter lock
// released and its result becomes the method's return value (returned()).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <filesystem>
#include <optional>
#include <string>
#include <span>
#include <vector>

#include "binding.h"
#include "convert.h"
#include "errors.h"
#include "signal_check.h"

namespace zudarav::py {

// Runs call() released and turns its result into the method's return value.
template <class Call>
PyObject* run_and_return(Call&& call) {
  std::optional<decltype(call())> result;
  if (!run_released([&] { result.emplace(call()); })) return nullptr;
  return returned(*result);
}

// A method of one argument, "id": call(id).
template <class Call>
PyObject* id_method(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, Call&& call) {
  PyObject* arg[1];
  uint64_t id;
  if (!bind(sig, args, nargs, kwnames, arg) || !bound_unsigned(arg[0], "id", "id", &id)) {
    return nullptr;
  }
  return run_and_return([&] { return call(id); });
}

// A method of "id" and "vector": call(id, vector).
template <class Call>
PyObject* id_vector_method(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames, Call&& call) {
  PyObject* arg[2];
  uint64_t id;
  BulkVector<float> vector;
  if (!bind(sig, args, nargs, kwnames, arg) || !bound_unsigned(arg[0], "id", "id", &id) ||
      !vec_f32(arg[1], &vector)) {
    return nullptr;
  }
  return run_and_return([&] { return call(id, std::span<const float>(vector)); });
}

// A batch of "ids" and "vectors" for an index of dimension dim:
// call(ids, values), the values moved in, dim floats per id.
template <class Call>
PyObject* batch_method(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames, uint64_t dim, Call&& call) {
  PyObject* arg[2];
  std::vector<uint64_t> ids;
  Batch batch;
  if (!bind(sig, args, nargs, kwnames, arg) || !ids_u64(arg[0], &ids) ||
      !batch_f32(arg[1], dim, &batch) || !check_batch_len(ids.size(), batch.n)) {
    return nullptr;
  }
  return run_and_return(
      [&] { return call(std::span<const uint64_t>(ids), std::move(batch.values)); });
}

// A search of "query" and "k": call(query, k).
template <class Call>
PyObject* search_method(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames, Call&& call) {
  PyObject* arg[2];
  uint64_t k;
  BulkVector<float> query;
  if (!bind(sig, args, nargs, kwnames, arg) || !bound_unsigned(arg[1], "size", "k", &k) ||
      !vec_f32(arg[0], &query)) {
    return nullptr;
  }
  return run_and_return([&] { return call(std::span<const float>(query), k); });
}

// The `in` operator's slot: the conversion and the answer of contains(id),
// errors included. Returns 1, 0, or -1 with an exception set.
template <class Contains>
int contains_slot(PyObject* value, Contains&& contains) {
  uint64_t id;
  if (!bound_unsigned(value, "id", "id", &id)) return -1;
  PyObject* answer = run_and_return([&] { return contains(id); });
  if (answer == nullptr) return -1;
  const int truth = answer == Py_True;
  Py_DECREF(answer);
  return truth;
}

// A static method of "path" that makes a new object of `type` from
// open(path, stop), an engine call returning Result<engine value>; Ctrl-C
// answers `stop` while the call waits on a file that is not regular.
template <class Wrapper, class Open>
PyObject* path_factory(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames, PyTypeObject* type, Open&& open) {
  PyObject* arg[1];
  std::string path;
  if (!bind(sig, args, nargs, kwnames, arg) || !bound_path(arg[0], &path)) return nullptr;
  std::optional<decltype(open(std::filesystem::path(path), std::declval<StopCheck&>()))> opened;
  if (!run_released_stoppable(
          [&](StopCheck& stop) { opened.emplace(open(std::filesystem::path(path), stop)); })) {
    return nullptr;
  }
  if (!opened->ok()) return to_pyerr(opened->error());
  return wrap<Wrapper>(type, std::move(*opened).value());
}

// A method of "path" that returns None: call(path).
template <class Call>
PyObject* path_method(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames, Call&& call) {
  PyObject* arg[1];
  std::string path;
  if (!bind(sig, args, nargs, kwnames, arg) || !bound_path(arg[0], &path)) return nullptr;
  return run_and_return([&] { return call(std::filesystem::path(path)); });
}

}  // namespace zudarav::py
