// FlatIndex: the exact in-memory index. The engine object carries its own
// reader/writer lock, so the wrapper adds none.

#include "binding.h"
#include "classes.h"
#include "convert.h"
#include "errors.h"
#include "flat/flat_index.h"
#include "index_bytes.h"
#include "methods.h"
#include "metric.h"

namespace zudarav::py {

namespace {

struct PyIndex {
  PyObject_HEAD
  FlatIndex* engine;
};

FlatIndex& index_of(PyObject* self) { return *reinterpret_cast<PyIndex*>(self)->engine; }

PyObject* index_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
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
  return wrap<PyIndex>(type, std::move(created).value());
}

PyObject* index_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"FlatIndex.add", {"id", "vector"}, 2, 2};
  return id_vector_method(sig, args, nargs, kwnames, [&](uint64_t id, std::span<const float> v) {
    return index_of(self).add(id, v);
  });
}

PyObject* index_add_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  static const Signature sig{"FlatIndex.add_batch", {"ids", "vectors", "progress"}, 2, 2};
  return batch_method(sig, args, nargs, kwnames, index_of(self).dim(),
                      [&](std::span<const uint64_t> ids, BulkVector<float> values,
                          ProgressSink& progress) {
                        return index_of(self).add_batch(ids, std::move(values), &progress);
                      });
}

PyObject* index_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  static const Signature sig{"FlatIndex.search", {"query", "k", "filter"}, 2, 2};
  return search_method(sig, args, nargs, kwnames, index_of(self));
}

PyObject* index_search_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  static const Signature sig{"FlatIndex.search_batch", {"queries", "k", "threads", "filter"}, 2, 2};
  return search_batch_method(sig, args, nargs, kwnames, index_of(self), false);
}

// get and get_vector are one operation under two spellings.
PyObject* get_with(PyObject* self, const Signature& sig, PyObject* const* args,
                   Py_ssize_t nargs, PyObject* kwnames) {
  return id_method(sig, args, nargs, kwnames, [&](uint64_t id) { return index_of(self).get(id); });
}

PyObject* index_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"FlatIndex.get", {"id"}, 1, 1};
  return get_with(self, sig, args, nargs, kwnames);
}

PyObject* index_get_vector(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  static const Signature sig{"FlatIndex.get_vector", {"id"}, 1, 1};
  return get_with(self, sig, args, nargs, kwnames);
}

PyObject* index_remove(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  static const Signature sig{"FlatIndex.remove", {"id"}, 1, 1};
  return id_method(sig, args, nargs, kwnames,
                   [&](uint64_t id) { return index_of(self).remove(id); });
}

PyObject* index_contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  static const Signature sig{"FlatIndex.contains", {"id"}, 1, 1};
  return id_method(sig, args, nargs, kwnames,
                   [&](uint64_t id) { return index_of(self).contains(id); });
}

int index_in(PyObject* self, PyObject* value) {
  return contains_slot(value, [&](uint64_t id) { return index_of(self).contains(id); });
}

PyObject* index_ids(PyObject* self, PyObject*) {
  return run_and_return([&] { return index_of(self).ids(); });
}

PyObject* index_save(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  static const Signature sig{"FlatIndex.save", {"path"}, 1, 1};
  return path_method(sig, args, nargs, kwnames,
                     [&](const std::filesystem::path& path) { return index_of(self).save(path); });
}

PyObject* index_load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"FlatIndex.load", {"path"}, 1, 1};
  return path_factory<PyIndex>(sig, args, nargs, kwnames, flat_index_type(),
                               [](const std::filesystem::path& path, StopCheck&) {
                                 return FlatIndex::load(path);
                               });
}

PyObject* index_from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  static const Signature sig{"FlatIndex.from_bytes", {"data"}, 1, 1};
  return from_bytes_method<PyIndex>(
      sig, args, nargs, kwnames, flat_index_type(),
      [](std::span<const std::byte> data) { return FlatIndex::from_bytes(data); });
}

Py_ssize_t index_len(PyObject* self) {
  size_t count = 0;
  if (!run_released([&] { count = index_of(self).len(); })) return -1;
  return static_cast<Py_ssize_t>(count);
}

PyObject* index_size(PyObject* self, PyObject*) {
  Py_ssize_t count = index_len(self);
  return count < 0 ? nullptr : PyLong_FromSsize_t(count);
}

PyObject* index_metric(PyObject* self, void*) { return metric_member(index_of(self).metric()); }

PyObject* index_dimension(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(index_of(self).dim());
}

constexpr const char* kIdsDoc =
    "ids($self)\n--\n\n"
    "The stored ids as a numpy uint64 array, in slot order; numpy is imported\n"
    "on call. An empty index gives an empty array.\n\n"
    "Iterating an index (`for id in index`) is deliberately not offered: an\n"
    "iterator would see the index change under it between steps. Take this\n"
    "snapshot instead; `id in index` tests one id.";

constexpr const char* kFromBytesDoc =
    "from_bytes(data)\n--\n\n"
    "Loads an index from the bytes `to_bytes` returns, given as any bytes-like\n"
    "object, with every check and message of `load`. The data must not change\n"
    "while the call runs.";

constexpr const char* kReduceExDoc =
    "__reduce_ex__($self, protocol, /)\n--\n\n"
    "Pickling support: the index pickles as `FlatIndex.from_bytes` applied to\n"
    "the bytes of `to_bytes`, so `pickle`, `copy.copy` and `copy.deepcopy` give\n"
    "an independent index holding the same ids in the same slots, with the\n"
    "same search results bit for bit. From protocol 5 on the bytes travel as\n"
    "a `pickle.PickleBuffer`, which a pickler given a `buffer_callback` hands\n"
    "on out of band without copying them.\n\n"
    ZUDARAV_UNTRUSTED_PICKLE_DOC;

PyMethodDef index_methods[] = {
    {"add", ZUDARAV_FASTCALL(index_add), kFastcallKeywords,
     "add($self, id, vector)\n--\n\n"
     "Add one vector. Accepts a 1-D float32 buffer (numpy) or any float sequence."},
    {"add_batch", ZUDARAV_FASTCALL(index_add_batch), kFastcallKeywords,
     "add_batch($self, ids, vectors)\n--\n\n"
     "Bulk insert. `ids`: 1-D uint64/int64 buffer or int sequence; `vectors`:\n"
     "2-D float32 buffer of shape (n, dim) or sequence of float sequences.\n"
     "All-or-nothing; the GIL is released while inserting."},
    {"search", ZUDARAV_FASTCALL(index_search), kFastcallKeywords,
     "search($self, query, k, *, filter=None)\n--\n\n"
     "k-NN search. Accepts a 1-D float32 buffer (numpy) or any float sequence.\n\n"
     ZUDARAV_FILTER_DOC("stored")},
    {"search_batch", ZUDARAV_FASTCALL(index_search_batch), kFastcallKeywords,
     ZUDARAV_SEARCH_BATCH_DOC("", "")},
    {"get", ZUDARAV_FASTCALL(index_get), kFastcallKeywords, "get($self, id)\n--\n\n"},
    {"get_vector", ZUDARAV_FASTCALL(index_get_vector), kFastcallKeywords,
     "get_vector($self, id)\n--\n\n"
     "The same operation as `get`, under the spelling `ApproxIndex` uses."},
    {"remove", ZUDARAV_FASTCALL(index_remove), kFastcallKeywords, "remove($self, id)\n--\n\n"},
    {"contains", ZUDARAV_FASTCALL(index_contains), kFastcallKeywords, "contains($self, id)\n--\n\n"},
    {"size", index_size, METH_NOARGS,
     "size($self)\n--\n\n"
     "Number of vectors stored. `len(index)` and `index.size()` are equivalent\n"
     "spellings of the same count."},
    {"ids", index_ids, METH_NOARGS, kIdsDoc},
    {"save", ZUDARAV_FASTCALL(index_save), kFastcallKeywords,
     "save($self, path)\n--\n\n"
     "Writes the index to `path` atomically, as the file a `DiskIndexBuilder`\n"
     "fed the same rows in slot order would write: `DiskIndex.open` maps it.\n"
     "`path` may be a `str` or any `os.PathLike` \u2014 `pathlib.Path` included."},
    {"load", ZUDARAV_FASTCALL(index_load), kFastcallKeywords | METH_STATIC,
     "load(path)\n--\n\n"
     "Reads a file written by `save` or by `DiskIndexBuilder.save` into memory,\n"
     "with every check `DiskIndex.open` makes. Accepts the same path types."},
    {"to_bytes", to_bytes_method<PyIndex>, METH_NOARGS,
     "to_bytes($self)\n--\n\n"
     "The bytes `save` would write, as a `bytes` object."},
    {"from_bytes", ZUDARAV_FASTCALL(index_from_bytes), kFastcallKeywords | METH_STATIC,
     kFromBytesDoc},
    {"__reduce_ex__", reduce_ex_method<PyIndex>, METH_O, kReduceExDoc},
    {"__reduce__", reduce_method<PyIndex>, METH_NOARGS, kReduceInBandDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef index_getset[] = {
    {"metric", index_metric, nullptr,
     "The metric this index was built with.\n\n"
     "Use this to confirm the distance convention expected by queries.",
     nullptr},
    {"dimension", index_dimension, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot index_slots[] = {
    {Py_tp_doc, const_cast<char*>("FlatIndex(dim, metric=...)\n--\n\n"
                                  "Brute-force vector store with thread-safe k-NN search.")},
    {Py_tp_new, reinterpret_cast<void*>(index_new)},
    {Py_tp_methods, index_methods},
    {Py_tp_getset, index_getset},
    {Py_mp_length, reinterpret_cast<void*>(index_len)},
    {Py_sq_contains, reinterpret_cast<void*>(index_in)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse_type_only)},
    {Py_tp_clear, reinterpret_cast<void*>(clear_nothing)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_wrapper<PyIndex>)},
    {0, nullptr},
};

PyType_Spec index_spec = {
    "zudarav.FlatIndex",
    sizeof(PyIndex),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    index_slots,
};

}  // namespace

PyTypeObject* flat_index_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&index_spec));
  return type;
}

}  // namespace zudarav::py
