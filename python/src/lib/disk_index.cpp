// DiskIndex and DiskIndexBuilder. Both engine objects carry their own
// reader/writer lock, so the wrappers add none.
#include <filesystem>
#include <string>

#include "binding.h"
#include "classes.h"
#include "convert.h"
#include "disk/disk_index.h"
#include "disk/disk_index_builder.h"
#include "errors.h"
#include "methods.h"
#include "metric.h"
#include "index_bytes.h"
#include "quantize.h"

namespace zudarav::py {

namespace {

// ---- DiskIndex ----

struct PyDiskStore {
  // engine is owned by the object: wrap stores it and dealloc_wrapper deletes it. Every object
  // that wrap returns has a non-null engine.
  PyObject_HEAD
  DiskIndex* engine;
};

// This function dereferences without a check. Instances come only from the open path, because the
// type disallows direct instantiation.
DiskIndex& index_of(PyObject* self) { return *reinterpret_cast<PyDiskStore*>(self)->engine; }

// Every method's parameters, named once: binding and docstrings read them.
const Signature kOpen{"DiskIndex.open", {"path", kDiskQuantizeParam}, 1, 1, true};
// Two of four parameters are positional, so the stored filter and exclude can only be given by
// keyword.
const Signature kSearch{"DiskIndex.search", {"query", "k", kStoredFilterParam, kExcludeParam}, 2, 2};
// Only queries and k are positional, while threads, stored filter, filters and exclude are
// keyword-only.
const Signature kSearchBatch{"DiskIndex.search_batch",
                             {"queries", "k", kSearchThreadsParam, kStoredFilterParam,
                              kFiltersParam, kExcludeParam},
                             2,
                             2};
const Signature kGet{"DiskIndex.get", {"id"}, 1, 1};
const Signature kGetVector{"DiskIndex.get_vector", {"id"}, 1, 1};
const Signature kContains{"DiskIndex.contains", {"id"}, 1, 1};
// All three are required and positional, matching the way the with statement calls __exit__.
const Signature kExit{"DiskIndex.__exit__", {"exc_type", "exc_value", "traceback"}, 3, 3};


// Raises "index is closed" when it is; the check of the calls that read
// fixed values with the interpreter lock held.
bool check_open(PyObject* self) {
  // The check reads the closed flag without taking the engine's lock. It guards only reads of
  // values fixed at open.
  if (!index_of(self).closed()) return true;
  to_pyerr(LumraError::closed());
  return false;
}

// The factory receives the signature, the raw arguments, the type to create and the opener lambda,
// which receives a stop check and the chosen quantize.
PyObject* index_open(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return quantized_path_factory<PyDiskStore>(
      kOpen, args, nargs, kwnames, disk_index_type(),
      [](const std::filesystem::path& path, StopCheck& stop, Quantize quantize) {
        return DiskIndex::open(path, &stop, quantize);
      });
}

PyObject* index_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  // Binding and conversion of query and k happen in search_method; this wrapper supplies only the
  // signature and this engine.
  return search_method(kSearch, args, nargs, kwnames, index_of(self));
}

PyObject* index_search_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return search_batch_method(kSearchBatch, args, nargs, kwnames, index_of(self), false);
}

// get and get_vector are one operation under two spellings. The engine
// copies the row out of the mapping under its lock, so no Python object ever
// refers to mapped memory.
PyObject* get_with(PyObject* self, const Signature& sig, PyObject* const* args,
                   Py_ssize_t nargs, PyObject* kwnames) {
  // Both spellings reach the same engine get; only the signature differs, so binding failures name
  // the spelling that was called.
  return id_method(sig, args, nargs, kwnames, [&](uint64_t id) { return index_of(self).get(id); });
}

PyObject* index_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return get_with(self, kGet, args, nargs, kwnames);
}

PyObject* index_get_vector(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return get_with(self, kGetVector, args, nargs, kwnames);
}

PyObject* index_contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return id_method(kContains, args, nargs, kwnames,
                   [&](uint64_t id) { return index_of(self).contains(id); });
}

int index_in(PyObject* self, PyObject* value) {
  // This implements `id in index`, and contains_slot maps the result onto the slot's 1, 0 or -1
  // convention.
  return contains_slot(value, [&](uint64_t id) { return index_of(self).contains(id); });
}

PyObject* index_ids(PyObject* self, PyObject*) {
  // The id list is built by the engine inside run_and_return rather than read directly with the
  // interpreter lock held.
  return run_and_return([&] { return index_of(self).ids(); });
}

// The row count is fixed at open: read with the interpreter lock held.
Py_ssize_t index_len(PyObject* self) {
  // Returning -1 with an exception set is the error convention of mp_length, so len() on a closed
  // index raises "index is closed".
  return check_open(self) ? static_cast<Py_ssize_t>(index_of(self).len()) : -1;
}

PyObject* index_size(PyObject* self, PyObject*) {
  // size shares len's check, so a closed index raises the same ValueError from either call.
  Py_ssize_t count = index_len(self);
  return count < 0 ? nullptr : PyLong_FromSsize_t(count);
}

// Waiting for running searches happens with the interpreter lock released.
PyObject* index_close(PyObject* self, PyObject*) {
  // close is run released because it may wait for searches in other threads that need the
  // interpreter lock to finish. A failure inside close becomes MemoryError or RuntimeError.
  if (!run_released([&] { index_of(self).close(); })) return nullptr;
  Py_RETURN_NONE;
}

PyObject* index_enter(PyObject* self, PyObject*) {
  // Checking here makes a with block on a closed index fail on entry instead of at its first call.
  if (!check_open(self)) return nullptr;
  return Py_NewRef(self);
}

PyObject* index_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  PyObject* arg[3];
  // The three values are never read. Binding only rejects calls with the wrong number or names of
  // arguments.
  if (!bind(kExit, args, nargs, kwnames, arg)) return nullptr;
  // The result is close's own: None, or nullptr when closing raised.
  return index_close(self, nullptr);  // None: an exception leaving the block goes on
}

PyObject* index_reduce(PyObject* self, PyObject*) {
  if (!check_open(self)) return nullptr;
  // A null result with no exception set means there are no keywords to add, which is why keywords
  // may be null at the XDECREF below.
  PyObject* keywords = quantize_keywords(index_of(self).quantize());
  if (keywords == nullptr && PyErr_Occurred()) return nullptr;
  // The class's own open is looked up, so unpickling goes through the same checks as a direct
  // open.
  PyObject* open = with_keywords(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "open"), keywords);
  Py_XDECREF(keywords);
  if (open == nullptr) return nullptr;
  const std::string& path = index_of(self).path().native();
  // The stored path is decoded with the filesystem encoding, reversing the encoding that
  // bound_path applied.
  PyObject* text = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
  if (text == nullptr) {
    Py_DECREF(open);
    return nullptr;
  }
  // "N" hands both new references to the tuple, so neither is released here. The result has the
  // form (open, (path,)).
  return Py_BuildValue("(N(N))", open, text);
}

// None of these getters calls check_open, so they still answer after close.
PyObject* index_metric(PyObject* self, void*) { return metric_member(index_of(self).metric()); }

PyObject* index_quantize(PyObject* self, void*) { return quantize_value(index_of(self).quantize()); }

PyObject* index_dimension(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(index_of(self).dim());
}

// fastcall_method builds each docstring from the signature. An empty body leaves only the
// signature line and any parameter paragraphs.
PyMethodDef index_methods[] = {
    fastcall_method(kOpen, index_open,
                    "Maps the store at `path`. Opening validates the header and every stored\n"
                    "value, so it costs one pass over the file: linear in the corpus, not a\n"
                    "constant-cost mapping. `path` may be a `str` or any `os.PathLike` \u2014\n"
                    "`pathlib.Path` included.\n\n"
                    "The caller must keep the file's contents and length unchanged, in every\n"
                    "process, from before this call until the index is released: writing into\n"
                    "the file in place or truncating it can cause undefined behaviour or crash\n"
                    "the process. `DiskIndexBuilder.save` replaces the file atomically and\n"
                    "leaves existing mappings intact.",
                    METH_STATIC),
    fastcall_method(kSearch, index_search, ""),
    fastcall_method(kSearchBatch, index_search_batch, ZUDARAV_SEARCH_BATCH_DOC("")),
    fastcall_method(kGet, index_get, ""),
    fastcall_method(kGetVector, index_get_vector,
                    "The same operation as `get`, under the spelling `ApproxIndex` uses."),
    fastcall_method(kContains, index_contains, ""),
    {"size", index_size, METH_NOARGS, "size($self)\n--\n\n"},
    {"ids", index_ids, METH_NOARGS,
     "ids($self)\n--\n\n"
     "Every id, as a numpy uint64 array in file order; numpy is imported on\n"
     "call. An empty index gives an empty array. Iterating an index\n"
     "(`for id in index`) is deliberately not offered; `id in index` tests one\n"
     "id."},
    {"close", index_close, METH_NOARGS,
     "close($self)\n--\n\n"
     "Unmaps the file. Waits for searches and other calls running in other\n"
     "threads, then releases the mapping and the id map; every later call\n"
     "raises `ValueError` \"index is closed\" (`dimension` and `metric` stay\n"
     "readable). Closing a closed index does nothing.\n\n"
     "`with DiskIndex.open(path) as index:` closes the index when the block\n"
     "ends; otherwise the file is unmapped when the index is released."},
    {"__enter__", index_enter, METH_NOARGS, "__enter__($self)\n--\n\nReturns the index itself."},
    fastcall_method(kExit, index_exit, "Closes the index; an exception leaving the block goes on."),
    {"__reduce__", index_reduce, METH_NOARGS,
     "__reduce__($self)\n--\n\n"
     "Pickling support: the index pickles as its path, made absolute at\n"
     "`open`, and unpickling opens that path again with every check of\n"
     "`open`. The new index maps whatever the file holds by then, so pickling\n"
     "suits handing an index to worker processes that see the same file;\n"
     "`copy.copy` and `copy.deepcopy` map the file a second time; a `quantize`\n"
     "setting travels with it. Pickling a closed index raises `ValueError`\n"
     "\"index is closed\".\n\n"
     "Unpickling data from an untrusted source is no safer than `pickle`\n"
     "itself: it can open any path, and the pickle around it can run any\n"
     "code."},
    {nullptr, nullptr, 0, nullptr},
};

// No entry has a setter, so all three attributes are read-only.
PyGetSetDef index_getset[] = {
    {"metric", index_metric, nullptr,
     "The metric this index was built with.\n\n"
     "`open` reads the metric out of the file; without this the caller could\n"
     "not check that their query convention matches.",
     nullptr},
    {"dimension", index_dimension, nullptr, nullptr, nullptr},
    {"quantize", index_quantize, nullptr,
     "The codes the index keeps in memory beside the mapped floats: None or\n"
     "\"int8\" (read-only; set by `open`).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is no tp_new slot. Traverse and clear are the trivial ones because the object holds no
// Python references.
PyType_Slot index_slots[] = {
    {Py_tp_doc, const_cast<char*>("Exact search over a memory-mapped file. Read-only; build one with\n"
                                  "`DiskIndexBuilder`.")},
    {Py_tp_methods, index_methods},
    {Py_tp_getset, index_getset},
    {Py_mp_length, reinterpret_cast<void*>(index_len)},
    {Py_sq_contains, reinterpret_cast<void*>(index_in)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse_type_only)},
    {Py_tp_clear, reinterpret_cast<void*>(clear_nothing)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_wrapper<PyDiskStore>)},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION makes DiskIndex() raise TypeError, so open is the only way to create one.
PyType_Spec index_spec = {
    "zudarav.DiskIndex",
    sizeof(PyDiskStore),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
        Py_TPFLAGS_IMMUTABLETYPE,
    index_slots,
};

// ---- DiskIndexBuilder ----

struct PyDiskStoreBuilder {
  PyObject_HEAD
  DiskIndexBuilder* engine;
};

DiskIndexBuilder& builder_of(PyObject* self) {
  return *reinterpret_cast<PyDiskStoreBuilder*>(self)->engine;
}

// dim is required. metric may also be given by position, and its signature shows "...", while an
// omitted one binds as nullptr, which means L2.
const Signature kBuilderNew{"DiskIndexBuilder.__new__", {"dim", {"metric", "..."}}, 1, 2};
const Signature kBuilderAdd{"DiskIndexBuilder.add", {"id", "vector"}, 2, 2};
const Signature kBuilderAddBatch{"DiskIndexBuilder.add_batch", {"ids", "vectors"}, 2, 2};
const Signature kBuilderSave{"DiskIndexBuilder.save", {"path"}, 1, 1};

PyObject* builder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* arg[2];
  uint64_t dim;
  Metric metric;
  // The conditions short-circuit in order, so conversion runs only after binding succeeds. An
  // out-of-range dim says "size out of range" and is noted as 'dim'.
  if (!bind(kBuilderNew, args, kwargs, arg) || !bound_unsigned(arg[0], "size", "dim", &dim) ||
      !bound_metric(arg[1], &metric)) {
    return nullptr;
  }
  // The engine's own checks of dim and metric come back as a Result, and a failed one is raised
  // through to_pyerr.
  Result<DiskIndexBuilder> created = DiskIndexBuilder::create(dim, metric);
  if (!created.ok()) return to_pyerr(created.error());
  // The created builder is moved into the new object. If allocating the object fails, nullptr
  // comes back with an exception set.
  return wrap<PyDiskStoreBuilder>(type, std::move(created).value());
}

PyObject* builder_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  return id_vector_method(kBuilderAdd, args, nargs, kwnames, [&](uint64_t id, std::span<const float> v) {
    return builder_of(self).add(id, v);
  });
}

PyObject* builder_add_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  // The builder's dim is passed in so that the batch converter checks each row's width against it.
  // The progress sink is unused here.
  return batch_method(kBuilderAddBatch, args, nargs, kwnames, builder_of(self).dim(),
                      [&](std::span<const uint64_t> ids, BulkVector<float> values,
                          ProgressSink&) {
                        return builder_of(self).add_batch(ids, values);
                      });
}

PyObject* builder_save(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  // path_method converts the path argument, and the lambda saves to it.
  return path_method(kBuilderSave, args, nargs, kwnames, [&](const std::filesystem::path& path) {
    return builder_of(self).save(path);
  });
}

Py_ssize_t builder_len(PyObject* self) {
  size_t count = 0;
  // Unlike DiskIndex's len, the count changes as rows are added, so it is read through the engine
  // with the interpreter lock released. A failure returns -1 with MemoryError or RuntimeError set.
  if (!run_released([&] { count = builder_of(self).len(); })) return -1;
  return static_cast<Py_ssize_t>(count);
}

PyObject* builder_size(PyObject* self, PyObject*) {
  Py_ssize_t count = builder_len(self);
  return count < 0 ? nullptr : PyLong_FromSsize_t(count);
}

PyObject* builder_ids(PyObject* self, PyObject*) {
  return run_and_return([&] { return builder_of(self).ids(); });
}

// The dimension is fixed at construction: read with the interpreter lock held.
PyObject* builder_dimension(PyObject* self, void*) {
  return PyLong_FromSize_t(builder_of(self).dim());
}

// The same text serves as the class docstring and the __init__ docstring.
constexpr const char* kBuilderDoc =
    "Builds a `DiskIndex` file. Vectors are held in memory until `save`; the\n"
    "memory saving is on the reading side.";

PyMethodDef builder_methods[] = {
    init_method<kBuilderNew>(kBuilderDoc),
    fastcall_method(kBuilderAdd, builder_add, ""),
    fastcall_method(kBuilderAddBatch, builder_add_batch,
                    "Bulk add. `ids`: 1-D uint64/int64 buffer or int sequence; `vectors`:\n"
                    "2-D float32 buffer of shape (n, dim) or sequence of float sequences.\n"
                    "All-or-nothing, with the checks and messages of `FlatIndex.add_batch`;\n"
                    "the GIL is released while adding."),
    fastcall_method(kBuilderSave, builder_save,
                    "Writes the store to `path`, atomically: built beside the destination\n"
                    "and renamed in after an fsync. `path` may be a `str` or any\n"
                    "`os.PathLike` \u2014 `pathlib.Path` included."),
    {"size", builder_size, METH_NOARGS, "size($self)\n--\n\n"},
    {"ids", builder_ids, METH_NOARGS,
     "ids($self)\n--\n\n"
     "The ids added so far, as a numpy uint64 array in the order they were\n"
     "added (the order `save` writes); numpy is imported on call."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef builder_getset[] = {
    {"dimension", builder_dimension, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot builder_slots[] = {
    {Py_tp_doc, const_cast<char*>(documented(kBuilderNew, kBuilderDoc))},
    {Py_tp_new, reinterpret_cast<void*>(builder_new)},
    {Py_tp_methods, builder_methods},
    {Py_tp_getset, builder_getset},
    {Py_mp_length, reinterpret_cast<void*>(builder_len)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse_type_only)},
    {Py_tp_clear, reinterpret_cast<void*>(clear_nothing)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_wrapper<PyDiskStoreBuilder>)},
    {0, nullptr},
};

// Unlike DiskIndex, this type may be instantiated directly. Without Py_TPFLAGS_BASETYPE it cannot
// be subclassed.
PyType_Spec builder_spec = {
    "zudarav.DiskIndexBuilder",
    sizeof(PyDiskStoreBuilder),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    builder_slots,
};

}  // namespace

PyTypeObject* disk_index_type() {
  // The type is cached in a function-local static that relies on the interpreter lock rather than
  // its own lock. A failed creation leaves it null, so the next call tries again.
  static PyTypeObject* type = nullptr;
  if (type == nullptr) type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&index_spec));
  return type;
}

PyTypeObject* disk_index_builder_type() {
  // This works like disk_index_type. The reference from PyType_FromSpec is kept for the rest of
  // the process.
  static PyTypeObject* type = nullptr;
  if (type == nullptr) type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&builder_spec));
  return type;
}

}  // namespace zudarav::py
