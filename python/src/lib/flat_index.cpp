// FlatIndex: the exact in-memory index. The engine object carries its own
// reader/writer lock, so the wrapper adds none.

#include "binding.h"
#include "classes.h"
#include "convert.h"
#include "errors.h"
#include "flat/flat_index.h"
#include "methods.h"
#include "metric.h"

namespace zudarav::py {

namespace {

struct PyStore {
  PyObject_HEAD
  FlatIndex* engine;
};

FlatIndex& index_of(PyObject* self) { return *reinterpret_cast<PyStore*>(self)->engine; }

PyObject* store_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"FlatIndex.__new__", {"dim", "metric"}, 1, 2};
  PyObject* arg[2];
  uint64_t dim;
  Metric metric;
  if (!bind(sig, args, kwargs, arg) || !bound_unsigned(arg[0], "size", "dim", &dim) ||
      !bound_metric(arg[1], &metric)) {
    return nullptr;
  }
  Result<FlatIndex> created = FlatIndex::create(dim, metric);
  if (!created.ok()) return to_pyerr(created.error());
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  reinterpret_cast<PyStore*>(self)->engine = new FlatIndex(std::move(created).value());
  return self;
}

PyObject* store_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"FlatIndex.add", {"id", "vector"}, 2, 2};
  return id_vector_method(sig, args, nargs, kwnames, [&](uint64_t id, std::span<const float> v) {
    return index_of(self).add(id, v);
  });
}

PyObject* store_add_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  static const Signature sig{"FlatIndex.add_batch", {"ids", "vectors"}, 2, 2};
  return batch_method(sig, args, nargs, kwnames, index_of(self).dim(),
                      [&](std::span<const uint64_t> ids, BulkVector<float> values) {
                        return index_of(self).add_batch(ids, std::move(values));
                      });
}

PyObject* store_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  static const Signature sig{"FlatIndex.search", {"query", "k", "filter"}, 2, 2};
  return search_method(sig, args, nargs, kwnames, index_of(self));
}

PyObject* store_search_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  static const Signature sig{"FlatIndex.search_batch", {"queries", "k", "threads", "filter"}, 2, 2};
  return search_batch_method(sig, args, nargs, kwnames, index_of(self), false);
}

// get and get_vector are one operation under two spellings.
PyObject* get_with(PyObject* self, const Signature& sig, PyObject* const* args,
                   Py_ssize_t nargs, PyObject* kwnames) {
  return id_method(sig, args, nargs, kwnames, [&](uint64_t id) { return index_of(self).get(id); });
}

PyObject* store_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"FlatIndex.get", {"id"}, 1, 1};
  return get_with(self, sig, args, nargs, kwnames);
}

PyObject* store_get_vector(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  static const Signature sig{"FlatIndex.get_vector", {"id"}, 1, 1};
  return get_with(self, sig, args, nargs, kwnames);
}

PyObject* store_remove(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  static const Signature sig{"FlatIndex.remove", {"id"}, 1, 1};
  return id_method(sig, args, nargs, kwnames,
                   [&](uint64_t id) { return index_of(self).remove(id); });
}

PyObject* store_contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  static const Signature sig{"FlatIndex.contains", {"id"}, 1, 1};
  return id_method(sig, args, nargs, kwnames,
                   [&](uint64_t id) { return index_of(self).contains(id); });
}

Py_ssize_t store_len(PyObject* self) {
  size_t count = 0;
  if (!run_released([&] { count = index_of(self).len(); })) return -1;
  return static_cast<Py_ssize_t>(count);
}

PyObject* store_size(PyObject* self, PyObject*) {
  Py_ssize_t count = store_len(self);
  return count < 0 ? nullptr : PyLong_FromSsize_t(count);
}

PyObject* store_metric(PyObject* self, void*) { return metric_member(index_of(self).metric()); }

PyObject* store_dimension(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(index_of(self).dim());
}

PyMethodDef store_methods[] = {
    {"add", ZUDARAV_FASTCALL(store_add), kFastcallKeywords,
     "add($self, id, vector)\n--\n\n"
     "Add one vector. Accepts a 1-D float32 buffer (numpy) or any float sequence."},
    {"add_batch", ZUDARAV_FASTCALL(store_add_batch), kFastcallKeywords,
     "add_batch($self, ids, vectors)\n--\n\n"
     "Bulk insert. `ids`: 1-D uint64/int64 buffer or int sequence; `vectors`:\n"
     "2-D float32 buffer of shape (n, dim) or sequence of float sequences.\n"
     "All-or-nothing; the GIL is released while inserting."},
    {"search", ZUDARAV_FASTCALL(store_search), kFastcallKeywords,
     "search($self, query, k, *, filter=None)\n--\n\n"
     "k-NN search. Accepts a 1-D float32 buffer (numpy) or any float sequence.\n\n"
     ZUDARAV_FILTER_DOC("stored")},
    {"search_batch", ZUDARAV_FASTCALL(store_search_batch), kFastcallKeywords,
     ZUDARAV_SEARCH_BATCH_DOC("", "")},
    {"get", ZUDARAV_FASTCALL(store_get), kFastcallKeywords, "get($self, id)\n--\n\n"},
    {"get_vector", ZUDARAV_FASTCALL(store_get_vector), kFastcallKeywords,
     "get_vector($self, id)\n--\n\n"
     "The same operation as `get`, under the spelling `ApproxIndex` uses."},
    {"remove", ZUDARAV_FASTCALL(store_remove), kFastcallKeywords, "remove($self, id)\n--\n\n"},
    {"contains", ZUDARAV_FASTCALL(store_contains), kFastcallKeywords, "contains($self, id)\n--\n\n"},
    {"size", store_size, METH_NOARGS,
     "size($self)\n--\n\n"
     "Number of vectors stored. `len(index)` and `index.size()` are equivalent\n"
     "spellings of the same count."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef store_getset[] = {
    {"metric", store_metric, nullptr,
     "The metric this index was built with.\n\n"
     "Use this to confirm the distance convention expected by queries.",
     nullptr},
    {"dimension", store_dimension, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot store_slots[] = {
    {Py_tp_doc, const_cast<char*>("FlatIndex(dim, metric=...)\n--\n\n"
                                  "Brute-force vector store with thread-safe k-NN search.")},
    {Py_tp_new, reinterpret_cast<void*>(store_new)},
    {Py_tp_methods, store_methods},
    {Py_tp_getset, store_getset},
    {Py_mp_length, reinterpret_cast<void*>(store_len)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse_type_only)},
    {Py_tp_clear, reinterpret_cast<void*>(clear_nothing)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_wrapper<PyStore>)},
    {0, nullptr},
};

PyType_Spec store_spec = {
    "zudarav.FlatIndex",
    sizeof(PyStore),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    store_slots,
};

}  // namespace

PyTypeObject* flat_index_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&store_spec));
  return type;
}

}  // namespace zudarav::py
