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
#include "quantize.h"

namespace zudarav::py {

namespace {

// The object layout behind zudarav.FlatIndex. It holds the engine index that every method reaches
// through index_of.
struct PyStore {
  // Must come first so that a PyObject* for this type can be cast to PyStore*.
  PyObject_HEAD
  FlatIndex* engine;

  // The codes are not in the file, so a copy is told to keep them
  // (index_bytes.h).
  static PyObject* reduce_keywords(PyObject* self);
};

// The cast is valid because these methods and slots are installed only on this type. The spec does
// not set Py_TPFLAGS_BASETYPE, so there are no subclasses.
FlatIndex& index_of(PyObject* self) { return *reinterpret_cast<PyStore*>(self)->engine; }

// Every method's parameters, named once: binding and docstrings read them.
const Signature kNew{"FlatIndex.__new__", {"dim", {"metric", "..."}, kExactQuantizeParam}, 1, 2};
const Signature kAdd{"FlatIndex.add", {"id", "vector"}, 2, 2};
const Signature kAddBatch{"FlatIndex.add_batch", {"ids", "vectors", kProgressParam}, 2, 2};
const Signature kSearch{"FlatIndex.search", {"query", "k", kStoredFilterParam, kExcludeParam}, 2, 2};
const Signature kSearchBatch{"FlatIndex.search_batch",
                             {"queries", "k", kSearchThreadsParam, kStoredFilterParam,
                              kFiltersParam, kExcludeParam},
                             2,
                             2};
const Signature kGet{"FlatIndex.get", {"id"}, 1, 1};
const Signature kGetVector{"FlatIndex.get_vector", {"id"}, 1, 1};
const Signature kRemove{"FlatIndex.remove", {"id"}, 1, 1};
const Signature kContains{"FlatIndex.contains", {"id"}, 1, 1};
const Signature kSave{"FlatIndex.save", {"path"}, 1, 1};
const Signature kLoad{"FlatIndex.load", {"path", kExactQuantizeParam}, 1, 1, true};
const Signature kFromBytes{"FlatIndex.from_bytes", {"data", kExactQuantizeParam}, 1, 1, true};

// Binds dim, metric and quantize, converting each in turn; the || chain stops at the first failed
// conversion, which has already set an exception. kExactCodes limits quantize to the codes the
// exact indexes accept.
PyObject* index_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* arg[3];
  uint64_t dim;
  Metric metric;
  Quantize quantize;
  if (!bind(kNew, args, kwargs, arg) || !bound_unsigned(arg[0], "size", "dim", &dim) ||
      !bound_metric(arg[1], &metric) || !bound_quantize(arg[2], kExactCodes, &quantize)) {
    return nullptr;
  }
  // The engine creates the index with the interpreter lock held; unlike the methods below, this
  // call does not go through run_released.
  Result<FlatIndex> created = FlatIndex::create(dim, metric, quantize);
  if (!created.ok()) return to_pyerr(created.error());
  // The engine index is moved out of the Result into the new Python object.
  return wrap<PyStore>(type, std::move(created).value());
}

PyObject* index_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The lambda captures self by reference; it runs before id_vector_method returns, so the capture
  // stays valid.
  return id_vector_method(kAdd, args, nargs, kwnames, [&](uint64_t id, std::span<const float> v) {
    return index_of(self).add(id, v);
  });
}

PyObject* index_add_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  // dim is read here, with the interpreter lock held, so that batch_f32 can check every row's
  // width before anything is released.
  return batch_method(kAddBatch, args, nargs, kwnames, index_of(self).dim(),
                      [&](std::span<const uint64_t> ids, BulkVector<float> values,
                          ProgressSink& progress) {
                        return index_of(self).add_batch(ids, std::move(values), &progress);
                      });
}

PyObject* index_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  // search_method calls search_filtered only when filter or exclude is given; a plain call goes
  // through the engine's unfiltered search.
  return search_method(kSearch, args, nargs, kwnames, index_of(self));
}

PyObject* index_search_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  // false: FlatIndex takes no ef_search, so search_batch_method reads threads, filter, filters and
  // exclude from arg[2] onward, matching kSearchBatch's order.
  return search_batch_method(kSearchBatch, args, nargs, kwnames, index_of(self), false);
}

// get and get_vector are one operation under two spellings.
PyObject* get_with(PyObject* self, const Signature& sig, PyObject* const* args,
                   Py_ssize_t nargs, PyObject* kwnames) {
  // The signature is passed through, so a binding error names whichever spelling was called,
  // FlatIndex.get or FlatIndex.get_vector.
  return id_method(sig, args, nargs, kwnames, [&](uint64_t id) { return index_of(self).get(id); });
}

PyObject* index_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return get_with(self, kGet, args, nargs, kwnames);
}

PyObject* index_get_vector(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return get_with(self, kGetVector, args, nargs, kwnames);
}

PyObject* index_remove(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  return id_method(kRemove, args, nargs, kwnames,
                   [&](uint64_t id) { return index_of(self).remove(id); });
}

PyObject* index_contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return id_method(kContains, args, nargs, kwnames,
                   [&](uint64_t id) { return index_of(self).contains(id); });
}

int index_in(PyObject* self, PyObject* value) {
  // The sq_contains slot behind `id in index`. A value that bound_unsigned refuses raises an
  // exception (-1) rather than answering False.
  return contains_slot(value, [&](uint64_t id) { return index_of(self).contains(id); });
}

PyObject* index_ids(PyObject* self, PyObject*) {
  // The engine's id list is taken with the interpreter lock released, then turned into the
  // snapshot that kIdsDoc describes.
  return run_and_return([&] { return index_of(self).ids(); });
}

PyObject* index_save(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  // bound_path turns a str or os.PathLike into the path string before the engine writes the file.
  return path_method(kSave, args, nargs, kwnames,
                     [&](const std::filesystem::path& path) { return index_of(self).save(path); });
}

PyObject* index_load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // This is a static method, so there is no self; flat_index_type() supplies the class of the new
  // object. open_path runs the load with the interpreter lock released, and Ctrl-C can trip stop.
  return quantized_path_factory<PyStore>(
      kLoad, args, nargs, kwnames, flat_index_type(),
      [](const std::filesystem::path& path, StopCheck& stop, Quantize quantize) {
        return FlatIndex::load(path, &stop, quantize);
      });
}

PyObject* index_from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  PyObject* arg[2];
  Quantize quantize;
  // Arguments are bound here, and from_bytes_of takes over afterward. It holds a buffer view of
  // data for the whole released load, and quantize is read through the lambda's reference inside
  // that call.
  if (!bind(kFromBytes, args, nargs, kwnames, arg) ||
      !bound_quantize(arg[1], kExactCodes, &quantize)) {
    return nullptr;
  }
  return from_bytes_of<PyStore>(arg[0], flat_index_type(),
                                [&](std::span<const std::byte> data, StopCheck& stop) {
                                  return FlatIndex::from_bytes(data, &stop, quantize);
                                });
}

// Backs both len() and size(). The count is read with the interpreter lock released, and -1 with
// an exception set is how the mp_length slot reports failure.
Py_ssize_t index_len(PyObject* self) {
  size_t count = 0;
  if (!run_released([&] { count = index_of(self).len(); })) return -1;
  return static_cast<Py_ssize_t>(count);
}

PyObject* index_size(PyObject* self, PyObject*) {
  Py_ssize_t count = index_len(self);
  // A negative count can only be the -1 failure from index_len, so its pending exception
  // propagates as nullptr.
  return count < 0 ? nullptr : PyLong_FromSsize_t(count);
}

// These getters read metric, dimension and quantize with the interpreter lock held, without going
// through run_released.
PyObject* index_metric(PyObject* self, void*) { return metric_member(index_of(self).metric()); }

PyObject* index_dimension(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(index_of(self).dim());
}

PyObject* index_quantize(PyObject* self, void*) { return quantize_value(index_of(self).quantize()); }

// reduce_with_protocol calls this when pickling. The quantize setting is not in the file bytes, so
// it travels as keywords to functools.partial(FlatIndex.from_bytes, ...); nullptr without an
// exception means no keywords.
PyObject* PyStore::reduce_keywords(PyObject* self) {
  return quantize_keywords(index_of(self).quantize());
}

// The leading "ids($self)\n--\n\n" is the form CPython reads as the method's text signature.
constexpr const char* kIdsDoc =
    "ids($self)\n--\n\n"
    "The stored ids as a numpy uint64 array, in slot order; numpy is imported\n"
    "on call. An empty index gives an empty array.\n\n"
    "Iterating an index (`for id in index`) is deliberately not offered: an\n"
    "iterator would see the index change under it between steps. Take this\n"
    "snapshot instead; `id in index` tests one id.";

constexpr const char* kFromBytesDoc =
    "Loads an index from the bytes `to_bytes` returns, given as any bytes-like\n"
    "object, with every check and message of `load`. The data must not change\n"
    "while the call runs.";

// The signature line marks protocol as positional-only, matching METH_O, which passes exactly one
// argument.
constexpr const char* kReduceExDoc =
    "__reduce_ex__($self, protocol, /)\n--\n\n"
    "Pickling support: the index pickles as `FlatIndex.from_bytes` applied to\n"
    "the bytes of `to_bytes`, so `pickle`, `copy.copy` and `copy.deepcopy` give\n"
    "an independent index holding the same ids in the same slots, with the\n"
    "same search results bit for bit. From protocol 5 on the bytes travel as\n"
    "a `pickle.PickleBuffer`, which a pickler given a `buffer_callback` hands\n"
    "on out of band without copying them.\n\n"
    ZUDARAV_UNTRUSTED_PICKLE_DOC;

constexpr const char* kClassDoc = "Brute-force vector store with thread-safe k-NN search.";

// load and from_bytes are METH_STATIC, so they run without an instance. to_bytes, __reduce_ex__
// and __reduce__ are the index_bytes.h templates for PyStore, with __reduce__ always using
// protocol 0. The all-null entry ends the table.
PyMethodDef index_methods[] = {
    init_method<kNew>(kClassDoc),
    fastcall_method(kAdd, index_add, ZUDARAV_ADD_DOC),
    fastcall_method(kAddBatch, index_add_batch, ZUDARAV_ADD_BATCH_DOC("inserting")),
    fastcall_method(kSearch, index_search, "k-NN search. " ZUDARAV_VECTOR_FORMS),
    fastcall_method(kSearchBatch, index_search_batch, ZUDARAV_SEARCH_BATCH_DOC("")),
    fastcall_method(kGet, index_get, ""),
    fastcall_method(kGetVector, index_get_vector,
                    "The same operation as `get`, under the spelling `ApproxIndex` uses."),
    fastcall_method(kRemove, index_remove, ""),
    fastcall_method(kContains, index_contains, ""),
    {"size", index_size, METH_NOARGS,
     "size($self)\n--\n\n"
     "Number of vectors stored. `len(index)` and `index.size()` are equivalent\n"
     "spellings of the same count."},
    {"ids", index_ids, METH_NOARGS, kIdsDoc},
    fastcall_method(kSave, index_save,
                    "Writes the index to `path` atomically, as the file a `DiskIndexBuilder`\n"
                    "fed the same rows in slot order would write: `DiskIndex.open` maps it.\n"
                    "`path` may be a `str` or any `os.PathLike` \u2014 `pathlib.Path` included."),
    fastcall_method(kLoad, index_load,
                    "Reads a file written by `save` or by `DiskIndexBuilder.save` into memory,\n"
                    "with every check `DiskIndex.open` makes. Accepts the same path types.",
                    METH_STATIC),
    {"to_bytes", to_bytes_method<PyStore>, METH_NOARGS,
     "to_bytes($self)\n--\n\n"
     "The bytes `save` would write, as a `bytes` object."},
    fastcall_method(kFromBytes, index_from_bytes, kFromBytesDoc, METH_STATIC),
    {"__reduce_ex__", reduce_ex_method<PyStore>, METH_O, kReduceExDoc},
    {"__reduce__", reduce_method<PyStore>, METH_NOARGS, kReduceInBandDoc},
    {nullptr, nullptr, 0, nullptr},
};

// Every setter is null, so assigning any of these properties raises AttributeError.
PyGetSetDef index_getset[] = {
    {"metric", index_metric, nullptr,
     "The metric this index was built with.\n\n"
     "Use this to confirm the distance convention expected by queries.",
     nullptr},
    {"dimension", index_dimension, nullptr, nullptr, nullptr},
    {"quantize", index_quantize, nullptr,
     "The codes the index keeps beside its floats: None or \"int8\" (read-only;\n"
     "set by the constructor, `load` or `from_bytes`).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// mp_length gives len() and sq_contains gives `in`. With no tp_iter and no sq_item, `for id in
// index` raises TypeError, as kIdsDoc promises. Traverse and clear are required by
// Py_TPFLAGS_HAVE_GC in index_spec.
PyType_Slot index_slots[] = {
    {Py_tp_doc, const_cast<char*>(documented(kNew, kClassDoc))},
    {Py_tp_new, reinterpret_cast<void*>(index_new)},
    {Py_tp_methods, index_methods},
    {Py_tp_getset, index_getset},
    {Py_mp_length, reinterpret_cast<void*>(index_len)},
    {Py_sq_contains, reinterpret_cast<void*>(index_in)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse_type_only)},
    {Py_tp_clear, reinterpret_cast<void*>(clear_nothing)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_wrapper<PyStore>)},
    {0, nullptr},
};

// The dotted name places the class in module zudarav. Itemsize 0 means every object is the fixed
// size of PyStore. IMMUTABLETYPE stops attributes from being set on the class.
PyType_Spec index_spec = {
    "zudarav.FlatIndex",
    sizeof(PyStore),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    index_slots,
};

}  // namespace

// Creates the type on first call and returns the same object after that; the static holds the
// reference. A failed PyType_FromSpec returns nullptr with an exception set and leaves the cache
// empty, so a later call tries again. Callers hold the interpreter lock, which serializes that
// first check.
PyTypeObject* flat_index_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&index_spec));
  return type;
}

}  // namespace zudarav::py
