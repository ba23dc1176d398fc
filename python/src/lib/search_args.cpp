/*
 * Turns the optional keyword arguments of a search into engine values, treating an absent argument
 * and None alike as "not given". Thread counts accept -1 as every usable core, and huge counts
 * saturate to SIZE_MAX. BatchArrays owns two numpy arrays and the writable buffer views into them.
 * The views are released before the arrays are handed to Python in a tuple or dropped in the
 * destructor.
 */
#include "search_args.h"

#include <cstdint>

#include "convert.h"
#include "errors.h"
#include "results.h"
#include "base/thread_pool.h"

namespace zudarav::py {

namespace {

// nullptr is a keyword the caller left out, and Py_None an explicit None; both mean the same.
bool given(PyObject* obj) { return obj != nullptr && obj != Py_None; }

// threads=-1: every core, as other libraries spell it.
constexpr long long kEveryCore = -1;

constexpr const char* kNeedsNumpy = "search_batch returns numpy arrays";

}  // namespace

bool ef_search_arg(PyObject* obj, std::optional<uint64_t>* out) {
  if (!given(obj)) return true;
  uint64_t ef;
  if (!unsigned_value(obj, "size", &ef)) return false;
  *out = ef;
  return true;
}

bool threads_arg(PyObject* obj, size_t* out) {
  if (!given(obj)) {
    *out = usable_cores();
    return true;
  }
  // PyNumber_Index accepts ints and objects with __index__ but raises TypeError for floats.
  PyObject* index = PyNumber_Index(obj);
  if (index == nullptr) return false;
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index, &overflow);
  Py_DECREF(index);
  if (value == -1 && PyErr_Occurred()) return false;
  if (overflow == 0 && value == kEveryCore) {
    *out = usable_cores();
    return true;
  }
  // A negative overflow is below the long long range. For example, threads=0 or threads=-5 raise,
  // while -1 was taken above.
  if (overflow < 0 || (overflow == 0 && value <= 0)) {
    PyErr_SetString(PyExc_ValueError, "threads must be > 0");
    return false;
  }
  // Counts beyond what any machine has mean "as many as the work allows".
  *out = overflow > 0 ? SIZE_MAX : static_cast<size_t>(value);
  return true;
}

bool build_threads_arg(PyObject* obj, std::optional<size_t>* out) {
  if (!given(obj)) return true;
  size_t threads;
  if (!threads_arg(obj, &threads)) return false;
  *out = threads;
  return true;
}

bool filter_arg(PyObject* obj, std::optional<std::vector<uint64_t>>* out) {
  if (!given(obj)) return true;
  std::vector<uint64_t> ids;
  if (!ids_u64(obj, &ids)) return false;
  *out = std::move(ids);
  return true;
}

bool exclude_arg(PyObject* obj, std::vector<uint64_t>* out) {
  return !given(obj) || ids_u64(obj, out);
}

bool filters_arg(PyObject* obj, PyObject* filter, size_t queries,
                 std::optional<std::vector<std::vector<uint64_t>>>* out) {
  if (!given(obj)) return true;
  if (given(filter)) {
    PyErr_SetString(PyExc_TypeError, "filter and filters cannot be given together");
    return false;
  }
  PyObject* lists = PySequence_Fast(obj, "filters must be a sequence of allow-lists");
  if (lists == nullptr) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(lists);
  std::vector<std::vector<uint64_t>> converted;
  bool ok = true;
  // The loop below is skipped on a mismatch, but the fast sequence is still released after it.
  if (static_cast<size_t>(n) != queries) {
    PyErr_Format(PyExc_ValueError, "filters has %zd allow-lists for %zu queries", n, queries);
    ok = false;
  }
  for (Py_ssize_t i = 0; ok && i < n; ++i) {
    converted.emplace_back();
    // Conversion stops at the first bad allow-list, with its exception left set and out untouched.
    ok = ids_u64(PySequence_Fast_GET_ITEM(lists, i), &converted.back());
  }
  Py_DECREF(lists);
  if (ok) *out = std::move(converted);
  return ok;
}

BatchArrays::~BatchArrays() {
  release();
  Py_XDECREF(ids_);
  Py_XDECREF(distances_);
}

void BatchArrays::release() {
  // PyBuffer_Release clears obj, so a second call, from take_tuple and then the destructor, does
  // nothing.
  if (ids_view_.obj != nullptr) PyBuffer_Release(&ids_view_);
  if (distances_view_.obj != nullptr) PyBuffer_Release(&distances_view_);
}

bool BatchArrays::import_numpy() {
  PyObject* numpy = py::import_numpy(kNeedsNumpy);
  // Only whether the import succeeds matters, so the module reference is dropped at once.
  Py_XDECREF(numpy);
  return numpy != nullptr;
}

bool BatchArrays::create(size_t n, uint64_t k) {
  PyObject* shape = Py_BuildValue("(nK)", static_cast<Py_ssize_t>(n), static_cast<unsigned long long>(k));
  if (shape == nullptr) return false;
  ids_ = empty_array(shape, "uint64", kNeedsNumpy, &ids_view_);
  // If ids succeeded but distances failed, ids_ stays set and the destructor frees it.
  distances_ =
      ids_ != nullptr ? empty_array(shape, "float32", kNeedsNumpy, &distances_view_) : nullptr;
  Py_DECREF(shape);
  return distances_ != nullptr;
}

PyObject* BatchArrays::take_tuple() {
  // Views are released first so the arrays handed out are no longer exported by this object.
  release();
  // PyTuple_Pack takes its own references; on failure the arrays stay here for the destructor.
  PyObject* tuple = PyTuple_Pack(2, ids_, distances_);
  if (tuple == nullptr) return nullptr;
  Py_CLEAR(ids_);
  Py_CLEAR(distances_);
  return tuple;
}

}  // namespace zudarav::py
